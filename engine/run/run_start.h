#pragma once
// The start of a run: everything it is given, checked before anything is
// written.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/input/options.h"
#include "engine/input/parameters.h"
#include "engine/loop/error_target.h"
#include "results/tallies.h"
#include "engine/parallel/parallel_run.h"
#include "engine/run/continuation.h"
#include "engine/run/directory_lock.h"
#include "engine/run/set_origin.h"
#include "math/random.h"

namespace tubeflow {

// The earlier set in the output directory, which the run continues.
struct EarlierSet {
    bool present = false;                    // the output directory holds an earlier run
    SeedMatch seeds = SeedMatch::Different;  // ... started from the same seeds as this one
    // Its run log and Molecules.txt, checked against its counts.
    SetOrigin origin;
    double MolNum = 0;  // MolNum and TR of the earlier set, as read back
    double TR = 0;
};

// With --total: the transmitted molecules the set held before this run,
// and whether it already holds the total (the run then writes nothing).
struct TotalAsked {
    double heldBefore = 0.0;
    bool reached = false;
};

// What the run is given, checked before anything is written.
struct CheckedRun {
    ParameterSet parameters;
    RunConfiguration configuration;
    CriterionRegion region;  // of the target error
    // Rotated copies per transmitted molecule (--copies, or a set made with
    // them), whether they walk, and what the earlier set holds: the units of
    // every count of the run, decided here and passed down.
    Weighting weighting;
    RunTallies tallies;
    EarlierSet earlier;
    TotalAsked total;
    // The parallel mode: its workers, and the index of its first molecule
    // (from the earlier run's Molecules.txt, 0 without one).
    std::unique_ptr<ParallelWorkers> workers;
    std::uint64_t firstMolecule = 0;
    // The reference mode: its four streams, at Seed0 to Seed3 when the run starts.
    SequentialStreams streams;
    // The lock of the result set: exclusive for a run, shared for --check.
    DirectoryLock lock;
};

// The status with which startOverRanks tells every rank that the set
// already holds --total: the run ends at once with status 0.
constexpr int NothingToRun = -1;

// The line that says the set already holds --total N transmitted molecules.
std::string totalReachedLine(const CheckedRun& run, const Options& options);

// Checks the parameters, the output directory (whose result set it locks,
// completing first a publish that a killed run left) and an earlier run to
// continue, and makes the tallies (and, in the parallel mode, the workers).
// Throws InputError. The findings that do not stop the run are added to
// `warnings`.
CheckedRun checkRun(const ParameterSet& parameters, std::vector<std::string>& warnings, const Options& options);

// tubeflow --check-set: the result set in parameters.Path read back as a
// run that continues it reads it, with the configuration `c` of the
// parameters it records: its files of copies together, every file field by
// field, of one run, each second moment within its count. Throws InputError;
// returns the tallies read.
RunTallies readBackResultSet(const ParameterSet& parameters, const RunConfiguration& c);

}  // namespace tubeflow
