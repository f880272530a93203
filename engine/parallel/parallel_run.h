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
// Workers take blocks of consecutive indices from an atomic counter and run
// each into tallies of the block's own (runMoleculeBlock); each block reports
// which of its molecules transmitted (a BlockRecord). The coordination
// (RunPrefix, engine/parallel/shared_indices.h) grows the complete prefix
// from the records in any order and finds m1 exactly. Workers run ahead of
// the prefix: a block that completes beyond it is kept apart, with its
// tallies, until the prefix reaches it, and then joins the worker's tallies
// (kept blocks are bounded: a worker that holds keptBlocks waits). When a
// stop ends the run, the blocks kept beyond the final prefix are dropped:
// nothing is run again and nothing subtracted, so the stop does not wait for
// molecules however long they are. Every count is a whole number (doubles
// below 2^53, 64-bit cells), so the sums are exact in any order and the
// result files are byte-identical for any number of threads, processes and
// any block size.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/input/parameters.h"
#include "engine/loop/progress.h"
#include "results/tallies.h"
#include "engine/parallel/shared_indices.h"
#include "engine/loop/copies.h"
#include "engine/loop/simulation.h"
#include "engine/lanes/lane_walk.h"
#include "engine/parallel/thread_team.h"
#include "math/molecule_streams.h"

namespace tubeflow {

// What the workers of a run share, read-only.
struct MoleculeRun {
    RunConfiguration configuration;  // a copy: the workers outlive the record they were made from
    RunGeometry geometry;
    PhiloxKey key{};
    // Rotated copies of each transmitted molecule (engine/loop/copies.h):
    // 0 carries the molecule itself; K >= 1 carries K copies, into run
    // tallies whose cells count units of 2^-CopyUnitBits molecule; and
    // whether they walk.
    Weighting weighting;
    // The completed blocks a worker may keep beyond the complete prefix
    // before it waits for the prefix to reach them (keptBlockLimit).
    std::size_t keptBlocks = 0;
    // The instruction set of the walk (never Auto), and whether its molecules
    // walk in vector lanes (engine/lanes): a vector path and a run the lanes
    // walk (walksInLanes).
    Isa isa = Isa::Scalar;
    bool lanes = false;
    // Whether each worker holds maps of its own (ownMapsFit, results/tallies.h).
    bool ownMaps = false;
    // On a vector path, copies that walk walk in lanes after their
    // molecule's split (walkCopiesInLanes).
    bool copyLanes = false;
};

MoleculeRun makeMoleculeRun(const RunConfiguration& configuration, const Weighting& weighting, Isa isa);

// How the run's prefix counts transmissions toward TargetTransmitted: with
// copies that walk, in units of 2^-CopyUnitBits of a molecule (a copy that
// leaves through the exit is 1/K of a transmitted molecule), starting from
// what the set holds beyond its last whole transmitted molecule, so that a
// run of N after one of N ends where one run of 2N ends.
PrefixUnits prefixUnits(const MoleculeRun& run, const RunTallies& tallies);

// The counts of one block of molecules, apart from every other block's
// until the block joins the run or is dropped. Its plane crossings are
// tallied in `crossings` and go into its TRflux and BSflux when it joins.
// Its maps are listed: its memory grows with the molecules it ran, not with
// the cells of the maps.
struct BlockTallies {
    explicit BlockTallies(const MoleculeRun& run);
    WorkerTallies tallies;
    CrossingTally crossings;
    IndexRange molecules;            // the molecules counted, in index order
    std::uint64_t transmitted = 0;   // of them
};

// The completed blocks a worker may keep beyond the complete prefix: as
// many as the workers run ahead of it when the molecules of one block take
// far longer than those of the others (MaxKeptBlocks), fewer where the
// histograms and the sampling planes of one block would take more than
// KeptBytesPerWorker, and never fewer than MinKeptBlocks. The maps of a block
// are listed, so they count by molecules, not by cells.
constexpr std::size_t MaxKeptBlocks = 32;
constexpr std::size_t MinKeptBlocks = 4;
constexpr double KeptBytesPerWorker = 64e6;
std::size_t keptBlockLimit(const RunConfiguration& configuration);

// The state of one worker: its streams, its molecule, the block it runs, the
// blocks it completed beyond the prefix and the tallies of its blocks that
// lie in the prefix (added into the run's, 64-bit, before a 32-bit cell could
// pass 2^32 - 1, at a checkpoint and at the end), with maps of its own where
// they fit (MoleculeRun::ownMaps), into which its blocks' maps join.
// Aligned to and padded by a cache line, so that no two workers write to one.
struct alignas(64) MoleculeWorker {
    explicit MoleculeWorker(const MoleculeRun& run);
    MoleculeStreams streams;
    WorkerTallies tallies;                             // the blocks joined, not yet added to the run's
    std::unique_ptr<BlockTallies> block;               // the block being run
    std::vector<std::unique_ptr<BlockTallies>> kept;   // completed beyond the prefix, ascending
    std::vector<std::unique_ptr<BlockTallies>> spare;  // emptied, for the next blocks
    MoleculePath path;
    MoleculeState molecule;
    CopyCarrier carrier;  // with rotated copies only
    std::unique_ptr<LaneWalker> lanes;  // when the run walks in lanes
    // Transmitted molecules since the tallies were last added to the run's:
    // no 32-bit cell can pass 2^32 - 1 before the next flush.
    std::uint64_t transmittedSinceFlush = 0;
    // Held while the worker keeps and joins blocks (never while it runs
    // molecules), so that a checkpoint can join its kept blocks for it.
    std::mutex joining;
    char padding[64] = {};
};

// Adds the worker's tallies of the joined blocks to the run's and empties
// them.
void addWorkerTallies(RunTallies& into, MoleculeWorker& worker);

// True when `molecules` more molecules could take a 32-bit cell of the
// worker's tallies past 2^32 - 1, so that they must be added to the run's
// first: a molecule adds at most one count (K with K rotated copies) to a
// cell of a map and at most ConfigurationCount times that to a cell of a
// histogram (which every placement shares).
bool flushBefore(const MoleculeWorker& worker, std::uint64_t molecules, const MoleculeRun& run);

// The most molecules a block may hold: no 32-bit cell of its tallies can
// pass 2^32 - 1 (what flushBefore bounds for a worker's tallies).
std::uint64_t largestBlock(const MoleculeRun& run);

// Runs molecules first .. first + count - 1 in index order into the worker's
// block, which must be empty. Stops early, after a whole molecule, when
// `stop` holds a signal (the molecule then in flight is given up and not
// counted) or when `enough` is set. The record says how many molecules were
// run and which transmitted.
BlockRecord runMoleculeBlock(const MoleculeRun& run, MoleculeWorker& worker, std::uint64_t first, std::uint64_t count,
                             const StopRequest* stop, const std::atomic<bool>* enough);

// The block just run is kept apart (when it counted any molecule), and an
// emptied one, its maps listed into the worker's own or the run's `tallies`,
// takes its place.
void keepBlock(MoleculeWorker& worker, const MoleculeRun& run, RunTallies& tallies);

// The kept blocks that lie below `prefixEnd` join the worker's tallies; a
// flush into the run's `tallies` under `mutex` comes first when a 32-bit cell
// could overflow.
void joinKeptBlocks(MoleculeWorker& worker, std::uint64_t prefixEnd, const MoleculeRun& run, std::mutex& mutex,
                    RunTallies& tallies);

// The molecules per block handed to a worker: large enough that the workers
// seldom meet at the lock of the run prefix, small enough that the blocks a
// worker keeps apart hold little and that the block a run's end cuts costs
// little to run again.
constexpr std::uint64_t DefaultBlockSize = 1024;

struct ParallelOutcome {
    std::int32_t transmitted = 0;  // in this run
    std::uint64_t nextMolecule = 0;  // one past the last molecule of the run
};

// The workers of a parallel run, made before anything is written: their
// threads and their tallies. Throws std::system_error when a thread cannot be
// started and std::bad_alloc when the tallies do not fit.
struct ParallelWorkers {
    ParallelWorkers(const RunConfiguration& configuration, int threads, const Weighting& weighting, Isa isa);
    MoleculeRun run;
    std::vector<std::unique_ptr<MoleculeWorker>> workers;
    ThreadTeam team;
};

// Lists the maps of every worker's blocks into the worker's own maps, or
// the run's where it holds none: what their additions add into when the
// blocks join the run.
void bindWorkers(ParallelWorkers& team, RunTallies& tallies);

// The end of the workers' part of a run that ends at `end` (every worker
// stopped): their kept blocks below it join the run's tallies, those beyond
// it are dropped, and a block that the end cuts (the run reached its target
// inside it) is run again up to the end; then every worker's tallies are
// added to the run's.
void settleWorkers(ParallelWorkers& team, RunTallies& tallies, std::uint64_t end);

// The checkpoints of a long run: at every `everySeconds` the complete
// prefix reached (the molecules firstMolecule .. end - 1, exactly the set an
// interruption there would leave) is set apart as the run's tallies of those
// molecules and written as a whole set while the workers run on. To set them
// apart, the blocks beyond `end` are held back from the run's tallies while
// every worker's blocks below it join them and its own tallies are added to
// them, and a copy is made: the workers go on running molecules meanwhile,
// and wait only if they complete as many blocks beyond the prefix as they
// may keep. The end of the run does not depend on the checkpoints: their
// sums are exact in any grouping.
struct Checkpoints {
    double everySeconds = 0.0;  // 0: none
    // Called on the thread that coordinates the run (rank 0's): whether the
    // previous checkpoint is written, so that another may be taken (it says
    // there what was written).
    std::function<bool()> ready;
    // Takes the tallies of the molecules up to `end`, those read back
    // included, as the run's tallies hold them while the run goes on (with
    // rotated copies their second moments still held as excess), and the
    // seconds it took to set them apart (joins held back, the copy, over
    // ranks their sum).
    std::function<void(RunTallies&& tallies, std::uint64_t end, double heldSeconds)> write;
};

// When the next checkpoint is due: `everySeconds` after the last was taken
// (the run's start for the first), once the one before is written.
struct CheckpointClock {
    CheckpointClock(const Checkpoints* checkpoints, std::uint64_t firstMolecule);
    bool due() const;
    void taken(std::uint64_t end);
    double secondsSinceTaken() const;

    const Checkpoints* checkpoints;
    std::uint64_t lastEnd;  // the end of the prefix of the last checkpoint
    std::chrono::steady_clock::time_point last;
};

// A copy of the run's tallies for a checkpoint, with `batches` for their
// batches (which the prefix may grow meanwhile: they are copied where the
// prefix end was read), or none (with a warning on standard error) when it
// does not fit in memory. Every part, and what says how to read the parts.
std::unique_ptr<RunTallies> copyOfTallies(const RunTallies& tallies, const RegionBatches& batches);

// The error stop of a run with an error target, from the counts of the
// tallies before its first molecule (what a continued run read back), for a
// run of the `weighting`'s rotated copies of each molecule.
PrefixErrorStop makePrefixErrorStop(const RunConfiguration& configuration, const RunTallies& tallies,
                                    const ErrorTarget* errorTarget, const Weighting& weighting);

// Runs the molecules of this run from index `firstMolecule` on the workers.
// Progress is reported from this thread, in transmissions of the complete
// prefix. With an error target the run ends at the first check point, in
// index order, that meets it.
// With `checkpoints`, the run writes them.
ParallelOutcome runMoleculesInParallel(ParallelWorkers& workers, RunTallies& tallies, ProgressState& progress,
                                       const StopRequest* stop, std::uint64_t firstMolecule,
                                       std::uint64_t blockSize = DefaultBlockSize,
                                       const ErrorTarget* errorTarget = nullptr,
                                       const Checkpoints* checkpoints = nullptr);

}  // namespace tubeflow
