#pragma once
// Statistics_Substrate_ConfigN.txt: per configuration, the LIS, LOS and DB
// counts and their coefficients over TR.

#include <string>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// Returns false when a file could not be written completely.
bool writeSubstrateStatistics(const std::string& Path, const RunConfiguration& configuration,
                              const RunTallies& tallies, double elapsedSeconds, ResultSet* set = nullptr);

}  // namespace tubeflow
