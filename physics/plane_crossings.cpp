/*
 * Decides whether the planes can be located by one multiply, sizes the tally to suit, and turns
 * its cells into per-plane fluxes. The choice made in makeCrossingTally fixes what the cells mean,
 * so addCrossings must read them by the same flag.
 */
#include "physics/plane_crossings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tubeflow {

bool evenlyAscending(const std::vector<double>& PlanePositions) {
    const std::size_t m = PlanePositions.size();
    // Fewer than two planes, or a last plane at or below 0, would leave no usable spacing to
    // divide by.
    if (m < 2 || !(PlanePositions.back() > 0.0)) return false;
    const double planesPerUnitZ = (static_cast<double>(m) - 1) / PlanePositions.back();
    for (std::size_t j = 0; j < m; ++j) {
        if (j > 0 && !(PlanePositions[j - 1] < PlanePositions[j])) return false;
        // Written negated so that a NaN position fails too. With planes 0, 1.3, 2 the middle one
        // maps to 1.3, 0.3 from its index, and the set is refused.
        if (!(std::fabs(PlanePositions[j] * planesPerUnitZ - static_cast<double>(j)) <= 0.25)) return false;
    }
    return true;
}

CrossingTally makeCrossingTally(const std::vector<double>& PlanePositions) {
    CrossingTally tally;
    tally.ascending = evenlyAscending(PlanePositions);
    if (tally.ascending) {
        tally.planesPerUnitZ = (static_cast<double>(PlanePositions.size()) - 1) / PlanePositions.back();
        tally.padded = PlanePositions;
        tally.padded.resize(PlanePositions.size() + 2, std::numeric_limits<double>::quiet_NaN());
    }
    // The extra entry takes the end of a run that reaches the last plane, one past it.
    tally.rowLength = PlanePositions.size() + (tally.ascending ? 1 : 0);
    tally.cells.assign(4 * tally.rowLength, 0);
    return tally;
}

void addCrossings(CrossingTally& tally, std::vector<double>& TRflux, std::vector<double>& BSflux, int sign) {
    std::int64_t up = 0;
    std::int64_t down = 0;
    for (std::size_t j = 0; j < TRflux.size() && j < BSflux.size() && j < tally.rowLength; ++j) {
        if (tally.ascending) {
            if (j + 1 >= tally.rowLength) break;
            const int i = static_cast<int>(j);
            // A running sum: over planes 0, 1, 2, 3 a flight from 0.5 to 2.5 puts +1 in entry 1 of
            // kind 0 and in entry 3 of kind 2, so up is 0, 1, 1, 0.
            up += tally.cell(i, 0) - tally.cell(i, 2);
            down += tally.cell(i, 1) - tally.cell(i, 3);
        } else {
            up = tally.cell(static_cast<int>(j), 0);
            down = tally.cell(static_cast<int>(j), 1);
        }
        // Whole counts below 2^53: the sum is the one that adding 1.0 per
        // crossing gives.
        TRflux[j] += static_cast<double>(sign * up);
        BSflux[j] += static_cast<double>(sign * down);
    }
    clearCrossings(tally);
}

void mergeCrossings(CrossingTally& into, CrossingTally& from) {
    for (std::size_t i = 0; i < into.cells.size() && i < from.cells.size(); ++i) into.cells[i] += from.cells[i];
    clearCrossings(from);
}

void clearCrossings(CrossingTally& tally) { std::fill(tally.cells.begin(), tally.cells.end(), 0); }

}  // namespace tubeflow
