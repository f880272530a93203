#pragma once
// The end of a run over MPI: the tallies of every rank summed into rank 0's,
// which then holds the counts of the whole run (and of the earlier run it
// continues, which rank 0 alone read back). Whole counts held in doubles add
// exactly in any order below 2^53, and the grid cells are added in 64 bits,
// so the sums are those of one process that ran every molecule.

#include <vector>

#include "results/tallies.h"

namespace tubeflow {

// A collective call, over every part of the tallies. The other ranks'
// tallies are left as they were.
void sumTalliesToRankZero(RunTallies& tallies);

// The same sum begun now (a collective call) and done later, while the rank
// goes on: the tallies must stay as they are until finished() says true
// (it does not wait); rank 0's then hold the sums.
class TallySum {
public:
    explicit TallySum(RunTallies& tallies);
    bool finished();

private:
    RunTallies& tallies_;
    std::vector<double> counts_;
    bool finished_ = false;
};

}  // namespace tubeflow
