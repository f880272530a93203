#pragma once
// Shared pieces of the result files: file names and number output.

#include <ostream>
#include <string>

#include "common/numbers.h"

namespace tubeflow {

// A whole-number count, written as an exact integer however large (below a
// million these are the digits the general format with six significant
// digits writes too). A value that is not whole is written as the stream's
// general format writes it.
struct ExactCount {
    double value;
};
inline ExactCount exactCount(double value) { return {value}; }
std::ostream& operator<<(std::ostream& out, ExactCount count);

// Path followed directly by the bare name (Path ends with its separator).
std::string resultFileName(const std::string& Path, const std::string& bareName);
// Path + stem + N in decimal + ".txt", as in Image_Config12.txt.
std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber);

}  // namespace tubeflow
