#pragma once
// Sampling grids: substrate maps, angular histograms and the crossings of the
// sampling planes along the tube.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "physics/vector3.h"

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

// Replaces Maps by grids of rows by columns zero counters. Only the first
// `slotsInUse` slots get storage; the slots beyond are never counted into,
// written or read back, so they stay empty.
template <class Grid>
void makeSubstrateMaps(BasicSubstrateMaps<Grid>& Maps, int rows, int columns, int slotsInUse = MaxConfigurations) {
    for (int i = 0; i < MaxConfigurations; ++i) Maps[i] = i < slotsInUse ? Grid(rows, columns) : Grid();
}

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

template <class Grid>
inline bool binSubstrateArrival(Vector3& substratePosition, double MapSize, BasicSubstrateMaps<Grid>& Maps,
                                int configuration, int AngularWindowRow, int AngularWindowColumn,
                                int AngularWindowSize, bool& inAngularWindow) {
    MapCell cell;
    return binSubstrateArrival(substratePosition, MapSize, Maps, configuration, AngularWindowRow, AngularWindowColumn,
                               AngularWindowSize, inAngularWindow, cell);
}

// Adds 1 to one zenith bin and one azimuth bin of `row` (the LastEvent).
// A direction along the normal (dx = dy = 0) has no azimuth and is counted in
// azimuth column 0.
// The zenith and azimuth columns of an arrival direction, -1 for a column
// outside the histogram (an undefined direction).
struct AngleColumns {
    int zenith = -1;
    int azimuth = -1;
};
AngleColumns arrivalAngleColumns(const Vector3& substrateDirection, int AngleBinWidth, int zenithColumns,
                                 int azimuthColumns);

template <class Grid>
inline void binArrivalAngles(const Vector3& substrateDirection, Grid& ZenithHistogram, Grid& AzimuthHistogram,
                             int AngleBinWidth, int row) {
    const AngleColumns columns = arrivalAngleColumns(substrateDirection, AngleBinWidth, ZenithHistogram.columns,
                                                           AzimuthHistogram.columns);
    if (columns.zenith >= 0) ZenithHistogram.at(row, columns.zenith) += 1;
    if (columns.azimuth >= 0) AzimuthHistogram.at(row, columns.azimuth) += 1;
}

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
    // Ascending planes: the tally below. Otherwise up[j] and down[j] are the
    // crossings of plane j themselves, counted as countPlaneCrossings does.
    bool ascending = true;
    double planesPerUnitZ = 0.0;  // (ProfilePlaneCount - 1) / the last plane position, 0 when it lies at 0
    std::vector<std::int64_t> up;    // toward larger z: +1 at the first plane crossed, -1 after the last
    std::vector<std::int64_t> down;  // toward smaller z, likewise
};

// A tally for these planes, with nothing counted yet.
CrossingTally makeCrossingTally(const std::vector<double>& PlanePositions, bool ascending = true);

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
// `delta` -1 takes the move back.
inline void tallyCrossings(CrossingTally& tally, double s, double e, const PlaneIndex& start, const PlaneIndex& end,
                           std::int64_t delta = 1) {
    if (s - e > 0) {
        tally.down[end.below] += delta;
        tally.down[start.below] -= delta;
    } else {
        tally.up[start.atOrBelow] += delta;
        tally.up[end.atOrBelow] -= delta;
    }
}

// One flight from height s to height e into either kind of tally. For
// ascending planes `start` holds where s lies and is moved on to e; a flight
// with an end that is not a number counts nothing and leaves `start` as it
// was. `delta` -1 takes the flight back.
[[gnu::always_inline]] inline void tallyFlight(CrossingTally& tally, const std::vector<double>& planes, double s, double e,
                        PlaneIndex& start, std::int64_t delta = 1) {
    if (tally.ascending) {
        if (std::isnan(s) || std::isnan(e)) return;
        const PlaneIndex end = locatePlanes(planes, tally.planesPerUnitZ, e);
        tallyCrossings(tally, s, e, start, end, delta);
        start = end;
        return;
    }
    const std::size_t n = std::min(planes.size(), tally.up.size());
    if (s - e > 0) {
        for (std::size_t j = 0; j < n; ++j) {
            if (e <= planes[j] && planes[j] < s) tally.down[j] += delta;
        }
    } else {
        for (std::size_t j = 0; j < n; ++j) {
            if (s < planes[j] && planes[j] <= e) tally.up[j] += delta;
        }
    }
}

// The profile along the tube, by section between sampling planes: section j
// is z_j <= z < z_(j+1), j = 0 .. ProfilePlaneCount - 2 (the last section
// also holds what lies at or beyond the last plane). Per section the path
// length flown in it (MFPsampling, the track-length estimate of the density),
// the flights that begin in it (MFPsectionCount), the wall collisions
// (TubeCollCounter, the impingement on the wall) and the gas collisions
// (CollisionCounter) in it. One molecule's share is held here until it ends,
// so that a molecule given up at a stop leaves nothing; it starts at z = 0,
// in section 0, and has touched the sections 0 .. `last`. Path pieces are
// rounded to multiples of 2^-20, so that their sums, below 2^33 radii per
// section, are exact in any order. Tallied only for ascending planes that
// span a length (`on`).
struct SectionProfile {
    bool on = false;
    std::vector<double> MFPsampling;
    std::vector<double> MFPsectionCount;
    std::vector<double> TubeCollCounter;
    std::vector<double> CollisionCounter;
    int section = 0;  // where the molecule is
    int last = 0;
};

SectionProfile makeSectionProfile(const std::vector<double>& PlanePositions, bool ascending);

// The section of a height that lies among the planes at `where`.
inline int sectionOf(const std::vector<double>& planes, const PlaneIndex& where) {
    const int j = where.atOrBelow - 1;
    const int lastSection = static_cast<int>(planes.size()) - 2;
    return j < 0 ? 0 : (j > lastSection ? lastSection : j);
}

// A length on the grid of 2^-20, to the nearest.
inline double profilePiece(double length) { return std::round(length * 0x1.0p20) * 0x1.0p-20; }

// The same for a piece of one flight, below 2^31 radii: adding and taking
// away 1.5 * 2^32, whose last bit is worth 2^-20, rounds to the grid.
inline double flightPiece(double length) {
    constexpr double Grid = 0x1.8p32;
    return (length + Grid) - Grid;
}

// The flight of length `flight` from where the molecule is to height e
// (located among the planes at `endPlanes`), with its start at height s: one
// flight begun in the molecule's section, its path shared among the sections
// it passes in proportion to the height it spans in each. The molecule is
// then in the section of e.
inline void profileFlight(SectionProfile& profile, const std::vector<double>& planes, double s, double e,
                          const PlaneIndex& endPlanes, double flight) {
    if (std::isnan(e) || std::isnan(flight)) return;
    const int start = profile.section;
    const int end = sectionOf(planes, endPlanes);
    profile.MFPsectionCount[start] += 1.0;
    profile.section = end;
    if (end > profile.last) profile.last = end;
    if (start == end) {
        profile.MFPsampling[start] += flightPiece(flight);
        return;
    }
    const int a = start < end ? start : end;
    const int b = start < end ? end : start;
    const double low = s < e ? s : e;
    const double high = s < e ? e : s;
    const double perHeight = flight / (high - low);
    profile.MFPsampling[a] += flightPiece((planes[a + 1] - low) * perHeight);
    for (int j = a + 1; j < b; ++j) profile.MFPsampling[j] += flightPiece((planes[j + 1] - planes[j]) * perHeight);
    profile.MFPsampling[b] += flightPiece((high - planes[b]) * perHeight);
}

// Adds the molecule's profile to the per-plane tallies `into`, or drops it
// when `into` is null, and empties it for the next molecule.
template <class Tallies>
void endSectionProfile(SectionProfile& profile, Tallies* into) {
    for (int j = 0; j <= profile.last; ++j) {
        if (into != nullptr) {
            into->MFPsampling[j] += profile.MFPsampling[j];
            into->MFPsectionCount[j] += profile.MFPsectionCount[j];
            into->TubeCollCounter[j] += profile.TubeCollCounter[j];
            into->CollisionCounter[j] += profile.CollisionCounter[j];
        }
        profile.MFPsampling[j] = 0.0;
        profile.MFPsectionCount[j] = 0.0;
        profile.TubeCollCounter[j] = 0.0;
        profile.CollisionCounter[j] = 0.0;
    }
    profile.section = 0;
    profile.last = 0;
}

// Adds the tallied crossings, times `sign` (+1 or -1), to TRflux and BSflux
// and empties the tally.
void addCrossings(CrossingTally& tally, std::vector<double>& TRflux, std::vector<double>& BSflux, int sign = 1);

// Adds `from` into `into` (tallies of the same planes) and empties `from`.
void mergeCrossings(CrossingTally& into, CrossingTally& from);

}  // namespace tubeflow
