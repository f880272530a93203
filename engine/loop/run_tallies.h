#pragma once
// All counts of a run, named after their keys in the result files.

#include <vector>

#include "engine/input/parameters.h"
#include "physics/count_grid.h"
#include "physics/substrate.h"

namespace tubeflow {

struct RunTallies {
    double TR = 0.0;   // left through the exit
    double TRH = 0.0;  // left through the hole
    double BS = 0.0;   // left back through the inlet
    double UT = 0.0;   // taken up by the wall
    double TC = 0.0;   // wall collisions (+1 more for a transmitted molecule whose last event was one)
    double MC = 0.0;   // gas-phase collisions (likewise)
    double TR_LMC = 0.0;
    double TR_LTC = 0.0;
    double TR_DFT = 0.0;
    ConfigurationCounts LIS{};  // missed the substrate plane
    ConfigurationCounts LOS{};  // reached the plane outside the map
    ConfigurationCounts DB{};   // would desorb back into the tube
    SubstrateMaps Maps;
    CountGrid ZenithHistogram;   // 3 rows (LastEvent) by AngleBinCount
    CountGrid AzimuthHistogram;  // 3 rows (LastEvent) by AngleBinCount
    std::vector<double> PlanePositions;
    std::vector<double> TRflux;
    std::vector<double> BSflux;
    std::vector<double> MFPsampling;
    std::vector<double> MFPsectionCount;
    std::vector<double> TubeCollCounter;
    std::vector<double> CollisionCounter;
};

// The tallies of a fresh run, sized from the configuration, all zero.
RunTallies makeRunTallies(const RunConfiguration& configuration);

}  // namespace tubeflow
