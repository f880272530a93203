#pragma once
// The end of a run over MPI: the tallies of every rank summed into rank 0's,
// which then holds the counts of the whole run (and of the earlier run it
// continues, which rank 0 alone read back). Whole counts held in doubles add
// exactly in any order below 2^53, and the grid cells are added in 64 bits,
// so the sums are those of one process that ran every molecule.

#include "engine/loop/run_tallies.h"

namespace tubeflow {

// A collective call. The other ranks' tallies are left as they were.
// PlanePositions are positions, not counts, and are not summed.
void sumTalliesToRankZero(RunTallies& tallies, int ConfigurationCount);

// The bytes one rank sends in that reduction.
std::size_t reductionBytes(const RunTallies& tallies, int ConfigurationCount);

}  // namespace tubeflow
