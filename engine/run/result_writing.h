#pragma once
// The result files written at the end of a run, from its configuration and
// its tallies, and the whole set of a run published at once: at its end and
// at each of its checkpoints.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/input/parameters.h"
#include "engine/run/run_start.h"
#include "results/tallies.h"

namespace tubeflow {

// Whether each value of the summary is an integer parameter, written exactly.
std::vector<bool> integerValues(const RunConfiguration& c);

// What writing a whole set gave.
struct SetWritten {
    bool complete = false;   // every file was written and the set published
    bool published = false;  // the set on disk is the new one
    bool keptEarlier = false;  // not one file was replaced: the set on disk is the one before
};

// The whole result set of `run` with the counts `tallies` (those read back
// included) after `elapsed` seconds, the molecules of the parallel mode up
// to `nextMolecule`: the summary (its text made at the start of the run),
// every result file, Molecules.txt, the run log with this run's line (the
// run started at `startTime`), published together, the marker last. On the
// thread that calls it; a set open there is published here.
SetWritten writeResultSet(const CheckedRun& run, const std::string& summaryText, const RunTallies& tallies,
                          double elapsed, std::uint64_t nextMolecule, std::time_t startTime);

}  // namespace tubeflow
