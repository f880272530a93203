#pragma once
// AngularDistributionHistogram.txt and PressureDistribution.txt.

#include <string>
#include <vector>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// Returns false when the file could not be written completely.
bool writeAngularDistribution(const std::string& Path, const RunConfiguration& configuration,
                              const RunTallies& tallies, ResultSet* set = nullptr);

// Writes TRflux[0] with TR + TRH + BS + UT added (every molecule entered
// through the first plane). Returns false when the file could not be written
// completely.
bool writePressureDistribution(const std::string& Path, const RunConfiguration& configuration,
                               const RunTallies& tallies, ResultSet* set = nullptr);

}  // namespace tubeflow
