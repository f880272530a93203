#include "engine/parallel/reduction.h"

#include <type_traits>
#include <vector>

#include "engine/parallel/ranks.h"

namespace tubeflow {

void sumTalliesToRankZero(RunTallies& t) {
    if (rankCount() == 1) return;
    // The counts held in doubles in one buffer, so that they take one call;
    // the 64-bit cells of each grid in a call of their own. Every rank's
    // tallies are sized alike, so the calls match on every rank.
    std::vector<double> counts;
    forEachPart(
        [&](const TallyPart&, auto& part) {
            const auto cells = cellsOf(part);
            if constexpr (std::is_same_v<CellOf<decltype(part)>, double>) {
                counts.insert(counts.end(), cells.begin(), cells.end());
            } else if (cells.size > 0) {
                sumToRankZero(cells.data, cells.size);  // no sum of a run's counts overflows them
            }
        },
        t);
    sumToRankZero(counts.data(), counts.size());
    if (!isRankZero()) return;
    std::size_t at = 0;
    forEachPart(
        [&](const TallyPart&, auto& part) {
            if constexpr (std::is_same_v<CellOf<decltype(part)>, double>) {
                for (double& count : cellsOf(part)) count = counts[at++];
            }
        },
        t);
}

std::size_t reductionBytes(const RunTallies& t) {
    std::size_t bytes = 0;
    forEachPart([&](const TallyPart&, const auto& part) { bytes += cellsOf(part).size * sizeof(CellOf<decltype(part)>); },
                t);
    return bytes;
}

}  // namespace tubeflow
