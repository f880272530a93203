/*
 * Re-reads the files of an earlier run and compares their shape and field types with the current
 * parameters, keeping no values. Each file gets its own reader, which counts lines as it hands
 * them out, so a refusal can name the place. The check functions ask it for a line, have its
 * fields tested, and finally require the end of the file. The first misfit is thrown as an
 * exception and becomes the returned message, so later files are not opened.
 */
#include "results/read_back_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "results/format.h"

namespace tubeflow {

namespace {

enum class FieldKind { Number, Count };

// Thrown inside the check only; carries the message out of it.
struct Mismatch {
    std::string message;
};

// The fields of a line cut at `delimiter`, as the read-back cuts them: a last
// piece of white space only is no field.
std::vector<std::string> splitFields(const std::string& line, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // An empty piece between two delimiters is kept: "4\t\t5" gives three pieces, and the empty
    // one is later refused as a number. "4\t5\t" gives two.
    for (std::size_t at = line.find(delimiter); at != std::string::npos; at = line.find(delimiter, start)) {
        pieces.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    const std::string rest = line.substr(start);
    if (rest.find_first_not_of(" \t\r\n\v\f") != std::string::npos) pieces.push_back(rest);
    return pieces;
}

// True when the whole field, but for white space around it, is one finite
// decimal number, as the writers write them and the read-back reads them
// (no hexadecimal form, no infinity, no not-a-number).
bool readsAsNumber(const std::string& field, double& value) {
    // strtod would accept "0x1F", "inf" and "nan"; one of these letters occurs in each such form.
    if (field.find_first_of("xXnN") != std::string::npos) return false;
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    // A blank field leaves end at begin, and an overflowing one such as 1e999 comes back infinite;
    // both are refused.
    if (end == begin || !std::isfinite(value)) return false;
    for (; *end != '\0'; ++end) {
        // The carriage return is allowed so that the last field of a line ending in "\r\n" still
        // passes.
        if (*end != ' ' && *end != '\t' && *end != '\r') return false;
    }
    return true;
}

bool isCount(double value) {
    return std::isfinite(value) && value >= -2147483648.0 && value <= 2147483647.0 && std::trunc(value) == value;
}

// Reads one file forward, once. lineNumber_ is the number of the line last handed out, counted
// from 1, so fields() must be called before the next line() for its message to name the right
// line.
class FileCheck {
public:
    // in_ opens the stored fileName_, not the moved-from parameter; this relies on fileName_ being
    // declared before in_.
    explicit FileCheck(std::string fileName) : fileName_(std::move(fileName)), in_(fileName_) {
        if (!in_) fail(0, "cannot be opened; the earlier run's file is needed to continue it");
    }

    // Reads the next line; refuses the file when there is none.
    std::string line(const std::string& expected) {
        std::string text;
        if (!std::getline(in_, text)) fail(lineNumber_ + 1, "is missing: expected " + expected);
        ++lineNumber_;
        return text;
    }

    void fields(const std::string& text, char delimiter, std::size_t count, FieldKind kind,
                const std::string& expected) {
        const std::vector<std::string> pieces = splitFields(text, delimiter);
        if (pieces.size() != count) {
            fail(lineNumber_, "has " + std::to_string(pieces.size()) + " fields, expected " + expected);
        }
        for (std::size_t j = 0; j < pieces.size(); ++j) {
            double value = 0.0;
            if (!readsAsNumber(pieces[j], value) || (kind == FieldKind::Count && !isCount(value))) {
                fail(lineNumber_, "field " + std::to_string(j + 1) + " (\"" + pieces[j] + "\") is not " +
                                      (kind == FieldKind::Count ? "a count" : "a number"));
            }
        }
    }

    // A newline closing the last expected line is no extra line, but a blank line after it is
    // refused.
    void end(const std::string& expected) {
        std::string text;
        if (std::getline(in_, text)) fail(lineNumber_ + 1, "is one line too many: expected " + expected);
    }

    // Line number 0 means the file as a whole, and the message then names no line.
    [[noreturn]] void fail(std::size_t lineNumber, const std::string& what) const {
        const std::string where = lineNumber == 0 ? "" : " line " + std::to_string(lineNumber);
        throw Mismatch{fileName_ + where + " " + what +
                       " (the earlier run does not fit the current parameters; refusing to continue it)"};
    }

private:
    std::string fileName_;
    std::ifstream in_;
    std::size_t lineNumber_ = 0;
};

void checkImage(const std::string& fileName, int MapCells) {
    FileCheck file(fileName);
    const std::string expected = std::to_string(MapCells) + " rows of " + std::to_string(MapCells) +
                                 " counts (MapCells = " + std::to_string(MapCells) + ")";
    for (int row = 0; row < MapCells; ++row) {
        file.fields(file.line(expected), '\t', static_cast<std::size_t>(MapCells), FieldKind::Count, expected);
    }
    file.end(expected);
}

void checkExport(const std::string& fileName) {
    FileCheck file(fileName);
    const std::string expected = "a heading line and a line of 13 counters";
    file.line(expected);
    // Fields are tested as finite numbers only, so a counter beyond the 32-bit range passes here.
    file.fields(file.line(expected), ' ', 13, FieldKind::Number, expected);
    file.end(expected);
}

void checkTable(const std::string& fileName, int lines, const std::string& what, FieldKind kind) {
    FileCheck file(fileName);
    const std::string expected = "a heading line and " + std::to_string(lines) + " lines of 9 fields (" + what + ")";
    file.line(expected);
    for (int k = 0; k < lines; ++k) {
        const std::string text = file.line(expected);
        // Establishes that there are nine readable fields, which the indexing up to pieces[6]
        // below and the unchecked readsAsNumber call depend on.
        file.fields(text, ' ', 9, FieldKind::Number, expected);
        if (kind == FieldKind::Count) {
            // The six class columns become counters again.
            const std::vector<std::string> pieces = splitFields(text, ' ');
            for (std::size_t j = 1; j <= 6; ++j) {
                double value = 0.0;
                readsAsNumber(pieces[j], value);
                if (!isCount(value)) {
                    file.fail(static_cast<std::size_t>(k) + 2,
                              "field " + std::to_string(j + 1) + " (\"" + pieces[j] + "\") is not a count");
                }
            }
        }
    }
    file.end(expected);
}

}  // namespace

// The try block spans the whole body, and only Mismatch is turned into a message; any other
// exception, such as a failed allocation, reaches the caller.
std::string readBackMismatch(const std::string& Path, int ConfigurationCount, int MapCells, int AngleBinCount,
                             int ProfilePlaneCount) try {
    for (int n = 1; n <= ConfigurationCount; ++n) {
        checkImage(configurationFileName(Path, "Image_Config", n), MapCells);
    }
    // Without configurations the read-back still takes the tube's counters
    // from the export file of configuration 1.
    for (int n = 1; n <= std::max(ConfigurationCount, 1); ++n) {
        checkExport(configurationFileName(Path, "Statistics_export_Config", n));
    }
    checkTable(resultFileName(Path, "AngularDistributionHistogram.txt"), AngleBinCount,
               "one per angle bin, 360/AngleBinWidth = " + std::to_string(AngleBinCount), FieldKind::Count);
    // Passing Number leaves the class columns free to hold fractions, unlike those of the
    // histogram above.
    checkTable(resultFileName(Path, "PressureDistribution.txt"), ProfilePlaneCount,
               "one per sampling plane, ProfilePlaneCount = " + std::to_string(ProfilePlaneCount), FieldKind::Number);
    return "";
} catch (const Mismatch& mismatch) {
    return mismatch.message;
}

}  // namespace tubeflow
