#pragma once
// Configuration.txt: the tube section, the map extent and the hole in the
// substrate frame of every configuration.

#include <string>
#include <vector>

namespace tubeflow {

// Returns false when the file could not be written completely.
bool writeConfigurationFile(const std::string& Path, double MapSize, double TubeLength, double ExitAngle,
                            const std::vector<double>& PlacementAngles, const std::vector<double>& TiltAngles,
                            const std::vector<double>& Distances, int ConfigurationCount, bool HoleEnabled,
                            double HoleRadius, double HolePosition, double HoleAngle, double OutlineHalfWidth);

}  // namespace tubeflow
