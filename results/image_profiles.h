#pragma once
// Image_ConfigN.txt (the whole substrate map as counts) and
// Profiles_ConfigN.txt (its middle row as coefficients).

#include <string>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

// Returns false when a file could not be written completely.
bool writeImageAndProfiles(const std::string& Path, const RunConfiguration& configuration, const RunTallies& tallies);

}  // namespace tubeflow
