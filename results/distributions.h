#pragma once
// AngularDistributionHistogram.txt and PressureDistribution.txt.

#include <string>
#include <vector>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

// Returns false when the file could not be written completely.
bool writeAngularDistribution(const std::string& Path, const RunConfiguration& configuration,
                              const RunTallies& tallies);

// Writes TRflux[0] with TR + TRH + BS + UT added (every molecule entered
// through the first plane). Returns false when the file could not be written
// completely.
bool writePressureDistribution(const std::string& Path, const RunConfiguration& configuration,
                               const RunTallies& tallies);

}  // namespace tubeflow
