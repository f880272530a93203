#include "engine/input/parameter_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tubeflow {

const char* const ParameterFileName = "SimulationParameters/parameters.txt";

DecimalPrefix decimalPrefix(const std::string& line) {
    const auto digit = [&line](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
    bool digits = false;
    while (digit(i)) ++i, digits = true;
    if (i < line.size() && line[i] == '.') {
        ++i;
        while (digit(i)) ++i, digits = true;
    }
    // A lone sign or point, as in "-" or ".", is no number.
    if (!digits) return {};
    // The exponent counts only when a digit follows it, so i moves past it only then: "2e+x" gives
    // 2 with end at 1, leaving "e+x" as trailing text.
    if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < line.size() && (line[j] == '+' || line[j] == '-')) ++j;
        if (digit(j)) {
            while (digit(j)) ++j;
            i = j;
        }
    }
    // strtod gets just the scanned characters; given the whole line it would also accept "inf",
    // "nan" and hexadecimal forms. A number too large for a double, such as 1e999, comes back as
    // infinity and is not refused here.
    return {std::strtod(line.substr(start, i - start).c_str(), nullptr), true, i};
}

bool isBlank(const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (!std::isspace(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string unreadLastLine(const ParameterSet& parameters) {
    const long line = parameters.UnreadLastLineNumber;
    if (line == 0 || isBlank(parameters.UnreadLastLine)) return {};
    std::string what = "'" + parameters.UnreadLastLine + "'";
    const long firstValueLine = FirstNameLine + 1;
    if (line >= firstValueLine && (line - firstValueLine) % 2 == 0 && !parameters.Names.empty()) {
        what = parameters.Names.back() + " = " + parameters.UnreadLastLine;
    }
    return "the last line, " + what + ", has no line feed and is not read";
}

namespace {

// Lets unique_ptr close the file on every way out, including the throws inside the read loop.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string workingDirectory() {
    std::string buffer(4096, '\0');
    // Fails when the path does not fit the buffer, which also ends in ".".
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
    // Going through c_str() cuts the string at the terminating NUL; returning buffer itself would
    // carry all 4096 characters.
    return buffer.c_str();
}

namespace {

// The parameter file opened for reading, or the refusal naming the file
// with the working directory it was looked for in.
std::unique_ptr<std::FILE, FileCloser> openParameterFile(const std::string& fileName) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "r"));
    if (!file) {
        const int error = errno;
        const std::string here = workingDirectory();
        const std::string full = fileName[0] == '/' ? fileName : here + "/" + fileName;
        throw InputError(fileName + ": cannot open the parameter file " + full + " (the working directory is " + here +
                         "): " + std::strerror(error) +
                         (fileName == ParameterFileName ? "; tubeflow PARAMETER_FILE reads another file" : ""));
    }
    return file;
}

std::string tooLong(const std::string& fileName, long lineNumber) {
    return fileName + " line " + std::to_string(lineNumber) + ": the line is longer than " +
           std::to_string(MaxLineLength) + " characters, at most " + std::to_string(MaxLineLength) + " are supported";
}

// Reads line `lineNumber` into `line`, without its line end; true when a
// line feed closed it. Throws InputError for a line past the limit or a
// failed read.
bool readLine(std::FILE* file, const std::string& fileName, long lineNumber, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(file)) != EOF) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
        // A line longer than the limit is refused without reading the rest
        // of it (a file without line feeds may never end); one character
        // more is read for the carriage return of a line end.
        if (line.size() > MaxLineLength + 1 || (line.size() == MaxLineLength + 1 && line.back() != '\r')) {
            throw InputError(tooLong(fileName, lineNumber));
        }
    }
    if (std::ferror(file)) throw InputError(fileName + ": cannot read the parameter file: " + std::strerror(errno));
    return false;
}

// Line `lineNumber`, closed by a line feed, into the parameters: the three
// header texts, the heading, then names and values in turn.
void takeLine(ParameterSet& parameters, const std::string& fileName, long lineNumber, std::string& line) {
    if (lineNumber == 1) {
        // A byte-order mark that an editor put before the first line.
        if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        parameters.Path = line;
    } else if (lineNumber == 2) {
        parameters.Version = line;
    } else if (lineNumber == 3) {
        parameters.Comment = line;
    } else if (lineNumber == 4) {
        // a heading line, not used
    } else if ((lineNumber - FirstNameLine) % 2 == 0) {
        if (parameters.Names.size() == MaxParameterPairs) {
            throw InputError(fileName + " line " + std::to_string(lineNumber) + ": more than " +
                             std::to_string(MaxParameterPairs) + " name and value pairs, at most " +
                             std::to_string(MaxParameterPairs) + " are supported");
        }
        parameters.Names.push_back(line);
    } else {
        parameters.Values.push_back(decimalPrefix(line).value);
        parameters.ValueLines.push_back(line);
    }
}

}  // namespace

ParameterSet readParameterFile(const std::string& fileName) {
    const std::unique_ptr<std::FILE, FileCloser> file = openParameterFile(fileName);
    ParameterSet parameters;
    std::string line;
    for (long lineNumber = 1;; ++lineNumber) {
        const bool ended = readLine(file.get(), fileName, lineNumber, line);
        if (!ended && line.empty()) break;
        // A carriage return before the line feed belongs to the line end.
        if (ended && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > MaxLineLength) throw InputError(tooLong(fileName, lineNumber));
        // A last line without a line feed is not taken; it is kept for the
        // messages.
        if (!ended) {
            parameters.UnreadLastLine = line;
            parameters.UnreadLastLineNumber = lineNumber;
            break;
        }
        takeLine(parameters, fileName, lineNumber, line);
    }
    return parameters;
}

}  // namespace tubeflow
