#pragma once
// Sampling grids: substrate maps, angular histograms and the crossings of the
// sampling planes along the tube.

#include <array>
#include <cstdint>
#include <vector>

#include "physics/vector3.h"

namespace tubeflow {

constexpr int MaxConfigurations = 30;

// A table of 32-bit counters addressed [row][column], all zero when made.
// Stored row after row in one block.
struct CountGrid {
    int rows = 0;
    int columns = 0;
    std::vector<std::int32_t> cells;

    CountGrid() = default;
    CountGrid(int rowCount, int columnCount)
        : rows(rowCount), columns(columnCount),
          cells(static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(columnCount), 0) {}

    std::int32_t& at(int row, int column) { return cells[static_cast<std::size_t>(row) * columns + column]; }
    std::int32_t at(int row, int column) const { return cells[static_cast<std::size_t>(row) * columns + column]; }
};

// One map per configuration slot.
using SubstrateMaps = std::array<CountGrid, MaxConfigurations>;

// Replaces Maps by grids of rows by columns zero counters. Only the first
// `slotsInUse` slots get storage; the slots beyond are never counted into,
// written or read back, so they stay empty.
void makeSubstrateMaps(SubstrateMaps& Maps, int rows, int columns, int slotsInUse = MaxConfigurations);

// True when the landing point lies in the mapped zone -MapSize/2 <= x, y <
// MapSize/2 of the plane z = 0 (|z| < 1e-12 is snapped to 0): the cell of map
// `configuration` is counted and inAngularWindow set. The cell count of a
// side is that map's own rows and columns (MapCells). A coordinate that is
// not a number or lies far off never wraps into the map.
bool binSubstrateArrival(Vector3& substratePosition, double MapSize, SubstrateMaps& Maps, int configuration,
                         int AngularWindowRow, int AngularWindowColumn, int AngularWindowSize,
                         bool& inAngularWindow);

// Adds 1 to one zenith bin and one azimuth bin of `row` (the LastEvent).
// A direction along the normal (dx = dy = 0) has no azimuth and is counted in
// azimuth column 0.
void binArrivalAngles(const Vector3& substrateDirection, CountGrid& ZenithHistogram, CountGrid& AzimuthHistogram,
                      int AngleBinWidth, int row);

// Adds 1.0 in TRflux (toward larger z) or BSflux (toward smaller z) for every
// plane that the move from flightStart to position crosses.
void countPlaneCrossings(const Vector3& position, const Vector3& flightStart, const std::vector<double>& PlanePositions,
                         int ProfilePlaneCount, std::vector<double>& TRflux, std::vector<double>& BSflux);

// The crossings of ascending sampling planes (PlanePositions in
// non-decreasing order, as z_i = i (TubeLength + tan(alpha)) /
// (ProfilePlaneCount - 1) are for a non-negative numerator), tallied at a cost
// that does not grow with the number of planes a flight crosses: each flight
// adds +1 where its run of crossed planes begins and -1 where it ends, and
// addCrossings sums them into TRflux and BSflux. The counts are those of
// countPlaneCrossings.

// Where a height lies among the planes.
struct PlaneIndex {
    int below = 0;      // planes with z_j < z
    int atOrBelow = 0;  // planes with z_j <= z
};

struct CrossingTally {
    double planesPerUnitZ = 0.0;  // (ProfilePlaneCount - 1) / the last plane position, 0 when it lies at 0
    std::vector<std::int64_t> up;    // toward larger z: +1 at the first plane crossed, -1 after the last
    std::vector<std::int64_t> down;  // toward smaller z, likewise
};

// A tally for these planes, with nothing counted yet.
CrossingTally makeCrossingTally(const std::vector<double>& PlanePositions);

// Looked up from the estimate z * planesPerUnitZ and corrected against the
// plane positions themselves. z must not be a NaN.
inline PlaneIndex locatePlanes(const std::vector<double>& planes, double planesPerUnitZ, double z) {
    const int m = static_cast<int>(planes.size());
    const double estimate = z * planesPerUnitZ;
    int j = estimate > 0.0 ? (estimate < m ? static_cast<int>(estimate) : m) : 0;
    while (j > 0 && !(planes[j - 1] < z)) --j;
    while (j < m && planes[j] < z) ++j;
    PlaneIndex index{j, j};
    while (index.atOrBelow < m && planes[index.atOrBelow] <= z) ++index.atOrBelow;
    return index;
}

// The move from height s (located at `start`) to height e (at `end`):
// toward smaller z it crosses the planes with e <= z_j < s, otherwise those
// with s < z_j <= e.
inline void tallyCrossings(CrossingTally& tally, double s, double e, const PlaneIndex& start, const PlaneIndex& end) {
    if (s - e > 0) {
        tally.down[end.below] += 1;
        tally.down[start.below] -= 1;
    } else {
        tally.up[start.atOrBelow] += 1;
        tally.up[end.atOrBelow] -= 1;
    }
}

// Adds the tallied crossings to TRflux and BSflux and empties the tally.
void addCrossings(CrossingTally& tally, std::vector<double>& TRflux, std::vector<double>& BSflux);

}  // namespace tubeflow
