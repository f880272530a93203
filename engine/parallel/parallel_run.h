#pragma once
// The parallel mode's molecule loop.
//
// Molecule m (a 64-bit index over the whole history of the output directory)
// draws from streams of its own (MoleculeStreams), so a molecule gives the
// same counts whichever worker runs it. The run is exactly the molecules
// m0 .. m1: m0 the first index of this run, m1 the index at which the
// TargetTransmitted-th transmission of this run happens, counted in index
// order (or, after a stop request, the longest complete prefix of indices).
//
// Workers take blocks of consecutive indices from an atomic counter and add
// into tallies of their own (runMoleculeBlock); each block reports which of
// its molecules transmitted (a BlockRecord). The coordination (RunPrefix,
// engine/parallel/shared_indices.h) grows the complete prefix from the records in any
// order and finds m1 exactly. Workers run ahead of the prefix, so molecules
// past its end may have been run: they are taken back by running them again
// into emptied worker tallies and subtracting those. Every count is a whole
// number (doubles below 2^53, 64-bit cells), so the sums are exact in any
// order and the result files are byte-identical for any number of threads,
// processes and any block size.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/input/parameters.h"
#include "engine/loop/progress.h"
#include "results/tallies.h"
#include "engine/parallel/shared_indices.h"
#include "engine/loop/copies.h"
#include "engine/loop/simulation.h"
#include "engine/parallel/thread_team.h"
#include "physics/molecule_streams.h"

namespace tubeflow {

// What the workers of a run share, read-only.
struct MoleculeRun {
    RunConfiguration configuration;  // a copy: the workers outlive the record they were made from
    RunGeometry geometry;
    PhiloxKey key{};
    // Rotated copies of each transmitted molecule (engine/loop/copies.h): 0
    // carries the molecule itself; K >= 1 carries K copies, into run tallies
    // whose cells count units of 2^-CopyUnitBits molecule.
    int copies = 0;
};

MoleculeRun makeMoleculeRun(const RunConfiguration& configuration, int copies = 0);

// The state of one worker: its streams, tallies and molecule. Its plane
// crossings are tallied in `crossings` and go into its TRflux and BSflux when
// its tallies are added to the run's.
// Aligned to and padded by a cache line, so that no two workers write to one.
struct alignas(64) MoleculeWorker {
    explicit MoleculeWorker(const MoleculeRun& run);
    MoleculeStreams streams;
    WorkerTallies tallies;
    CrossingTally crossings;
    MoleculePath path;
    MoleculeState molecule;
    CopyCarrier carrier;  // with rotated copies only
    // Transmitted molecules since the tallies were last added to the run's:
    // no 32-bit cell can pass 2^32 - 1 before the next flush.
    std::uint64_t transmittedSinceFlush = 0;
    char padding[64] = {};
};

// Adds the worker's tallies times `sign` (+1 or -1) to the run's and empties
// them; its listed maps add into the maps and at the sign that bindWorkers
// gave them.
void addWorkerTallies(RunTallies& into, MoleculeWorker& worker, int sign);

// True when `molecules` more molecules could take a 32-bit cell of the
// worker's tallies past 2^32 - 1, so that they must be added to the run's
// first: a molecule adds at most one count (K with K rotated copies) to a
// cell of a map and at most ConfigurationCount times that to a cell of a
// histogram (which every placement shares).
bool flushBefore(const MoleculeWorker& worker, std::uint64_t molecules, const MoleculeRun& run);

// Runs molecules first .. first + count - 1 in index order into the worker's
// tallies. Stops early, after a whole molecule, when `stop` holds a signal
// (the molecule then in flight is not counted) or when `enough` is set. The
// record says how many molecules were run and which transmitted.
BlockRecord runMoleculeBlock(const MoleculeRun& run, MoleculeWorker& worker, std::uint64_t first, std::uint64_t count,
                             const StopRequest* stop, const std::atomic<bool>* enough);

// The molecules per block handed to a worker: large enough that the workers
// seldom meet at the lock of the run prefix, small enough that what runs past
// the end of a run (at most a block per worker) costs little to take back.
constexpr std::uint64_t DefaultBlockSize = 1024;

struct ParallelOutcome {
    std::int32_t transmitted = 0;  // in this run
    std::uint64_t nextMolecule = 0;  // one past the last molecule of the run
};

// The workers of a parallel run, made before anything is written: their
// threads and their tallies. Throws std::system_error when a thread cannot be
// started and std::bad_alloc when the tallies do not fit.
struct ParallelWorkers {
    ParallelWorkers(const RunConfiguration& configuration, int threads, int copies = 0);
    MoleculeRun run;
    std::vector<std::unique_ptr<MoleculeWorker>> workers;
    ThreadTeam team;
};

// Points every worker's listed maps at the run's maps, each count added
// there `sign` times (+1 while the run runs, -1 while molecules are taken
// back): what addWorkerTallies then adds of them.
void bindWorkers(ParallelWorkers& team, RunTallies& tallies, int sign);

// Adds every worker's tallies times `sign` to the run's and empties them.
void addAllWorkerTallies(ParallelWorkers& team, RunTallies& tallies, int sign);

// Takes back the molecules from index `end` on that the workers ran (`ran`:
// the ranges each worker ran that may reach past the end): runs them again
// into the emptied worker tallies and subtracts those from the run's.
void takeBackFrom(std::uint64_t end, const std::vector<std::vector<IndexRange>>& ran, ParallelWorkers& team,
                  RunTallies& tallies, std::uint64_t blockSize);

// The error stop of a run with an error target, from the counts of the
// tallies before its first molecule (what a continued run read back), for a
// run of K = `copies` rotated copies of each molecule (0 without).
PrefixErrorStop makePrefixErrorStop(const RunConfiguration& configuration, const RunTallies& tallies,
                                    const ErrorTarget* errorTarget, int copies);

// Runs the molecules of this run from index `firstMolecule` on the workers.
// Progress is reported from this thread, in transmissions of the complete
// prefix. With an error target the run ends at the first check point, in
// index order, that meets it.
ParallelOutcome runMoleculesInParallel(ParallelWorkers& workers, RunTallies& tallies, ProgressState& progress,
                                       const StopRequest* stop, std::uint64_t firstMolecule,
                                       std::uint64_t blockSize = DefaultBlockSize,
                                       const ErrorTarget* errorTarget = nullptr);

}  // namespace tubeflow
