#pragma once
// Sampling grids: substrate maps, angular histograms and the crossings of the
// sampling planes along the tube.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The crossings of evenly spaced ascending sampling planes (PlanePositions
// z_i = i (TubeLength + tan(alpha)) / (ProfilePlaneCount - 1) for a positive
// numerator), tallied at a cost that does not grow with the number of planes:
// each flight adds +1 where its run of crossed planes begins and -1 where it
// ends, and addCrossings sums them into TRflux and BSflux. Where a height
// lies among the planes is found from one multiply, floor(z / spacing), and
// corrected against the plane positions themselves without a branch. Other
// planes (descending, or all at one height) are counted plane by plane. The
// counts are those of countPlaneCrossings either way.

// Where a height lies among the planes.
struct PlaneIndex {
    int below = 0;      // planes with z_j < z
    int atOrBelow = 0;  // planes with z_j <= z
};

// The counts are held in cells of their own for the starts and the ends of
// runs of crossed planes, so that a flight that crosses none (and so starts
// and ends its run at one plane) writes two cells and not one twice: each
// cell is then read, added to and written once per flight, and the flights'
// counts do not wait for each other through one cell.
struct CrossingTally {
    // Evenly spaced ascending planes: the tally above. Otherwise rows 0 and
    // 1 hold the crossings of plane j themselves.
    bool ascending = true;
    double planesPerUnitZ = 0.0;  // (ProfilePlaneCount - 1) / the last plane position
    std::vector<double> padded;   // the planes and two NaNs, which no height lies above or at
    std::size_t rowLength = 0;  // entries j of each kind of count
    // Four counts per entry j, side by side: kind 0 toward larger z, +1 at
    // the first plane of a run; kind 1 toward smaller z, likewise; kinds 2
    // and 3 the same, +1 one past the last plane.
    std::vector<std::int64_t> cells;
    std::int64_t& cell(int j, int kind) { return cells[4 * static_cast<std::size_t>(j) + kind]; }
};

// True for planes that rise from the first to the last in steps equal to
// within a small fraction of a step, so that z / spacing lies within one
// plane of the truth: the planes the tally locates from one multiply.
bool evenlyAscending(const std::vector<double>& PlanePositions);

// A tally for these planes, with nothing counted yet: the located tally for
// evenly ascending planes, the plane-by-plane count otherwise.
CrossingTally makeCrossingTally(const std::vector<double>& PlanePositions);

// What locating a height takes of a located tally, as plain values, so that
// a loop over many flights (countRecord) reads them once and not per flight.
struct PlaneLocator {
    const double* padded;   // the planes and the two NaNs
    double lastIndex;       // m, the index of the last plane
    double planesPerUnitZ;
};

inline PlaneLocator planeLocator(const CrossingTally& tally) {
    return {tally.padded.data(), static_cast<double>(tally.padded.size() - 2), tally.planesPerUnitZ};
}

// k = floor(z / spacing), clamped to 0 .. m, lies within a hair of a plane
// of the truth, so planes k - 1 and below lie below z and planes k + 2 and
// above above it: the two comparisons with planes k and k + 1 (or the
// padding, which compares false) settle the count. z must not be a NaN.
[[gnu::always_inline]] inline PlaneIndex locatePlanes(const PlaneLocator& locator, double z) {
    const int k = static_cast<int>(std::min(std::max(z * locator.planesPerUnitZ, 0.0), locator.lastIndex));
    const double zk = locator.padded[k];
    const double zk1 = locator.padded[k + 1];
    return {k + int(zk < z) + int(zk1 < z), k + int(zk <= z) + int(zk1 <= z)};
}

[[gnu::always_inline]] inline PlaneIndex locatePlanes(const CrossingTally& tally, double z) {
    return locatePlanes(planeLocator(tally), z);
}

// The move from height s (located at `start`) to height e (at `end`):
// toward smaller z it crosses the planes with e <= z_j < s, otherwise those
// with s < z_j <= e. Either way one run of planes begins and one ends, so
// the direction only selects the row and its two ends, by arithmetic: a
// flight goes up or down at random, and a branch on it would be mispredicted
// every other flight. The flight counts `weight` times (a power of two with
// walking copies, engine/loop/copies.h; 1 otherwise). `cells` are the
// tally's (CrossingTally::cells).
[[gnu::always_inline]] inline void tallyCrossings(std::int64_t* cells, double s, double e, const PlaneIndex& start,
                                                  const PlaneIndex& end, std::int64_t weight = 1) {
    const int down = int(s - e > 0);
    cells[4 * static_cast<std::size_t>(start.atOrBelow + down * (end.below - start.atOrBelow)) + down] += weight;
    cells[4 * static_cast<std::size_t>(end.atOrBelow + down * (start.below - end.atOrBelow)) + 2 + down] += weight;
}

[[gnu::always_inline]] inline void tallyCrossings(CrossingTally& tally, double s, double e, const PlaneIndex& start,
                                                  const PlaneIndex& end, std::int64_t weight = 1) {
    tallyCrossings(tally.cells.data(), s, e, start, end, weight);
}

// One flight from height s to height e into either kind of tally, `weight`
// times. For evenly ascending planes `start` holds where s lies and is moved
// on to e; a flight with an end that is not a number counts nothing and
// leaves `start` as it was.
[[gnu::always_inline]] inline void tallyFlight(CrossingTally& tally, const std::vector<double>& planes, double s,
                                               double e, PlaneIndex& start, std::int64_t weight = 1) {
    if (tally.ascending) {
        if (std::isnan(s) || std::isnan(e)) return;
        const PlaneIndex end = locatePlanes(tally, e);
        tallyCrossings(tally, s, e, start, end, weight);
        start = end;
        return;
    }
    const std::size_t n = std::min(planes.size(), tally.rowLength);
    if (s - e > 0) {
        for (std::size_t j = 0; j < n; ++j) {
            if (e <= planes[j] && planes[j] < s) tally.cell(static_cast<int>(j), 1) += weight;
        }
    } else {
        for (std::size_t j = 0; j < n; ++j) {
            if (s < planes[j] && planes[j] <= e) tally.cell(static_cast<int>(j), 0) += weight;
        }
    }
}

// The profile along the tube, by section between sampling planes: section j
// is z_j <= z < z_(j+1), j = 0 .. ProfilePlaneCount - 2 (the last section
// also holds what lies at or beyond the last plane). Per section the path
// length flown in it (MFPsampling, the track-length estimate of the density),
// the flights that begin in it (MFPsectionCount), the wall collisions
// (TubeCollCounter, the impingement on the wall) and the gas collisions
// (CollisionCounter) in it. A molecule starts at z = 0, in section 0. Path
// pieces are rounded to multiples of 2^-20, so that their sums, below 2^33
// radii per section, are exact in any order. Tallied only for ascending
// planes that span a length (`on`).
//
// The profile's own cells, side by side per section as the crossings'
// (CrossingTally): the path in four, the first piece of each flight, its last
// piece, and, where every section has the same height (equalSections), the
// piece of each section a flight passes whole as a run (+ at the first
// section of the run, and + in a cell of its own one past the last, which
// the sum takes away), so that a flight costs the same however many it
// passes; otherwise those pieces go into the first piece's cells one by one.
// The counts in four: the flights ended at no collision, at the wall and in
// the gas, and one that makes the flights begun of the three: every flight
// begins where the one before it ended, so that the flights begun in a
// section are those ended in it, plus the chain's first flight where the
// chain starts, less its last flight where it ends (less a flight with an end
// that is not a number, which begins nowhere). The first cell takes those
// three corrections, so that a flight writes one count and not two.
// addSectionProfile adds them into the tallies.
struct SectionProfile {
    bool on = false;
    std::size_t planeCount = 0;
    bool equalSections = false;
    double sectionHeight = 0.0;  // of every section, when equalSections
    std::vector<int> sectionAt;  // the section of a height with atOrBelow = i planes at or below it
    std::vector<double> pieces;
    std::vector<std::int64_t> counts;
    double& piece(int j, int kind) { return pieces[4 * static_cast<std::size_t>(j) + kind]; }
    std::int64_t& count(int j, int kind) { return counts[4 * static_cast<std::size_t>(j) + kind]; }
};

SectionProfile makeSectionProfile(const std::vector<double>& PlanePositions, bool ascending);

// Empties the profile's cells.
void clearSectionProfile(SectionProfile& profile);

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

// What ended a flight, for the profile's collision counts.
enum class FlightEnd : std::uint8_t { Other, WallCollision, GasCollision };

// s < e ? s : e, s < e ? e : s, and flag ? x : y, without a branch.
#if defined(__SSE2__)
inline double lowerOf(double s, double e) { return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(s), _mm_set_sd(e))); }
inline double higherOf(double s, double e) { return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(e), _mm_set_sd(s))); }
inline double choose(bool flag, double x, double y) {
    const __m128d mask = _mm_castsi128_pd(_mm_cvtsi64_si128(-static_cast<long long>(flag)));
    return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(x)), _mm_andnot_pd(mask, _mm_set_sd(y))));
}
#else
inline double lowerOf(double s, double e) { return s < e ? s : e; }
inline double higherOf(double s, double e) { return s < e ? e : s; }
inline double choose(bool flag, double x, double y) { return flag ? x : y; }
#endif

// What a flight of the profile writes and reads, as plain values, so that a
// loop over many flights (countRecord) reads them once and not per flight.
struct ProfileCells {
    const double* planes;  // PlanePositions
    const int* sectionAt;
    double* pieces;
    std::int64_t* counts;
    double sectionHeight;
};

inline ProfileCells profileCells(SectionProfile& profile, const std::vector<double>& planes) {
    return {planes.data(), profile.sectionAt.data(), profile.pieces.data(), profile.counts.data(),
            profile.sectionHeight};
}

// The flight of length `flight` from the molecule's `section` to height e
// (located among the planes at `endPlanes`), with its start at height s: one
// flight begun in the molecule's section, its path shared among the sections
// it passes in proportion to the height it spans in each, and the collision
// that ended it counted in the section of e, where the molecule then is.
// Whether a flight stays in its section is random: its first and last piece
// are selected without a branch (a flight within one section puts all of it
// into the first and 0.0, which changes no sum, into the last), and only the
// sections passed through whole take a loop. EqualSections: the profile's
// equalSections, chosen once for a loop over flights.
//
// With walking copies the flight counts `weight` of the `units` (K) that
// make a molecule: each piece is put on the grid as the molecule's share,
// weight / units of it, and counted in units, so that the run's sums, 1/K of
// these, stay on the grid.
//
// The flight begun is left to the caller, once for a chain of flights
// (startChain and endChain, SectionProfile): only a flight that begins
// nowhere is taken away here.
template <bool EqualSections>
[[gnu::always_inline]] inline void profileFlight(const ProfileCells& p, int& section, double s, double e,
                                                 const PlaneIndex& endPlanes, double flight, FlightEnd ended,
                                                 std::int64_t weight = 1, double units = 1.0) {
    const double share = static_cast<double>(weight) / units;
    const auto piece = [share, units](double length) { return flightPiece(length * share) * units; };
    const auto pieceAt = [&p](int j, int kind) -> double& { return p.pieces[4 * static_cast<std::size_t>(j) + kind]; };
    const auto countAt = [&p](int j, int kind) -> std::int64_t& {
        return p.counts[4 * static_cast<std::size_t>(j) + kind];
    };
    if (!std::isnan(e) && !std::isnan(flight)) {
        const int start = section;
        const int end = p.sectionAt[endPlanes.atOrBelow];
        section = end;
        // Which section and which height comes first is random: each pair
        // is ordered, and each piece selected, without a branch.
        const bool within = start == end;
        const int downward = int(end < start);
        const int a = start + downward * (end - start);
        const int b = end + downward * (start - end);
        const double low = lowerOf(s, e);
        const double high = higherOf(s, e);
        const double perHeight = flight / (high - low);  // not used within one section
        pieceAt(a, 0) += piece(choose(within, flight, (p.planes[a + 1] - low) * perHeight));
        pieceAt(b, 1) += piece(choose(within, 0.0, (high - p.planes[b]) * perHeight));
        if constexpr (EqualSections) {
            // The run a + 1 .. b - 1, empty unless the flight passes a section whole.
            const double whole = choose(b - a >= 2, piece(p.sectionHeight * perHeight), 0.0);
            pieceAt(a + 1, 2) += whole;
            pieceAt(b, 3) += whole;
        } else {
            for (int j = a + 1; j < b; ++j) pieceAt(j, 0) += piece((p.planes[j + 1] - p.planes[j]) * perHeight);
        }
    } else {
        countAt(section, 0) -= weight;  // ended, but begun nowhere
    }
    countAt(section, 1 + static_cast<int>(ended)) += weight;
}

// The flights begun of a chain of flights of profileFlight (above) that
// starts and ends in these sections, `weight` times.
inline void startChain(const ProfileCells& p, int section, std::int64_t weight = 1) {
    p.counts[4 * static_cast<std::size_t>(section)] += weight;
}

inline void endChain(const ProfileCells& p, int section, std::int64_t weight = 1) {
    p.counts[4 * static_cast<std::size_t>(section)] -= weight;
}

[[gnu::always_inline]] inline void profileFlight(SectionProfile& profile, int& section,
                                                 const std::vector<double>& planes, double s, double e,
                                                 const PlaneIndex& endPlanes, double flight, FlightEnd ended,
                                                 std::int64_t weight = 1, double units = 1.0) {
    const ProfileCells cells = profileCells(profile, planes);
    startChain(cells, section, weight);
    if (profile.equalSections) {
        profileFlight<true>(cells, section, s, e, endPlanes, flight, ended, weight, units);
    } else {
        profileFlight<false>(cells, section, s, e, endPlanes, flight, ended, weight, units);
    }
    endChain(cells, section, weight);
}

// Adds the profile's cells into the tallies' MFPsampling, MFPsectionCount,
// TubeCollCounter and CollisionCounter, or drops them when `into` is null,
// and empties them. Path pieces on the grid of 2^-20 and whole counts below
// 2^53: the sums are those of adding each flight's share in turn.
template <class Tallies>
void addSectionProfile(SectionProfile& profile, Tallies* into) {
    if (!profile.on) return;
    if (into != nullptr) {
        double passed = 0.0;  // the pieces of the runs of sections passed whole that cover section j
        for (std::size_t j = 0; j < profile.planeCount && j < into->MFPsampling.size(); ++j) {
            const int i = static_cast<int>(j);
            passed += profile.piece(i, 2) - profile.piece(i, 3);
            into->MFPsampling[j] += profile.piece(i, 0) + profile.piece(i, 1) + passed;
            into->MFPsectionCount[j] += static_cast<double>(profile.count(i, 0) + profile.count(i, 1) +
                                                            profile.count(i, 2) + profile.count(i, 3));
            into->TubeCollCounter[j] += static_cast<double>(profile.count(i, 2));
            into->CollisionCounter[j] += static_cast<double>(profile.count(i, 3));
        }
    }
    clearSectionProfile(profile);
}

// Adds `from` into `into` (profiles of the same planes) and empties `from`.
void mergeSectionProfile(SectionProfile& into, SectionProfile& from);

// Adds the tallied crossings, times `sign` (+1 or -1), to TRflux and BSflux
// and empties the tally.
void addCrossings(CrossingTally& tally, std::vector<double>& TRflux, std::vector<double>& BSflux, int sign = 1);

// Adds `from` into `into` (tallies of the same planes) and empties `from`.
void mergeCrossings(CrossingTally& into, CrossingTally& from);

// Empties the tally.
void clearCrossings(CrossingTally& tally);

}  // namespace tubeflow
