#pragma once
// Substrate maps made and counted into directly, for the tests of the
// counting itself: a run sizes its maps through makeTallies.

#include "physics/substrate_maps.h"

namespace tubeflow {

// Replaces Maps by grids of rows by columns zero counters in the first
// `slotsInUse` slots and empty grids beyond.
template <class Grid>
void makeSubstrateMaps(BasicSubstrateMaps<Grid>& Maps, int rows, int columns, int slotsInUse) {
    for (int i = 0; i < MaxConfigurations; ++i) Maps[i] = i < slotsInUse ? Grid(rows, columns) : Grid();
}

// binSubstrateArrival for a test that does not ask for the cell.
template <class Grid>
bool binSubstrateArrival(Vector3& substratePosition, double MapSize, BasicSubstrateMaps<Grid>& Maps,
                         int configuration, int AngularWindowRow, int AngularWindowColumn, int AngularWindowSize,
                         bool& inAngularWindow) {
    MapCell cell;
    return binSubstrateArrival(substratePosition, MapSize, Maps, configuration, AngularWindowRow,
                               AngularWindowColumn, AngularWindowSize, inAngularWindow, cell);
}

}  // namespace tubeflow
