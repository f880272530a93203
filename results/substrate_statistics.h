#pragma once
// Statistics_Substrate_ConfigN.txt: per configuration, the LIS, LOS and DB
// counts and their coefficients over TR.

#include <string>

#include "physics/substrate.h"

namespace tubeflow {

// Returns false when a file could not be written completely.
bool writeSubstrateStatistics(const std::string& Path, int ConfigurationCount, double UT, double BS, double TR,
                              double TRH, ConfigurationCounts LIS, ConfigurationCounts LOS, ConfigurationCounts DB,
                              double elapsedSeconds);

}  // namespace tubeflow
