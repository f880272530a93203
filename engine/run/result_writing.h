#pragma once
// The result files written at the end of a run, from its configuration and
// its tallies.

#include <vector>

#include "engine/input/parameters.h"
#include "results/tallies.h"

namespace tubeflow {

// The result writers, in their order; false when any file was not written.
// `exactCounts`: the parallel mode writes the counts of Statistics_Tube.txt
// in full; the reference mode keeps their six significant digits.
bool writeResults(const ParameterSet& parameters, const RunConfiguration& c, const RunTallies& t, double elapsed,
                  bool exactCounts);

// Whether each value of the summary is an integer parameter, written exactly.
std::vector<bool> integerValues(const RunConfiguration& c);

}  // namespace tubeflow
