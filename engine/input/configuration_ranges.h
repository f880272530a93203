#pragma once
// The ranges of the values that the physics and the result files rely on.

#include "engine/input/make_run_configuration.h"
#include "engine/input/value_reader.h"

namespace tubeflow {

// Refuses through `r` (InputError) the first value of `c` out of its range,
// in file order: the tube and its exit, the hole, the gas, the uptake, the
// maps, the sampling planes and the angle bins.
void checkRanges(const ValueReader& r, const RunConfiguration& c);

}  // namespace tubeflow
