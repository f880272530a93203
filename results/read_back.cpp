#include "results/read_back.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "physics/section_profile.h"
#include "physics/exit_tests.h"
#include "results/format.h"
#include "results/image_profiles.h"
#include "results/moment_lines.h"
#include "results/read_back_file.h"
#include "results/region_batches.h"
#include "results/statistics_export.h"

namespace tubeflow {

namespace {

using Cell = std::remove_reference_t<decltype(std::declval<CountGrid&>().cells[0])>;

// A map or histogram cell takes a count up to 2^53 or its own range,
// whichever is smaller.
constexpr double LargestCell = std::min(LargestCount, static_cast<double>(std::numeric_limits<Cell>::max()));

const char* const ExportHeading = "STATISTICS OF THE SIMULATION";
const char* const AngularHeading =
    "Angle ZenithLMC AzimuthLMC ZenithLTC AzimuthLTC ZenithDFT AzimuthDFT ZenithAll AzimuthAll";
const char* const PressureHeading =
    "Position TRflux BSflux Netflux BSfluxNorm MFPsamplingNorm MFPsectionCount TubeCollCounter CollisionCounter";

constexpr std::size_t DistributionFieldCount = 9;  // angular and pressure rows

const char* const Refusing = "; refusing to continue the earlier run, every file is left as it was";

// Thrown inside the reader only; carries the refusal out of it.
struct Refusal {
    std::string message;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// How a field is written: digits only (a whole number as the writers write
// counts), a decimal number in the forms the writers' %g takes (a sign,
// digits with a decimal point, an exponent), or anything else.
enum class Form { Digits, Decimal, Other };

Form formOf(std::string_view field) {
    std::size_t i = 0;
    const std::size_t n = field.size();
    if (i < n && (field[i] == '-' || field[i] == '+')) ++i;
    const std::size_t integerStart = i;
    while (i < n && isDigit(field[i])) ++i;
    bool digits = i > integerStart;
    if (i == n) return digits && integerStart == 0 ? Form::Digits : (digits ? Form::Decimal : Form::Other);
    if (field[i] == '.') {
        const std::size_t fractionStart = ++i;
        while (i < n && isDigit(field[i])) ++i;
        digits = digits || i > fractionStart;
    }
    if (!digits) return Form::Other;
    if (i < n && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        if (i < n && (field[i] == '-' || field[i] == '+')) ++i;
        const std::size_t exponentStart = i;
        while (i < n && isDigit(field[i])) ++i;
        if (i == exponentStart) return Form::Other;
    }
    return i == n ? Form::Decimal : Form::Other;
}

// A field of digits only, as the writers write a count, of at most 19
// digits (every such number fits 64 bits): its value, as strtod would give it
// (the conversion of a whole number to a double rounds as strtod does).
bool digitsValue(std::string_view field, double& value) {
    if (field.empty() || field.size() > 19) return false;
    std::uint64_t whole = 0;
    const std::from_chars_result end = std::from_chars(field.data(), field.data() + field.size(), whole);
    if (end.ec != std::errc() || end.ptr != field.data() + field.size()) return false;
    value = static_cast<double>(whole);
    return true;
}

// A count of digits only at `at`, within LargestCell, as cell() takes it;
// `next` is where it ends. False for anything else (cell() then decides).
bool countAt(const char* at, const char* end, Cell& cell, const char*& next) {
    std::uint64_t whole = 0;
    const std::from_chars_result read = std::from_chars(at, end, whole);
    if (read.ec != std::errc() || read.ptr - at > 19 || static_cast<double>(whole) > LargestCell) return false;
    cell = static_cast<Cell>(static_cast<double>(whole));
    next = read.ptr;
    return true;
}

// A sum of copy weights at `at`, a multiple of 2^-unitBits from 0 below
// 2^53 units, as units() takes it (std::from_chars rounds as strtod does);
// `next` is where it ends. False for anything else (units() then decides).
bool unitsAt(const char* at, const char* end, int unitBits, Cell& cell, const char*& next) {
    double value = 0.0;
    const std::from_chars_result read = std::from_chars(at, end, value);
    if (read.ec != std::errc() || read.ptr == at) return false;
    const double scaled = std::ldexp(value, unitBits);
    if (!(value >= 0.0) || !(scaled <= LargestCount) || std::trunc(scaled) != scaled) return false;
    cell = static_cast<Cell>(scaled);
    next = read.ptr;
    return true;
}

// The largest sum of squared copy weights read, in units of 2^-squareBits: a
// molecule's weight lies in [0, 1], so that a sum of squares is at most the
// sum of the weights, itself at most 2^53 units of 2^-(squareBits / 2);
// below 2^63 units, the range of a map cell. Above 2^53 units every double
// is a multiple of the unit: the files hold such a sum exactly only below
// (engine/run/continuation.cpp keeps a set there), but a set beyond reads.
double largestSquareUnits(int squareBits) {
    return std::min(std::ldexp(LargestCount, squareBits / 2), std::nextafter(0x1p63, 0.0));
}

// The pieces of `line` cut at `delimiter` into `pieces`; a last piece that is
// empty (the line ends with the delimiter) is no field.
void splitInto(std::string_view line, char delimiter, std::vector<std::string_view>& pieces) {
    pieces.clear();
    std::size_t start = 0;
    for (std::size_t at = line.find(delimiter); at != std::string_view::npos; at = line.find(delimiter, start)) {
        pieces.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    if (start < line.size()) pieces.push_back(line.substr(start));
}

// One result file read a block at a time and taken line by line, each line
// and field checked before it is used.
class ResultReader {
public:
    // `bounds`: what the file can hold for this run (fieldBounds).
    ResultReader(std::string fileName, std::string expected, ReadBackBounds bounds)
        : fileName_(std::move(fileName)), expected_(std::move(expected)), file_(fileName_, bounds) {
        if (file_.missing()) refuse("cannot be opened; the earlier run's file is needed to continue it");
        checkFile();
    }

    // The next line without its line end (a carriage return before the line
    // feed is dropped); refuses the file when there is none.
    std::string_view line() {
        if (!file_.next(line_)) {
            checkFile();
            refuse(where(lineNumber_ + 1) + " is missing: expected " + expected_);
        }
        ++lineNumber_;
        return line_;
    }

    void heading(const std::string& text) {
        if (line() != text) refuse(where(lineNumber_) + " is not the heading \"" + text + "\"");
    }

    // The next line cut at `delimiter` into exactly `count` fields, or
    // `otherCount` when that is given; returns the number.
    std::size_t fields(char delimiter, std::size_t count, std::size_t otherCount = 0) {
        splitInto(line(), delimiter, fields_);
        if (fields_.size() != count && (otherCount == 0 || fields_.size() != otherCount)) {
            refuse(where(lineNumber_) + " has " + std::to_string(fields_.size()) + " fields: expected " + expected_);
        }
        return fields_.size();
    }

    // The next line as exactly `count` cells cut at `delimiter` into `cells`:
    // counts, or with unitBits > 0 sums of copy weights in units of
    // 2^-unitBits. The common line, each field a number within its range, is
    // taken in one pass with std::from_chars; any other line is cut into
    // fields and each checked, so that it reads or is refused as a line of
    // fields is.
    void cells(char delimiter, std::size_t count, Cell* cells, int unitBits) {
        const std::string_view text = line();
        const char* at = text.data();
        const char* const end = at + text.size();
        std::size_t j = 0;
        for (; j < count && at < end; ++j) {
            const char* next = nullptr;
            if (unitBits == 0 ? !countAt(at, end, cells[j], next) : !unitsAt(at, end, unitBits, cells[j], next)) break;
            if (next < end && *next != delimiter) break;
            at = next + (next < end ? 1 : 0);
        }
        if (j == count && at == end) return;
        splitInto(text, delimiter, fields_);
        if (fields_.size() != count) {
            refuse(where(lineNumber_) + " has " + std::to_string(fields_.size()) + " fields: expected " + expected_);
        }
        for (std::size_t k = 0; k < count; ++k) {
            cells[k] = unitBits == 0 ? cell(k) : static_cast<Cell>(units(k, unitBits));
        }
    }

    // Field j (from 0) of the current line as a count: a whole, non-negative
    // number up to `largest`. Written as digits, or with six significant
    // digits by older versions when `roundedAllowed`.
    double count(std::size_t j, double largest = LargestCount, bool roundedAllowed = true) {
        double value = 0.0;
        if (digitsValue(fields_[j], value) && value <= largest) return value;
        const std::string field(fields_[j]);
        const Form form = formOf(field);
        value = form == Form::Other ? 0.0 : std::strtod(field.c_str(), nullptr);
        const bool whole = form == Form::Digits || (roundedAllowed && form == Form::Decimal && std::isfinite(value) &&
                                                     std::trunc(value) == value);
        if (!whole || !(value >= 0.0) || value > largest) {
            char range[32];
            std::snprintf(range, sizeof range, "%.0f", largest);
            refuse(where(lineNumber_) + " field " + std::to_string(j + 1) + " (\"" + printable(field) +
                   "\") is not a count: a whole number from 0 to " + range);
        }
        if (form == Form::Decimal && value >= 1e6) rounded_ = true;
        return value;
    }

    Cell cell(std::size_t j) { return static_cast<Cell>(count(j, LargestCell, false)); }

    // Field j of the current line as it is, and the current line.
    std::string_view field(std::size_t j) const { return fields_[j]; }
    std::string_view current() const { return line_; }

    // Field j as a sum of weights of rotated copies: a non-negative multiple
    // of 2^-unitBits up to `largest` units (2^53: the sums the doubles hold
    // exactly), written exactly. Returns the units. With unitBits 0, a count.
    double units(std::size_t j, int unitBits, double largest = LargestCount) {
        if (unitBits == 0) return count(j);
        const std::string field(fields_[j]);
        const Form form = formOf(field);
        const double value = form == Form::Other ? NAN : std::strtod(field.c_str(), nullptr);
        const double scaled = std::ldexp(value, unitBits);
        if (!(value >= 0.0) || !(scaled <= largest) || std::trunc(scaled) != scaled) {
            char range[40];
            std::snprintf(range, sizeof range, "%.0f", std::ldexp(largest, -unitBits));
            refuse(where(lineNumber_) + " field " + std::to_string(j + 1) + " (\"" + printable(field) +
                   "\") is not a sum of copy weights: a multiple of 2^-" + std::to_string(unitBits) + " from 0 to " +
                   range);
        }
        return scaled;
    }

    // Field j as a sum of weights of rotated copies, in molecules.
    double weight(std::size_t j, int unitBits) { return std::ldexp(units(j, unitBits), -unitBits); }

    // Field j as a sum of squared copy weights in units of 2^-squareBits, or
    // of products of two: up to the largest count, in molecules.
    double squareWeight(std::size_t j, int squareBits) {
        return std::ldexp(units(j, squareBits, largestSquareUnits(squareBits)), -squareBits);
    }

    // Field j of the current line as a finite decimal number.
    double number(std::size_t j) {
        const std::string field(fields_[j]);
        const double value = formOf(field) == Form::Other ? NAN : std::strtod(field.c_str(), nullptr);
        if (!std::isfinite(value)) {
            refuse(where(lineNumber_) + " field " + std::to_string(j + 1) + " (\"" + printable(field) +
                   "\") is not a finite decimal number");
        }
        return value;
    }

    // Refuses the file when anything follows its last expected line.
    void end() {
        std::string_view more;
        if (file_.next(more)) refuse(where(lineNumber_ + 1) + " is one line more than expected: " + expected_);
        checkFile();
    }

    bool rounded() const { return rounded_; }

    // Refuses the file, naming the current line.
    [[noreturn]] void refuseLine(const std::string& what) const { refuse(where(lineNumber_) + " " + what); }

    [[noreturn]] void refuse(const std::string& what) const {
        throw Refusal{fileName_ + (what.rfind(" line", 0) == 0 ? "" : " ") + what + Refusing};
    }

private:
    static std::string where(std::size_t lineNumber) { return " line " + std::to_string(lineNumber); }

    // Refuses the file when it cannot be taken: not a regular file, larger
    // than it can be, a read error.
    void checkFile() const {
        if (!file_.failure().empty()) refuse(file_.failure() + ": expected " + expected_);
    }

    std::string fileName_;
    std::string expected_;
    ReadBackFile file_;
    std::string_view line_;
    std::vector<std::string_view> fields_;
    std::size_t lineNumber_ = 0;
    bool rounded_ = false;
};

// With rotated copies (unitBits > 0) the cells are sums of copy weights,
// kept in units of 2^-unitBits molecule.
void readImage(const std::string& fileName, CountGrid& map, bool& rounded, int unitBits) {
    const std::string side = std::to_string(map.rows);
    ResultReader file(fileName, side + " lines of " + std::to_string(map.columns) + " counts (MapCells = " + side + ")",
                      fieldBounds(0, static_cast<std::uint64_t>(map.rows), static_cast<std::uint64_t>(map.columns)));
    for (int r = 0; r < map.rows; ++r) file.cells('\t', static_cast<std::size_t>(map.columns), &map.at(r, 0), unitBits);
    file.end();
    rounded = rounded || file.rounded();
}

// The names of the moments on `line`, one space between them.
std::string momentNames(const RunTallies& t, MomentLine line, MomentFields fields) {
    std::string names;
    forEachMomentOnLine(t, line, 0, fields, [&](const auto& field) {
        names += (names.empty() ? "" : " ") + momentName(field.part);
    });
    return names;
}

// The next line of `file`: the second moments on `line` (of placement i),
// in units of 2^-squareBits. The squares of a placement are read with the
// region's fields or without them, whichever the line holds: true when it
// holds them, and `cells` is then the region's (each a row or column of a
// map of `side` cells).
bool readMomentLine(ResultReader& file, RunTallies& t, MomentLine line, int i, MomentFields fields, int squareBits,
                    std::array<std::int32_t, 4>& cells, int side = 0) {
    if (line == MomentLine::PlacementSquares) {
        const std::size_t withRegion = momentFieldCount(t, line, {true});
        fields.region = file.fields(' ', momentFieldCount(t, line, {false}), withRegion) == withRegion;
    } else {
        file.fields(' ', momentFieldCount(t, line, fields));
    }
    std::size_t j = 0;
    forEachMomentOnLine(t, line, i, fields, [&](const auto& field) {
        field.value = file.squareWeight(j++, squareBits);
        if (!field.part.overRegion || line != MomentLine::PlacementSquares) return;
        for (std::int32_t& bound : cells) bound = static_cast<std::int32_t>(file.count(j++, side - 1.0, false));
        if (cells[0] > cells[1] || cells[2] > cells[3]) file.refuseLine("names an empty region for R2");
    });
    return fields.region;
}

// Squares_Tube.txt of a set made with copies that walk, after the
// Squares_ConfigN.txt files: the squares of the tube's ends, then a line of
// products for every placement (MomentLine), the region's exactly when the
// squares files hold the region's squares. Under the heading of earlier
// versions (SquaresHeading) the appended products (DB_TR) are not there,
// and the squares of their parts (DB2) stand for them, their least value.
void readTubeSquares(const std::string& fileName, RunTallies& t, int configurations) {
    const int u = 2 * t.tubeUnitBits;
    const MomentFields fields{holdsRegionSquares(t)};
    // The products each line holds, the region's while it is held, and those
    // appended to the first layout.
    std::string plain, regional, appendedNames;
    forEachMomentOnLine(t, MomentLine::PlacementProducts, 0, MomentFields{true}, [&](const auto& field) {
        std::string& names = field.part.appendedProduct ? appendedNames : field.part.overRegion ? regional : plain;
        names += (names.empty() ? "" : " ") + momentName(field.part);
    });
    const std::string products =
        plain + (fields.region ? " " + regional + " (Squares_Config1.txt holds R2)"
                               : " (no " + regional + ": Squares_Config1.txt holds no R2)") +
        " " + appendedNames;
    ResultReader file(fileName, "a heading line, a line of " + momentNames(t, MomentLine::TubeSquares, fields) +
                                    " and " + std::to_string(configurations) + " lines of " + products,
                      fieldBounds(std::strlen(TubeSquaresHeading), 1 + static_cast<std::uint64_t>(configurations),
                                  std::max(momentFieldCount(t, MomentLine::TubeSquares, {}),
                                           momentFieldCount(t, MomentLine::PlacementProducts, {true}))));
    const std::string_view heading = file.line();
    const bool appended = heading == TubeSquaresHeading;
    if (!appended && heading != SquaresHeading) {
        file.refuseLine(std::string("is not the heading \"") + TubeSquaresHeading + "\" (nor \"" + SquaresHeading +
                        "\", that of earlier versions)");
    }
    std::array<std::int32_t, 4> none{};
    readMomentLine(file, t, MomentLine::TubeSquares, 0, fields, u, none);
    for (int i = 0; i < configurations; ++i) {
        readMomentLine(file, t, MomentLine::PlacementProducts, i, MomentFields{fields.region, appended}, u, none);
        if (appended) continue;
        forEachMomentOnLine(t, MomentLine::PlacementProducts, i, fields, [&](const auto& field) {
            if (field.part.appendedProduct) field.value = field.squares;
        });
    }
    file.end();
}

// Squares_ConfigN.txt of a set made with rotated copies: the squares of the
// placement's weighted parts (MomentLine), the region's with its cells
// where the file holds them, then the squares of the map's cells.
void readSquares(const std::string& fileName, RunTallies& t, int i) {
    CountGrid& squares = t.Maps.squares[static_cast<std::size_t>(i)];
    const int u = 2 * t.unitBits;
    const MomentLine line = MomentLine::PlacementSquares;
    std::string regionNames;
    forEachMomentOnLine(t, line, i, MomentFields{true}, [&](const auto& field) {
        if (field.part.overRegion) regionNames += momentName(field.part) + " ROW0 ROW1 COLUMN0 COLUMN1";
    });
    ResultReader file(fileName, "a heading line, a line of " + momentNames(t, line, {false}) + " (and " + regionNames +
                                    ") and " + std::to_string(squares.rows) + " lines of " +
                                    std::to_string(squares.columns) + " sums",
                      fieldBounds(std::strlen(SquaresHeading), 1 + static_cast<std::uint64_t>(squares.rows),
                                  std::max<std::uint64_t>(momentFieldCount(t, line, {true}),
                                                          static_cast<std::uint64_t>(squares.columns))));
    file.heading(SquaresHeading);
    // The region of R2 is that of the first placement's file; every file
    // must name it.
    std::array<std::int32_t, 4> cells{0, -1, 0, -1};
    readMomentLine(file, t, line, i, {}, u, cells, squares.rows);
    if (i == 0) t.R2Cells = cells;
    if (cells != t.R2Cells) file.refuseLine("names another region for R2 than Squares_Config1.txt");
    for (int r = 0; r < squares.rows; ++r) {
        file.fields('\t', static_cast<std::size_t>(squares.columns));
        for (int c = 0; c < squares.columns; ++c) {
            squares.at(r, c) = static_cast<Cell>(file.units(static_cast<std::size_t>(c), u, largestSquareUnits(u)));
        }
    }
    file.end();
}

// The 13 counters of one export file, in their field order (ExportFields).
struct ExportLine {
    double value[ExportFieldCount];
};

// What the counters of the export files are: the tube's (the same in every
// placement's file, and MolNum with them) and the placements', and the units
// of each (substrate counts in units of 2^-unitBits, the tube's of
// 2^-tubeUnitBits, from the parts they are).
struct ExportLayout {
    bool ofTube[ExportFieldCount];
    int unitBits[ExportFieldCount];
};

ExportLayout exportLayout(RunTallies& t) {
    ExportLayout layout{};
    for (std::size_t k = 0; k < ExportFieldCount; ++k) {
        layout.ofTube[k] = true;  // MolNum, the sum of the four ends
        layout.unitBits[k] = t.tubeUnitBits;
    }
    forEachExportedPart(t, [&](std::size_t j, const TallyPart& part, const auto&) {
        layout.ofTube[j] = part.shape == PartShape::Scalar;
        layout.unitBits[j] = part.moment == Moment::First ? t.unitBits : t.tubeUnitBits;
    });
    return layout;
}

ExportLine readExport(const std::string& fileName, bool& rounded, const ExportLayout& layout) {
    ResultReader file(fileName, "a heading line and a line of 13 counters",
                      fieldBounds(std::strlen(ExportHeading), 1, ExportFieldCount));
    file.heading(ExportHeading);
    file.fields(' ', ExportFieldCount);
    ExportLine line{};
    // Sums of copy weights with rotated copies, the tube's with copies that walk.
    for (std::size_t k = 0; k < ExportFieldCount; ++k) line.value[k] = file.weight(k, layout.unitBits[k]);
    file.end();
    rounded = rounded || file.rounded();
    return line;
}

void readAngular(const std::string& fileName, CountGrid& Z, CountGrid& A, bool& rounded, int unitBits) {
    const int bins = Z.rows >= 3 && A.rows >= 3 ? std::min(Z.columns, A.columns) : 0;
    ResultReader file(fileName, "a heading line and " + std::to_string(bins) +
                                    " lines of 9 fields (one per angle bin, 360/AngleBinWidth = " +
                                    std::to_string(bins) + ")",
                      fieldBounds(std::strlen(AngularHeading), static_cast<std::uint64_t>(bins),
                                  DistributionFieldCount));
    file.heading(AngularHeading);
    for (int j = 0; j < bins; ++j) {
        file.fields(' ', DistributionFieldCount);
        file.number(0);  // the bin centre
        // Fields 2 to 7: zenith then azimuth of the classes LMC, LTC, DFT.
        for (int row = 0; row < 3; ++row) {
            const std::size_t z = 1 + 2 * static_cast<std::size_t>(row);
            Z.at(row, j) = unitBits == 0 ? file.cell(z) : static_cast<Cell>(file.units(z, unitBits));
            A.at(row, j) = unitBits == 0 ? file.cell(z + 1) : static_cast<Cell>(file.units(z + 1, unitBits));
        }
        file.units(7, unitBits);  // ZenithAll and AzimuthAll, the class sums
        file.units(8, unitBits);
    }
    file.end();
    rounded = rounded || file.rounded();
}

// The crossings of the sampling planes, which every set this program writes
// holds for its geometry (the counters of the export files are read before).
// A flight adds a crossing of a plane toward the exit when it starts below
// the plane and ends at or above it, one toward the inlet when it starts above
// and ends at or below it. Every molecule enters at the inlet plane z = 0,
// and the writer counts that entry at the first plane (TRflux >= MolNum
// there); a later plane at or below the inlet (descending planes, a face
// tilted back below the inlet) lies below the start of every molecule. So
// the net flux n through a plane (Netflux = TRflux - BSflux, plus MolNum for
// a later plane at or below the inlet) counts the molecules that end beyond
// it: 0 <= n <= MolNum, and n never grows with the height of the later
// planes. Where the exit face lies wholly at or above the inlet plane no
// molecule goes below it, so that only the entries and the backscattered
// molecules cross it: TRflux = MolNum and BSflux = BS there. A face that
// dips below it lets molecules cross the inlet plane on their way to the
// face's lower part, a molecule that a gas collision left below it cross it
// upward as it leaves through the inlet, and the exit point of a molecule
// entering where the face lies below the inlet be behind its entry: such a
// molecule counts beyond the inlet plane but below the planes under it, so
// that the inlet plane is compared with the next only when that lies above
// the inlet.
void checkFluxIdentities(ResultReader& file, const RunConfiguration& c, std::size_t k, const RunTallies& t,
                         double Netflux, double previousBeyond) {
    const double TRflux = t.TRflux[k];
    const double BSflux = t.BSflux[k];
    const double MolNum = t.TR + t.TRH + t.BS + t.UT;
    const auto count = [](double value) {
        char text[40];
        std::snprintf(text, sizeof text, "%.0f", value);
        return std::string(text);
    };
    if (Netflux != TRflux - BSflux) {
        file.refuseLine("has Netflux " + count(Netflux) + " but TRflux - BSflux = " + count(TRflux - BSflux));
    }
    const std::string notOfThisSet = ": the file is not of this set";
    if (k == 0) {
        const bool aboveInlet = makeExitFace(c.TubeLength, c.ExitAngle).lowestZ >= 0;
        if (aboveInlet && (TRflux != MolNum || BSflux != t.BS)) {
            file.refuseLine("(the inlet plane) has TRflux " + count(TRflux) + " and BSflux " + count(BSflux) +
                            ", but the export files count MolNum = " + count(MolNum) + " and BS = " + count(t.BS) +
                            notOfThisSet);
        }
        if (TRflux < MolNum) {
            file.refuseLine("(the inlet plane) has TRflux " + count(TRflux) + ", fewer than the MolNum = " +
                            count(MolNum) + " molecules that enter through it" + notOfThisSet);
        }
    }
    const double z = c.PlanePositions[k];
    const double zBefore = k > 0 && (k > 1 || z > 0) ? c.PlanePositions[k - 1] : z;  // compared when they differ
    const bool belowStart = k > 0 && !(z > 0);
    const double beyond = Netflux + (belowStart ? MolNum : 0.0);
    const std::string beyondText = belowStart ? "Netflux + MolNum = " + count(beyond) : "Netflux " + count(beyond);
    if (beyond < 0 || beyond > MolNum) {
        file.refuseLine("has " + beyondText + ", outside [0, MolNum = " + count(MolNum) +
                        "]: it counts the molecules that end beyond the plane" + notOfThisSet);
    }
    if ((z > zBefore && beyond > previousBeyond) || (z < zBefore && beyond < previousBeyond)) {
        file.refuseLine("has " + beyondText + (z > zBefore ? ", more" : ", fewer") +
                        " than the plane before it (" + count(previousBeyond) +
                        "): the molecules that end beyond a plane are fewer the higher it lies" + notOfThisSet);
    }
}

// MFPsampling, the path length per section, is written as its mean per
// flight (MFPsamplingNorm, 17 digits); it comes back as that mean times the
// flights, put on the grid of 2^-20 on which the profile sums
// (physics/section_profile.h): exactly the sum written, below 2^30 radii.
void readPressure(const std::string& fileName, const RunConfiguration& c, std::size_t planes, RunTallies& t,
                  bool& rounded) {
    ResultReader file(fileName, "a heading line and " + std::to_string(planes) +
                                    " lines of 9 fields (one per sampling plane, ProfilePlaneCount = " +
                                    std::to_string(planes) + ")",
                      fieldBounds(std::strlen(PressureHeading), planes, DistributionFieldCount));
    file.heading(PressureHeading);
    double previousBeyond = 0;
    for (std::size_t k = 0; k < planes; ++k) {
        file.fields(' ', DistributionFieldCount);
        file.number(0);  // Position
        const int u = t.tubeUnitBits;  // sums of copy weights with copies that walk
        t.TRflux[k] = file.weight(1, u);
        t.BSflux[k] = file.weight(2, u);
        const double Netflux = file.number(3);
        file.number(4);  // BSfluxNorm is derived
        if (!rounded && !file.rounded()) checkFluxIdentities(file, c, k, t, Netflux, previousBeyond);
        previousBeyond = Netflux + (k > 0 && !(c.PlanePositions[k] > 0) ? t.TR + t.TRH + t.BS + t.UT : 0.0);
        const double MFPsamplingNorm = file.number(5);
        t.MFPsectionCount[k] = file.weight(6, u);
        t.MFPsampling[k] = profilePiece(MFPsamplingNorm * t.MFPsectionCount[k]);
        t.TubeCollCounter[k] = file.weight(7, u);
        t.CollisionCounter[k] = file.weight(8, u);
    }
    file.end();
    rounded = rounded || file.rounded();
}

// Whole counts compared exactly; when some were written rounded, at the six
// significant digits they were written with.
bool sameCount(long double a, long double b, bool rounded) {
    if (a == b) return true;
    if (!rounded) return false;
    char x[32], y[32];
    std::snprintf(x, sizeof x, "%.6Lg", a);
    std::snprintf(y, sizeof y, "%.6Lg", b);
    return std::string(x) == y;
}


}  // namespace

std::string readImageFile(const std::string& fileName, CountGrid& map, int unitBits, bool& rounded) try {
    readImage(fileName, map, rounded, unitBits);
    return "";
} catch (const Refusal& refusal) {
    return refusal.message;
}

BatchesReadBack readRegionBatches(const std::string& Path, RegionBatches& batches, int unitBits, double TR,
                                  double MolNum) try {
    BatchesReadBack result;
    const std::string name = resultFileName(Path, RegionBatchesFileName);
    ResultReader file(name, "a heading line, a line \"Span S Batches N Placements P Cells ROW0 ROW1 COLUMN0 "
                            "COLUMN1\" (or \"None\") and N lines of the batches",
                      fieldBounds(std::strlen(RegionBatchesHeading), 1 + batches.capacity(),
                                  std::max<std::size_t>(11, batches.width())));
    file.heading(RegionBatchesHeading);
    if (file.fields(' ', 1, 11) == 1) {
        if (file.current() != "None") file.refuseLine("is neither \"None\" nor the batches' layout");
        file.end();
        result.none = true;
        batches = RegionBatches{};
        return result;
    }
    for (const auto& [j, word] : {std::pair<std::size_t, const char*>{0, "Span"}, {2, "Batches"}, {4, "Placements"},
                                  {6, "Cells"}}) {
        if (file.field(j) != word) file.refuseLine("field " + std::to_string(j + 1) + " is not \"" + word + "\"");
    }
    const double span = file.count(1, LargestCount, false);
    const double used = file.count(3, LargestCount, false);
    const double placements = file.count(5, MaxConfigurations, false);
    std::array<std::int32_t, 4> cells{};
    for (std::size_t j = 0; j < 4; ++j) cells[j] = static_cast<std::int32_t>(file.count(7 + j, 1e9, false));
    if (cells != batches.cells || static_cast<int>(placements) != batches.placements) {
        result.otherRegion = true;
        result.held = "rows " + std::to_string(cells[0]) + " to " + std::to_string(cells[1]) + ", columns " +
                      std::to_string(cells[2]) + " to " + std::to_string(cells[3]) + " of " +
                      std::to_string(static_cast<int>(placements)) + " placements";
        return result;
    }
    // A power of two: the span only doubles.
    const auto spanBits = static_cast<std::uint64_t>(span);
    if (spanBits == 0 || (spanBits & (spanBits - 1)) != 0) file.refuseLine("field 2 is not a power of two");
    batches.span = spanBits;
    if (used > static_cast<double>(batches.capacity())) {
        file.refuseLine("field 4 is " + countText(used) + " batches, more than the " +
                        std::to_string(batches.capacity()) + " that this region's batches hold");
    }
    const std::size_t width = batches.width();
    double entered = 0.0;
    double transmitted = 0.0;
    for (std::size_t b = 0; b < static_cast<std::size_t>(used); ++b) {
        file.fields(' ', width);
        double* row = batches.counts.data() + b * width;
        row[0] = file.count(0, static_cast<double>(spanBits), false);
        for (std::size_t j = 1; j < width; ++j) row[j] = file.weight(j, unitBits);
        const bool last = b + 1 == static_cast<std::size_t>(used);
        if ((!last && row[0] != static_cast<double>(spanBits)) || row[0] == 0.0) {
            file.refuseLine("field 1 is " + countText(row[0]) + " molecules: every batch but the last holds " +
                            std::to_string(spanBits) + ", the last at least 1");
        }
        entered += row[0];
        transmitted += row[1];
    }
    file.end();
    if (entered != MolNum || transmitted != TR) {
        file.refuse("holds batches of " + countText(entered) + " molecules entered and " + countText(transmitted) +
                    " transmitted, but the set holds MolNum " + countText(MolNum) + " and TR " + countText(TR));
    }
    return result;
} catch (const Refusal& refusal) {
    BatchesReadBack result;
    result.refusal = refusal.message;
    return result;
}

std::vector<std::string> splitFields(const std::string& line, char delimiter) {
    std::vector<std::string_view> views;
    splitInto(line, delimiter, views);
    return std::vector<std::string>(views.begin(), views.end());
}

ReadBack readBackResults(const std::string& Path, const RunConfiguration& c, RunTallies& t) try {
    ReadBack result;
    const int configurations = std::clamp(c.ConfigurationCount, 0, MaxConfigurations);
    std::vector<double>& TRflux = t.TRflux;

    // 1. The substrate maps, one row of counts per line.
    for (int N = 1; N <= configurations; ++N) {
        const std::string image = configurationFileName(Path, "Image_Config", N);
        if (std::string refusal = readImageFile(image, t.Maps[N - 1], t.unitBits, result.roundedCounts);
            !refusal.empty()) {
            return {refusal, false};
        }
        if (t.unitBits > 0) readSquares(configurationFileName(Path, "Squares_Config", N), t, N - 1);
    }

    // 2. The counters, each part from its field of the export files
    // (ExportFields). The tube's are the same in the files of all
    // configurations of a run; MolNum is derived and not restored. Without
    // configurations the tube's counters come from the marker file of
    // configuration 1.
    const ExportLayout layout = exportLayout(t);
    ExportLine first{};
    for (int N = 1; N <= std::max(configurations, 1); ++N) {
        const std::string name = configurationFileName(Path, "Statistics_export_Config", N);
        const ExportLine line = readExport(name, result.roundedCounts, layout);
        if (N == 1) first = line;
        for (std::size_t k = 0; k < ExportFieldCount; ++k) {
            if (layout.ofTube[k] && line.value[k] != first.value[k]) {
                return {name + " field " + std::to_string(k + 1) + " is " + countText(line.value[k]) + " but " +
                            countText(first.value[k]) + " in " +
                            configurationFileName(Path, "Statistics_export_Config", 1) +
                            ": the tube's counters of one run are the same in every export file" + Refusing,
                        result.roundedCounts};
            }
        }
        if (N > configurations) continue;
        forEachExportedPart(t, [&](std::size_t j, const TallyPart&, auto& counts) {
            if constexpr (!std::is_arithmetic_v<std::decay_t<decltype(counts)>>) {
                counts[static_cast<std::size_t>(N - 1)] = line.value[j];
            }
        });
    }
    forEachExportedPart(t, [&](std::size_t j, const TallyPart&, auto& counts) {
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(counts)>>) counts = first.value[j];
    });
    if (t.tubeUnitBits > 0) readTubeSquares(resultFileName(Path, TubeSquaresFileName), t, configurations);

    // 3. The angular histograms.
    readAngular(resultFileName(Path, "AngularDistributionHistogram.txt"), t.ZenithHistogram, t.AzimuthHistogram,
                result.roundedCounts, t.unitBits);

    // 4. The per-plane counts of the pressure profile.
    const std::size_t planes =
        std::min({static_cast<std::size_t>(std::max(c.ProfilePlaneCount, 0)), c.PlanePositions.size(),
                  t.TRflux.size(), t.BSflux.size(), t.MFPsectionCount.size(), t.TubeCollCounter.size(),
                  t.CollisionCounter.size()});
    readPressure(resultFileName(Path, "PressureDistribution.txt"), c, planes, t, result.roundedCounts);
    // The pressure writer adds the molecules computed into TRflux[0]; cleared
    // so that the continued run does not count them twice.
    if (!TRflux.empty()) TRflux[0] = 0;
    return result;
} catch (const Refusal& refusal) {
    return {refusal.message, false};
}

std::string mixedSetIdentity(const std::string& Path, const RunConfiguration& c, const RunTallies& t,
                             bool roundedCounts) {
    const std::string notOneRun = " do not belong to one run: ";
    const std::string marker = configurationFileName(Path, "Statistics_export_Config", 1);
    const int configurations = std::clamp(c.ConfigurationCount, 0, MaxConfigurations);
    const double TR = t.TR, TR_LMC = t.TR_LMC, TR_LTC = t.TR_LTC, TR_DFT = t.TR_DFT;
    const ConfigurationCounts& LIS = t.LIS;
    const ConfigurationCounts& LOS = t.LOS;
    // The square of map cells whose arrivals feed the angular histograms.
    struct {
        int row, column, size;
    } const window{c.AngularWindowRow, c.AngularWindowColumn, c.AngularWindowSize};

    // Sums of counts up to 2^53 each, exact in 64 bits of mantissa.
    const long double classes = static_cast<long double>(TR_LMC) + TR_LTC + TR_DFT;
    if (!sameCount(classes, TR, roundedCounts)) {
        return marker + notOneRun + "TR_LMC + TR_LTC + TR_DFT = " + countText(classes) + " but TR = " +
               countText(TR) + Refusing;
    }

    const long double h = window.size / 2;
    long double windowArrivals = 0;
    for (int N = 1; N <= configurations; ++N) {
        const CountGrid& map = t.Maps[N - 1];
        long double mapped = 0;
        for (int r = 0; r < map.rows; ++r) {
            for (int c = 0; c < map.columns; ++c) {
                const long double count = std::ldexp(static_cast<long double>(map.at(r, c)), -t.unitBits);
                mapped += count;
                if (window.row - h <= r && r <= window.row + h && window.column - h <= c && c <= window.column + h) {
                    windowArrivals += count;
                }
            }
        }
        const long double landed = static_cast<long double>(LIS[N - 1]) + LOS[N - 1] + mapped;
        if (!sameCount(landed, TR, roundedCounts)) {
            const std::string exportFile = configurationFileName(Path, "Statistics_export_Config", N);
            return exportFile + " and " + configurationFileName(Path, "Image_Config", N) + notOneRun +
                   "TR = " + countText(TR) + " but LIS + LOS + the sum of the map = " + countText(landed) + " (" +
                   countText(LIS[N - 1]) + " + " + countText(LOS[N - 1]) + " + " + countText(mapped) + ")" +
                   Refusing;
        }
    }

    const auto total = [](const CountGrid& histogram) {
        long double sum = 0;
        for (const Cell count : histogram.cells) sum += count;
        return sum;
    };
    windowArrivals = std::ldexp(windowArrivals, t.unitBits);  // in the histograms' units
    const std::string angular = resultFileName(Path, "AngularDistributionHistogram.txt");
    const std::string maps = configurations == 1   ? configurationFileName(Path, "Image_Config", 1)
                             : configurations == 0 ? std::string("no map")
                                                   : configurationFileName(Path, "Image_Config", 1) + " to " +
                                                         configurationFileName(Path, "Image_Config", configurations);
    for (const auto& [histogram, name] : {std::pair<const CountGrid*, const char*>{&t.ZenithHistogram, "zenith"},
                                          std::pair<const CountGrid*, const char*>{&t.AzimuthHistogram, "azimuth"}}) {
        const long double arrivals = total(*histogram);
        if (arrivals != windowArrivals) {
            // In molecules, as the files write them, not in units of copy weights.
            return angular + " and " + maps + notOneRun + "the " + name + " histograms hold " +
                   countText(std::ldexp(arrivals, -t.unitBits)) + " arrivals but the angular windows of the maps " +
                   countText(std::ldexp(windowArrivals, -t.unitBits)) + Refusing;
        }
    }
    return "";
}

}  // namespace tubeflow
