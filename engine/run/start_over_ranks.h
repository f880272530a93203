#pragma once
// A run over several MPI ranks: rank 0 checks it and hands it to the others,
// which run their share of the molecules and write nothing.

#include "engine/input/options.h"
#include "engine/run/run_start.h"

namespace tubeflow {

// The start of a run over several ranks: rank 0 checks the run as one
// process does and hands the parameters and the first molecule index to the
// others, which make their configuration, zero tallies and workers from
// them. Every rank returns the same status: 0 when the run goes on,
// otherwise the status every rank exits with (rank 0 or the failing rank
// said why; nothing was written).
int startOverRanks(CheckedRun& run, const Options& options);

// A rank other than 0: runs its share of the molecules, adds its tallies to
// rank 0's and ends; it writes nothing. Returns the exit status.
int runOnOtherRank(CheckedRun& run, const Options& options);

}  // namespace tubeflow
