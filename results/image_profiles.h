#pragma once
// Image_ConfigN.txt (the whole substrate map as counts) and
// Profiles_ConfigN.txt (its middle row as coefficients).

#include <string>

#include "physics/count_grid.h"

namespace tubeflow {

// Returns false when a file could not be written completely.
bool writeImageAndProfiles(const std::string& Path, int ConfigurationCount, const SubstrateMaps& Maps, double MapSize,
                           int rows, int columns, double TR);

}  // namespace tubeflow
