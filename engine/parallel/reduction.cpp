#include "engine/parallel/reduction.h"

#include <stdexcept>
#include <vector>

#include "engine/parallel/ranks.h"

namespace tubeflow {

namespace {

// Every count of the tallies held in a double, in one fixed order.
template <typename Tallies, typename Visit>
void forEachDoubleCount(Tallies& t, Visit visit) {
    for (auto* count : {&t.TR, &t.TRH, &t.BS, &t.UT, &t.TC, &t.MC, &t.TR_LMC, &t.TR_LTC, &t.TR_DFT}) {
        visit(count, 1);
    }
    for (auto* perConfiguration : {&t.LIS, &t.LOS, &t.DB}) visit(perConfiguration->data(), perConfiguration->size());
    for (auto* perPlane : {&t.TRflux, &t.BSflux, &t.MFPsampling, &t.MFPsectionCount, &t.TubeCollCounter,
                           &t.CollisionCounter}) {
        visit(perPlane->data(), perPlane->size());
    }
}

// Every grid of the tallies whose cells are counted.
template <typename Tallies, typename Visit>
void forEachGrid(Tallies& t, int ConfigurationCount, Visit visit) {
    for (int k = 0; k < ConfigurationCount; ++k) visit(t.Maps[k]);
    visit(t.ZenithHistogram);
    visit(t.AzimuthHistogram);
}

}  // namespace

void sumTalliesToRankZero(RunTallies& t, int ConfigurationCount) {
    if (rankCount() == 1) return;
    // The doubles in one buffer, so that they take one call.
    std::vector<double> counts;
    forEachDoubleCount(t, [&](double* values, std::size_t n) { counts.insert(counts.end(), values, values + n); });
    sumToRankZero(counts.data(), counts.size());
    if (isRankZero()) {
        std::size_t at = 0;
        forEachDoubleCount(t, [&](double* values, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) values[i] = counts[at++];
        });
    }
    // 64-bit cells: no sum of a run's counts overflows them.
    forEachGrid(t, ConfigurationCount, [&](CountGrid& grid) { sumToRankZero(grid.cells.data(), grid.cells.size()); });
}

std::size_t reductionBytes(const RunTallies& t, int ConfigurationCount) {
    std::size_t bytes = 0;
    forEachDoubleCount(t, [&](const double*, std::size_t n) { bytes += n * sizeof(double); });
    forEachGrid(t, ConfigurationCount,
                [&](const CountGrid& grid) { bytes += grid.cells.size() * sizeof(std::int64_t); });
    return bytes;
}

}  // namespace tubeflow
