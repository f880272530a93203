#pragma once
// AngularDistributionHistogram.txt and PressureDistribution.txt.

#include <string>
#include <vector>

#include "physics/count_grid.h"

namespace tubeflow {

// Returns false when the file could not be written completely.
bool writeAngularDistribution(const std::string& Path, const CountGrid& ZenithHistogram,
                              const CountGrid& AzimuthHistogram, int AngleBinWidth);

// Adds TR + TRH + BS + UT into TRflux[0] (every molecule entered through the
// first plane) before it writes. Returns false when the file could not be
// written completely.
bool writePressureDistribution(const std::string& Path, const std::vector<double>& PlanePositions,
                               int ProfilePlaneCount, std::vector<double>& TRflux, const std::vector<double>& BSflux,
                               double TR, double TRH, double BS, double UT, const std::vector<double>& MFPsampling,
                               const std::vector<double>& MFPsectionCount, const std::vector<double>& TubeCollCounter,
                               const std::vector<double>& CollisionCounter);

}  // namespace tubeflow
