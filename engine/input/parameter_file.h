#pragma once
// The parameter file ./SimulationParameters/parameters.txt as read, line by
// line, before any value is interpreted.
//
// File layout: line 1 Path, line 2 Version, line 3 Comment, line 4 ignored,
// then alternating name and value lines. Values are identified by position.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace tubeflow {

// The parameter file relative to the working directory.
extern const char* const ParameterFileName;  // "SimulationParameters/parameters.txt"

constexpr std::size_t MaxLineLength = 255;  // characters of a line, without its line end
constexpr std::size_t MaxParameterPairs = 256;
constexpr std::size_t MaxFileNameLength = 255;  // a result file name: Path + bare name

// Bad input: the message is one line that names the file and, where there is
// one, the line and the parameter.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ParameterSet {
    std::string Path;     // prefix of every output file name
    std::string Version;  // echoed into the summary file
    std::string Comment;  // echoed into the summary file
    std::vector<std::string> Names;
    std::vector<double> Values;
    std::vector<std::string> ValueLines;  // each value line as read, for the checks of what it says
    // A last line without a line feed, which is not read: its text and its
    // line number (0 when the file ends with a line feed).
    std::string UnreadLastLine;
    long UnreadLastLineNumber = 0;
};

// The working directory, as the messages name it ("." when it cannot be
// told).
std::string workingDirectory();

// Reads the parameter file `fileName` (the default is ParameterFileName,
// ./SimulationParameters/parameters.txt). A line ends at a line feed (a
// carriage return before it is dropped); a last line without a line feed is
// not taken, so Names may hold one entry more than Values. Throws InputError
// for a missing or unreadable file, a line of 256 characters or more (found
// after reading at most 257 characters of it), or more than 256 name and
// value pairs.
ParameterSet readParameterFile(const std::string& fileName);

// The name of value v is on line 5 + 2v, the value on line 6 + 2v.
constexpr int FirstNameLine = 5;

inline long valueLine(std::size_t position) { return 6 + 2 * static_cast<long>(position); }

// A value line: leading white space skipped, the longest decimal number at
// its start taken (sign, digits with an optional decimal point, an optional
// exponent), the rest of the line ignored; no number at all reads as 0.0.
// Only decimal numbers: "inf", "nan" and hexadecimal forms read as 0.0 (or
// as the decimal prefix, as 0 of "0x10").
struct DecimalPrefix {
    double value = 0.0;
    bool found = false;   // the line starts with a number
    std::size_t end = 0;  // where the number ends
};

DecimalPrefix decimalPrefix(const std::string& line);

// Whether `text` from character `from` on holds white space only.
bool isBlank(const std::string& text, std::size_t from = 0);

// "the last line, Seed3 = 4, has no line feed and is not read", or empty
// when the file ends with a line feed (or with blanks only).
std::string unreadLastLine(const ParameterSet& parameters);

}  // namespace tubeflow
