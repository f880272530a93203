#pragma once
// The substrate maps: tables of counts by landing cell, one per placement.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "math/vector3.h"

namespace tubeflow {

constexpr int MaxConfigurations = 30;

// A table of counters addressed [row][column], all zero when made, stored
// row after row in one block.
template <class Cell>
struct BasicCountGrid {
    int rows = 0;
    int columns = 0;
    std::vector<Cell> cells;

    BasicCountGrid() = default;
    BasicCountGrid(int rowCount, int columnCount)
        : rows(rowCount), columns(columnCount),
          cells(static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(columnCount), 0) {}

    Cell& at(int row, int column) { return cells[static_cast<std::size_t>(row) * columns + column]; }
    Cell at(int row, int column) const { return cells[static_cast<std::size_t>(row) * columns + column]; }
};

// The maps and histograms of a run: 64-bit cells, which no run can overflow
// (the files hold the counts as integers either way). A worker's share of
// them has cells of its own type (results/tallies.h).
using CountGrid = BasicCountGrid<std::int64_t>;

// One map per configuration slot.
template <class Grid>
using BasicSubstrateMaps = std::array<Grid, MaxConfigurations>;
using SubstrateMaps = BasicSubstrateMaps<CountGrid>;

// floor(((v + w/2) n) / w), the cell index of a coordinate v on a side of
// length w cut into n cells. Compared in floating point before the
// conversion, so that a far or undefined coordinate (a NaN fails every
// comparison) cannot wrap around into the map.
inline bool cellIndex(double v, double w, int n, int& index) {
    const double cell = std::floor(((v + w / 2) * n) / w);
    if (!(cell >= 0.0 && cell < n)) return false;
    index = static_cast<int>(cell);
    return true;
}

// The row (along y) and column (along x) of the map cell a molecule landed in.
struct MapCell {
    int row = 0;
    int column = 0;
};

// True when the landing point lies in the mapped zone -MapSize/2 <= x, y <
// MapSize/2 of the plane z = 0 (|z| < 1e-12 is snapped to 0): the cell of map
// `configuration` is counted, `cell` set to it and inAngularWindow set. The
// cell count of a side is that map's own rows and columns (MapCells). A
// coordinate that is not a number or lies far off never wraps into the map.
// Nine parameters: the values of the run's configuration that the walk
// passes as it holds them, on every arrival (an inline step of the walk).
template <class Grid>
inline bool binSubstrateArrival(Vector3& substratePosition, double MapSize, BasicSubstrateMaps<Grid>& Maps,
                                int configuration, int AngularWindowRow, int AngularWindowColumn,
                                int AngularWindowSize, bool& inAngularWindow, MapCell& cell) {
    if (std::fabs(substratePosition.z) < 1e-12) substratePosition.z = 0.0;
    if (substratePosition.z != 0.0) return false;
    Grid& map = Maps[configuration];
    int column = 0;
    int row = 0;
    if (!cellIndex(substratePosition.x, MapSize, map.columns, column)) return false;
    if (!cellIndex(substratePosition.y, MapSize, map.rows, row)) return false;
    map.at(row, column) += 1;
    cell = MapCell{row, column};
    // In 64 bits, so that a window reaching past the 32-bit range selects the
    // cells it covers instead of overflowing.
    const std::int64_t h = AngularWindowSize / 2;
    const std::int64_t r = row;
    const std::int64_t c = column;
    inAngularWindow = AngularWindowRow - h <= r && r <= AngularWindowRow + h && AngularWindowColumn - h <= c &&
                      c <= AngularWindowColumn + h;
    return true;
}

}  // namespace tubeflow
