#include "engine/loop/copies.h"

#include <algorithm>

#include "engine/loop/error_target.h"

namespace tubeflow {

bool copiesAreExact(const RunConfiguration& c) {
    // The exit face is straight where the sine of its angle is replaced by 0.
    return std::fabs(std::sin(toRadians(c.ExitAngle))) < 1e-15 && !c.HoleEnabled;
}

int copiesFor(const RunConfiguration& c) {
    if (c.ConfigurationCount <= 0 || !copiesAreExact(c)) return 1;
    return 256;
}

CopyCarrier makeCopyCarrier(const RunConfiguration& c, int K) {
    CopyCarrier carrier;
    carrier.K = K;
    for (int i = 0; i < K; ++i) {
        const double phi = 2 * (Pi * i) / K;
        carrier.turns.emplace_back(std::cos(phi), std::sin(phi));
    }
    makeSubstrateMaps(carrier.hits, c.MapCells, c.MapCells, c.ConfigurationCount);
    // Every copy of the molecule may land in a cell of its own.
    carrier.touched.reserve(static_cast<std::size_t>(K) * static_cast<std::size_t>(std::max(c.ConfigurationCount, 1)));
    return carrier;
}

void takeIntoCopyUnits(const RunConfiguration& c, RunTallies& t) {
    const std::int64_t unit = std::int64_t{1} << CopyUnitBits;
    for (int k = 0; k < c.ConfigurationCount && k < MaxConfigurations; ++k) {
        CountGrid& map = t.Maps[static_cast<std::size_t>(k)];
        CountGrid& squares = t.MapSquares[static_cast<std::size_t>(k)];
        for (std::size_t i = 0; i < map.cells.size(); ++i) {
            squares.cells[i] = map.cells[i] * unit * unit;
            map.cells[i] *= unit;
        }
        t.LIS2[static_cast<std::size_t>(k)] = t.LIS[static_cast<std::size_t>(k)];
        t.LOS2[static_cast<std::size_t>(k)] = t.LOS[static_cast<std::size_t>(k)];
        t.DB2[static_cast<std::size_t>(k)] = t.DB[static_cast<std::size_t>(k)];
        t.W2[static_cast<std::size_t>(k)] = windowCount(map, c) / static_cast<double>(unit);
    }
    for (CountGrid* histogram : {&t.ZenithHistogram, &t.AzimuthHistogram}) {
        for (std::int64_t& cell : histogram->cells) cell *= unit;
    }
    t.unitBits = CopyUnitBits;
}

}  // namespace tubeflow
