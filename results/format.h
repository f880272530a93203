#pragma once
// Shared pieces of the result files: file names and number output.

#include <string>

namespace tubeflow {

// A zero whose sign bit is set is written as 0.
inline double unsignedZero(double value) { return value == 0.0 ? 0.0 : value; }

// Path followed directly by the bare name (Path ends with its separator).
std::string resultFileName(const std::string& Path, const std::string& bareName);
// Path + stem + N in decimal + ".txt", as in Image_Config12.txt.
std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber);

}  // namespace tubeflow
