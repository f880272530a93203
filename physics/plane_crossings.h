#pragma once
// The crossings of the sampling planes along the tube, toward larger z
// (TRflux) and toward smaller z (BSflux).
//
// A flight from height s to height e crosses plane z_j toward larger z
// (TRflux) when s < z_j <= e and toward smaller z (BSflux) when
// e <= z_j < s: the plane a flight ends on counts, the one it starts from
// does not.
//
// The crossings of evenly spaced ascending sampling planes (PlanePositions
// z_i = i (TubeLength + tan(alpha)) / (ProfilePlaneCount - 1) for a positive
// numerator), tallied at a cost that does not grow with the number of planes:
// each flight adds +1 where its run of crossed planes begins and -1 where it
// ends, and addCrossings sums them into TRflux and BSflux. Where a height
// lies among the planes is found from one multiply, floor(z / spacing), and
// corrected against the plane positions themselves without a branch. Other
// planes (descending, or all at one height) are counted plane by plane. The
// counts are the same either way.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tubeflow {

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


// Adds the tallied crossings, times `sign` (+1 or -1), to TRflux and BSflux
// and empties the tally.
void addCrossings(CrossingTally& tally, std::vector<double>& TRflux, std::vector<double>& BSflux, int sign = 1);

// Adds `from` into `into` (tallies of the same planes) and empties `from`.
void mergeCrossings(CrossingTally& into, CrossingTally& from);

// Empties the tally.
void clearCrossings(CrossingTally& tally);

}  // namespace tubeflow
