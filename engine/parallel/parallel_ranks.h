#pragma once
// The parallel mode over several MPI ranks. Each rank's workers run blocks of
// the molecule indices that rank 0 hands to the rank on request
// (engine/parallel/shared_indices.h), each into tallies of its own, exactly as in one
// process; rank 0 finds the end of the run from every rank's block records,
// every rank drops the blocks it kept apart past that end, and the tallies
// of every rank are summed into rank 0's. So rank 0 ends with the counts of
// one process that ran the same prefix of molecule indices, whatever the
// numbers of ranks and threads.

#include <cstdint>
#include <vector>

#include "engine/parallel/parallel_run.h"

namespace tubeflow {

// A collective call, made by the main thread of every rank. `progress` is
// used on rank 0 only. On rank 0 the tallies then hold the sums of every
// rank (and of the earlier run it read back); the outcome is the same on
// every rank, with the stop signal that reached any of them. With an error
// target (looked at on rank 0) the run ends at the first check point that
// meets it.
struct RanksOutcome {
    ParallelOutcome outcome;
    int signalNumber = 0;
    std::vector<std::uint64_t> moleculesByRank;  // on rank 0: the molecules of the run each rank ran
};
// With `checkpoints` (looked at on rank 0), rank 0 writes them; every rank
// takes part in them.
RanksOutcome runMoleculesOverRanks(ParallelWorkers& workers, RunTallies& tallies, ProgressState& progress,
                                   const StopRequest* stop, std::uint64_t firstMolecule,
                                   std::uint64_t blockSize = DefaultBlockSize,
                                   const ErrorTarget* errorTarget = nullptr,
                                   const Checkpoints* checkpoints = nullptr);

}  // namespace tubeflow
