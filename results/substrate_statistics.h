#pragma once
// Statistics_Substrate_ConfigN.txt: per configuration, the LIS, LOS and DB
// counts and their coefficients over TR.

#include <string>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

// Returns false when a file could not be written completely.
bool writeSubstrateStatistics(const std::string& Path, const RunConfiguration& configuration,
                              const RunTallies& tallies, double elapsedSeconds);

}  // namespace tubeflow
