#pragma once
// Configuration.txt: the tube section, the map extent and the hole in the
// substrate frame of every configuration.

#include <string>

#include "results/run_configuration.h"

namespace tubeflow {

// Returns false when the file could not be written completely.
bool writeConfigurationFile(const std::string& Path, const RunConfiguration& configuration);

}  // namespace tubeflow
