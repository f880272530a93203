#pragma once
// The findings about the lines of the parameter file that do not stop the
// run: misplaced names, value lines that are not plainly one number, a last
// line without a line feed, a Path without a final '/'.

#include <string>
#include <vector>

#include "engine/input/parameter_file.h"
#include "engine/input/parameter_names.h"

namespace tubeflow {

// Adds one warning line for each finding to `warnings`, naming the file, the
// line, the position and the expected name.
void addFileWarnings(const ParameterSet& parameters, int n, const NameFindings& names, const std::string& fileName,
                     std::vector<std::string>& warnings);

}  // namespace tubeflow
