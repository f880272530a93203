#pragma once
// Shared pieces of the result files: file names and number output.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/numbers.h"

namespace tubeflow {

// A whole-number count, written as an exact integer however large (below a
// million these are the digits the general format with six significant
// digits writes too). A sum of dyadic weights (molecules in steps of 1/K
// with K rotated copies, or their squares) is written exactly too: its
// decimal expansion is finite, with as many digits after the point as the
// value has binary digits there (at most 2 CopyUnitBits). Any other value
// is written as the stream's general format writes it.
struct ExactCount {
    double value;
};
inline ExactCount exactCount(double value) { return {value}; }
std::ostream& operator<<(std::ostream& out, ExactCount count);

// A count in full for a message: a whole number, or a sum of copy weights
// with every decimal it has, as exactCount writes it.
std::string countText(double count);

// A text as one line can show it: bytes outside printable ASCII (a NUL, a
// line end) as \xNN, for the names and fields that refusals quote.
std::string printable(std::string_view text);

// A map or histogram cell of `units` units of 2^-unitBits molecule (or of
// 2^-unitBits molecule squared), written exactly: as the integer itself
// when unitBits is 0.
struct ExactUnits {
    std::int64_t units;
    int unitBits;
};
inline ExactUnits exactUnits(std::int64_t units, int unitBits) { return {units, unitBits}; }
std::ostream& operator<<(std::ostream& out, ExactUnits cell);

// Path followed directly by the bare name (Path ends with its separator).
std::string resultFileName(const std::string& Path, const std::string& bareName);
// Path + stem + N in decimal + ".txt", as in Image_Config12.txt.
std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber);

}  // namespace tubeflow
