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

// countPlaneCrossings for PlanePositions in non-decreasing order, as the
// planes z_i = i (TubeLength + tan(alpha)) / (ProfilePlaneCount - 1) are for a
// non-negative numerator. The first plane above a height is looked up from
// its estimate z * planesPerUnitZ, then corrected against the plane positions
// themselves, so the counts are those of the scan over every plane.
// planesPerUnitZ is (ProfilePlaneCount - 1) / PlanePositions.back(), or 0
// when the last plane lies at 0.
void countCrossingsOfAscendingPlanes(const Vector3& position, const Vector3& flightStart,
                                     const std::vector<double>& PlanePositions, double planesPerUnitZ,
                                     std::vector<double>& TRflux, std::vector<double>& BSflux);

}  // namespace tubeflow
