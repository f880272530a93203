#pragma once
// The molecule loop of each mode: the reference mode's four sequential
// streams in one process, the parallel mode's worker threads in one process
// or over MPI ranks.

#include <cstdint>

#include "engine/input/options.h"
#include "engine/loop/error_target.h"
#include "engine/loop/progress.h"
#include "engine/run/run_start.h"
#include "math/random.h"

namespace tubeflow {

// The molecule loop of the mode the options ask for; returns the number
// transmitted in this run and sets the index of the next molecule.
// `signalNumber`: the stop signal that ended the run (over ranks, that
// reached any rank), 0 when none did.
// The parallel mode writes `checkpoints` when given.
std::int32_t runTheMolecules(CheckedRun& run, ProgressState& progress, const Options& options,
                             const ErrorTarget* errorTarget, std::uint64_t& nextMolecule, int& signalNumber,
                             const Checkpoints* checkpoints = nullptr);

// At the end of a reference-mode run whose streams were drawn beyond a tenth
// of their period: one warning on standard error.
void warnOfStreamPeriods(const SequentialStreams& streams);

}  // namespace tubeflow
