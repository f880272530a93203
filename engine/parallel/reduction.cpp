#include "engine/parallel/reduction.h"

#include <type_traits>
#include <vector>

#include "engine/parallel/ranks.h"

namespace tubeflow {

namespace {

// The counts held in doubles in one buffer, so that they take one call; the
// 64-bit cells of each grid in a call of their own. Every rank's tallies are
// sized alike, so the calls match on every rank.
template <class SumCells, class SumCounts>
std::vector<double> sumParts(RunTallies& t, SumCells sumCells, SumCounts sumCounts) {
    std::vector<double> counts;
    forEachPart(
        [&](const TallyPart&, auto& part) {
            const auto cells = cellsOf(part);
            if constexpr (std::is_same_v<CellOf<decltype(part)>, double>) {
                counts.insert(counts.end(), cells.begin(), cells.end());
            } else if (cells.size > 0) {
                sumCells(cells.data, cells.size);  // no sum of a run's counts overflows them
            }
        },
        t);
    sumCounts(counts);
    return counts;
}

// On rank 0: the summed counts back into their parts.
void takeCounts(RunTallies& t, const std::vector<double>& counts) {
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

}  // namespace

void sumTalliesToRankZero(RunTallies& t) {
    if (rankCount() == 1) return;
    const std::vector<double> counts = sumParts(
        t, [](std::int64_t* cells, std::size_t n) { sumToRankZero(cells, n); },
        [](std::vector<double>& counts) { sumToRankZero(counts.data(), counts.size()); });
    takeCounts(t, counts);
}

TallySum::TallySum(RunTallies& tallies) : tallies_(tallies) {
    if (rankCount() == 1) {
        finished_ = true;
        return;
    }
    // The counts' buffer is this sum's own: it stays in place until done.
    sumParts(
        tallies_, [](std::int64_t* cells, std::size_t n) { beginSumToRankZero(cells, n); },
        [&](std::vector<double>& counts) {
            counts_ = std::move(counts);
            beginSumToRankZero(counts_.data(), counts_.size());
        });
}

bool TallySum::finished() {
    if (finished_) return true;
    if (!sumsToRankZeroDone()) return false;
    takeCounts(tallies_, counts_);
    finished_ = true;
    return true;
}

}  // namespace tubeflow
