#pragma once
// The findings about what the values mean that do not stop the run: angle
// bins that do not divide 360, a substrate plane that cuts the tube.

#include <string>
#include <vector>

#include "engine/input/make_run_configuration.h"

namespace tubeflow {

// Adds one warning line for each finding to `warnings`, naming the file, the
// line and the parameter.
void addGeometryWarnings(const RunConfiguration& configuration, const std::string& fileName,
                         std::vector<std::string>& warnings);

}  // namespace tubeflow
