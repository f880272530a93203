#pragma once
// Stopping a run at a target error (tubeflow --target-error): the run ends at
// the first check point at which the relative standard error of the
// transmission coefficient and that of the flux over the angular window of
// every placement are all at most the target. TargetTransmitted stays the
// upper bound.
//
// Check points come at fixed numbers of molecules transmitted in this run
// (every checkInterval of them, and one before the first molecule, where a
// continued run's read-back counts may already meet the target), so a run is
// as reproducible as one without the option; in the parallel mode they are
// fixed positions in the molecule order, whatever the thread count.

#include <cstdint>
#include <ostream>

#include "engine/input/parameters.h"
#include "results/tallies.h"
#include "physics/substrate.h"

namespace tubeflow {

// What --target-error asks for, fixed before the first molecule.
struct ErrorTarget {
    double relativeError = 0.0;     // the target, a fraction (0.01 for 1 %)
    std::int64_t checkInterval = 1;  // transmitted molecules of this run between check points
};

// Check points every 1 % of TargetTransmitted, and at least every 1000
// transmitted molecules.
ErrorTarget makeErrorTarget(double relativeError, std::int32_t TargetTransmitted);

// The counts the criteria are computed from, at one position of the run.
struct ErrorCounts {
    double TR = 0.0;
    double MolNum = 0.0;     // UT + BS + TR + TRH
    ConfigurationCounts windows{};  // molecules counted in the angular window of each placement
    int ConfigurationCount = 0;
};

// The counts of the tallies as they stand: those a continued run read back,
// or those of a whole run. The window counts are summed from the maps.
ErrorCounts errorCountsOf(const RunConfiguration& configuration, const RunTallies& tallies);

// The sum of the cells of one map in its angular window: the cells within
// AngularWindowSize / 2 of the window centre that lie on the map (in the
// map's units).
double windowCount(const CountGrid& map, const RunConfiguration& configuration);

// Adds the window arrivals of one transmitted molecule: bit k of
// `windowPlacements` set when it landed in the angular window of placement k.
inline void addWindowArrivals(ErrorCounts& counts, std::uint32_t windowPlacements) {
    for (; windowPlacements != 0; windowPlacements &= windowPlacements - 1) {
        counts.windows[static_cast<std::size_t>(__builtin_ctz(windowPlacements))] += 1.0;
    }
}

// The relative standard errors of a position of the run (infinite where
// nothing was counted).
struct RunErrors {
    double transmission = 0.0;  // ste / p of TR out of MolNum, as Statistics_Tube.txt computes it
    double worstWindow = 0.0;   // the largest 1 / sqrt(window count) over the placements, 0 without placements
    int worstPlacement = -1;    // its placement, counted from 0; -1 without placements
};

RunErrors relativeErrors(const ErrorCounts& counts);

inline bool meetsErrorTarget(const RunErrors& errors, double relativeError) {
    return errors.transmission <= relativeError && errors.worstWindow <= relativeError;
}

inline bool meetsErrorTarget(const ErrorCounts& counts, double relativeError) {
    return meetsErrorTarget(relativeErrors(counts), relativeError);
}

// The console line that says what ended a run with a target error and the
// errors reached.
void reportErrorTarget(std::ostream& console, const ErrorTarget& target, const ErrorCounts& counts,
                       std::int64_t transmitted, std::int32_t TargetTransmitted, bool interrupted);

}  // namespace tubeflow
