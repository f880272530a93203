#pragma once
// Which generator made each molecule of an earlier result set, told by its
// run log (Runs.txt) and its Molecules.txt, both checked against the counts
// of the set before a run continues it: a parallel run must never start
// again at a molecule the set already holds, nor skip the log's account.

#include <array>
#include <cstdint>
#include <string>

#include "engine/input/options.h"
#include "results/molecule_index.h"
#include "results/run_log.h"

namespace tubeflow {

struct SetOrigin {
    RunLog log;             // the earlier lines, kept and added to
    MoleculeIndex index;    // Molecules.txt as read
    // The parallel mode: the first molecule of this run.
    std::uint64_t firstMolecule = 0;
    // A note for the console, "" for none (a parallel run that follows runs
    // of the reference mode only, or the explicit start after the set).
    std::string note;
};

// The counts of the set as read back: MolNum = TR + TRH + BS + UT, and TR.
// `rounded`: some counts were written with six significant digits by an
// older version, so that MolNum is known only to that precision. Throws
// InputError naming the files and both numbers when the log, Molecules.txt
// and the counts disagree, or when a parallel run cannot tell where the set's
// molecules end (options.startAfterSet then starts after all of them).
// `summaryKey`: the key of the seeds that the set's Simulation_Summary.txt
// records, those of its last run (nullptr when it does not record them
// exactly); a set without a run log whose Molecules.txt names another key is
// refused.
SetOrigin checkSetOrigin(const std::string& Path, double MolNum, double TR, bool rounded, const Options& options,
                         const std::array<std::uint32_t, 2>* summaryKey = nullptr);

}  // namespace tubeflow
