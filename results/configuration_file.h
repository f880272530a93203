#pragma once
// Configuration.txt: the tube section, the map extent and the hole in the
// substrate frame of every configuration.

#include <string>

#include "results/run_configuration.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// Returns false when the file could not be written completely.
bool writeConfigurationFile(const std::string& Path, const RunConfiguration& configuration, ResultSet* set = nullptr);

}  // namespace tubeflow
