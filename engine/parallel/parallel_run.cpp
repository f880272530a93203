/*
 * Runs blocks of consecutive molecule indices on worker threads and adds up only the molecules of
 * the complete prefix, the unbroken range of indices from the run's first one to its end. Each
 * block counts into tallies of its own and yields a record, from which the prefix finds where the
 * run ends. A finished block is kept apart until the prefix has passed it, then joined to its
 * worker's tallies, which are flushed into the run's. Workers must be bound to the run's tallies
 * before the threads start and settled after they have stopped. Meanwhile the calling thread
 * reports progress and takes checkpoints.
 */
#include "engine/parallel/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>
#include <mutex>

#include "engine/parallel/worker_loop.h"

namespace tubeflow {

namespace {

// Runs one molecule, carried as itself or as rotated copies; WallsOnly for a
// run that meets only walls (meetsOnlyWalls).
template <bool WallsOnly, class Carry>
MoleculeEnd runOneMolecule(const MoleculeRun& run, MoleculeWorker& worker, const StopRequest* stop, Carry&& carry) {
    return followMolecule<CheaperForms, WallsOnly>(worker.streams, run.configuration, run.geometry,
                                                   worker.block->tallies, worker.block->crossings, worker.path,
                                                   worker.molecule, stop, std::forward<Carry>(carry));
}

// The criterion regions a transmitted molecule landed in, into its block's
// record: one cell of each as itself.
void recordRegions(BlockRecord& record, const MoleculeState& m, const PlainCarry<CheaperForms>&) {
    record.regions.push_back(m.regionPlacements);
    // Each turn clears the lowest set bit: placements of binary 101 give the cells of regions 0
    // and 2, in that order.
    for (std::uint32_t bits = m.regionPlacements; bits != 0; bits &= bits - 1) {
        record.cells.push_back(m.regionCells[__builtin_ctz(bits)]);
    }
}

// As rotated copies (RotatedCopies, WalkingCopies): its copies in each
// region, and in each cell of it.
template <class Copies>
void recordRegions(BlockRecord& record, const MoleculeState& m, const Copies& carry) {
    const CopyCarrier& carrier = *carry.carrier;
    record.regions.push_back(m.regionPlacements);
    std::size_t at = 0;  // in carrier.regionCells
    for (std::uint32_t bits = m.regionPlacements; bits != 0; bits &= bits - 1) {
        const int k = __builtin_ctz(bits);
        record.weights.push_back(carrier.regionCopies[k]);
        record.spans.push_back(carrier.regionSpans[k]);
        // `at` runs on from region to region, because the carrier lists the cells of all regions
        // one after another: with spans 2 and 1, the first region takes entries 0 and 1, the
        // second entry 2.
        for (std::uint32_t j = 0; j < carrier.regionSpans[k]; ++j, ++at) {
            record.cells.push_back(carrier.regionCells[at].first);
            record.cellCopies.push_back(carrier.regionCells[at].second);
        }
    }
}

// Walks the molecules one after another, so whatever ends the loop early, the molecules counted
// are an unbroken range from `first`. Null for `stop` or `enough` means that this flag is not
// looked at.
template <bool WallsOnly = false, class Carry>
BlockRecord runBlockCarried(const MoleculeRun& run, MoleculeWorker& worker, std::uint64_t first, std::uint64_t count,
                            const StopRequest* stop, const std::atomic<bool>* enough, Carry carry) {
    BlockRecord record;
    record.first = first;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
        if (enough != nullptr && enough->load(std::memory_order_relaxed)) break;
        // The random numbers are started from the molecule's own index, not from the thread or the
        // block, so settleWorkers can run a molecule again and get the same walk.
        worker.streams.startMolecule(first + i);
        const MoleculeEnd end = runOneMolecule<WallsOnly>(run, worker, stop, carry);
        if (end == MoleculeEnd::Abandoned) break;
        ++record.count;
        if (end == MoleculeEnd::Transmitted) {
            record.transmitted.push_back(static_cast<std::uint32_t>(i));
            recordRegions(record, worker.molecule, carry);
            if (worker.carrier.walks) {
                // Brings the weight to units of 1/MaxCopies, which prefixUnits tells the prefix:
                // with K at 4 and `transmitted` at 3, it is 3 * (MaxCopies / 4).
                record.exitWeights.push_back(worker.carrier.transmitted *
                                             static_cast<std::uint32_t>(MaxCopies / worker.carrier.K));
            }
        }
    }
    // The block's share of the profile along the tube, which the walk counts
    // in the worker's own cells (and copies that walk in lanes in the lanes'
    // cells), goes with the block.
    addSectionProfile(worker.path.profile, &worker.block->tallies);
    if (run.copyLanes) {
        for (MoleculePath& path : worker.lanes->paths) addSectionProfile(path.profile, &worker.block->tallies);
    }
    // The range holds the molecules that ended, not the `count` asked for; keepBlock and
    // joinKeptBlocks go by it.
    worker.block->molecules = {first, record.count};
    worker.block->transmitted = record.transmitted.size();
    return record;
}

void dropBlock(BlockTallies& block);

// The block walked in vector lanes (engine/lanes): the same counts as
// runBlockCarried, its record in index order. `enough` is looked at only
// before it starts. A stop request gives the lanes up, whose molecules end in
// another order than their indices: the molecules below the first that had
// not ended are then run again by the scalar walk, without looking at the
// stop (each of them ended once), so that the block keeps its complete prefix
// as runBlockCarried keeps it.
BlockRecord runBlockInLanes(const MoleculeRun& run, MoleculeWorker& worker, std::uint64_t first, std::uint64_t count,
                            const StopRequest* stop, const std::atomic<bool>* enough) {
    BlockRecord record;
    record.first = first;
    // Set before the early returns: a block that never started then counts no molecules, and
    // keepBlock leaves it in place.
    worker.block->molecules = {first, 0};
    worker.block->transmitted = 0;
    if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) return record;
    if (enough != nullptr && enough->load(std::memory_order_relaxed)) return record;
    LaneWalker& lanes = *worker.lanes;
    CopyCarrier* const copies = run.weighting.copies > 0 ? &worker.carrier : nullptr;
    const LaneBlock block{run.configuration, run.geometry, worker.streams, worker.block->tallies,
                          worker.block->crossings, stop, first, count, copies};
    if (!walkBlockInLanes(run.isa, block, lanes)) {
        // The lanes have already counted molecules beyond the ended prefix, and these counts
        // cannot be told apart from the others, so the block is emptied before the prefix is
        // walked again.
        dropBlock(*worker.block);
        if (copies != nullptr) {
            return runBlockCarried(run, worker, first, lanes.endedPrefix, nullptr, nullptr,
                                   RotatedCopies<CheaperForms>{copies});
        }
        if (detail::meetsOnlyWalls(run.configuration)) {
            return runBlockCarried<true>(run, worker, first, lanes.endedPrefix, nullptr, nullptr,
                                         PlainCarry<CheaperForms>{});
        }
        return runBlockCarried(run, worker, first, lanes.endedPrefix, nullptr, nullptr, PlainCarry<CheaperForms>{});
    }
    record.count = count;
    // Only the exits are moved. Each one holds the positions of its first cell and first
    // placement, so the lanes' lists of cells, spans and copies stay as they are.
    std::sort(lanes.exits.begin(), lanes.exits.end(),
              [](const LaneExit& a, const LaneExit& b) { return a.offset < b.offset; });
    for (const LaneExit& exit : lanes.exits) {
        record.transmitted.push_back(exit.offset);
        record.regions.push_back(exit.placements);
        // One placement for each set bit: binary 1010 makes two, whose entries follow one another
        // in the lanes' lists.
        const std::uint32_t placements = static_cast<std::uint32_t>(__builtin_popcount(exit.placements));
        if (copies == nullptr) {
            for (std::uint32_t j = 0; j < placements; ++j) record.cells.push_back(lanes.exitCells[exit.firstCell + j]);
            continue;
        }
        // As recordRegions of rotated copies.
        std::uint32_t at = exit.firstCell;
        for (std::uint32_t j = 0; j < placements; ++j) {
            const std::uint32_t span = lanes.regionSpans[exit.firstPlacement + j];
            record.weights.push_back(lanes.regionCopies[exit.firstPlacement + j]);
            record.spans.push_back(span);
            for (std::uint32_t c = 0; c < span; ++c, ++at) {
                record.cells.push_back(lanes.exitCells[at]);
                record.cellCopies.push_back(lanes.exitCellCopies[at]);
            }
        }
    }
    for (MoleculePath& path : lanes.paths) addSectionProfile(path.profile, &worker.block->tallies);
    worker.block->molecules = {first, record.count};
    worker.block->transmitted = record.transmitted.size();
    return record;
}

// The block's counts into the worker's tallies, its maps into the worker's
// own or the run's; the block is left empty.
void joinBlock(MoleculeWorker& worker, BlockTallies& block) {
    // The crossings go into the block's own flux tallies first, so that addTallies carries them on
    // to the worker with the rest.
    addCrossings(block.crossings, block.tallies.TRflux, block.tallies.BSflux);
    addTallies(worker.tallies, block.tallies, +1);
    flushListedMaps(block.tallies);
    // Counts towards the bound that flushBefore checks.
    worker.transmittedSinceFlush += block.transmitted;
    block.molecules = {};
    block.transmitted = 0;
}

// Empties the block without adding its counts to the worker, so that it can be used again.
void dropBlock(BlockTallies& block) {
    clearTallies(block.tallies);
    clearCrossings(block.crossings);
    block.molecules = {};
    block.transmitted = 0;
}

// An emptied block whose maps are listed into the run's tallies.
std::unique_ptr<BlockTallies> emptyBlock(MoleculeWorker& worker, const MoleculeRun& run, RunTallies& tallies) {
    std::unique_ptr<BlockTallies> block;
    if (worker.spare.empty()) {
        block = std::make_unique<BlockTallies>(run);
    } else {
        block = std::move(worker.spare.back());
        worker.spare.pop_back();
    }
    bindBlockMaps(block->tallies, worker.tallies, tallies, countScale(worker.carrier.K, tallies.unitBits));
    return block;
}

}  // namespace

// Time and prefix both start here: the first checkpoint is due `everySeconds` after construction,
// and a prefix still at `firstMolecule` has nothing new to save.
CheckpointClock::CheckpointClock(const Checkpoints* checkpoints, std::uint64_t firstMolecule)
    : checkpoints(checkpoints), lastEnd(firstMolecule), last(std::chrono::steady_clock::now()) {}

bool CheckpointClock::due() const {
    if (checkpoints == nullptr || checkpoints->everySeconds <= 0.0) return false;
    // Asked first, so that a checkpoint written is told at once.
    if (!checkpoints->ready()) return false;
    // The steady clock keeps the interval right when the system's time is changed.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count() >= checkpoints->everySeconds;
}

// Marks the moment at which the prefix is held, not the end of the writing, so secondsSinceTaken
// includes the time spent on joining and copying.
void CheckpointClock::taken(std::uint64_t end) {
    lastEnd = end;
    last = std::chrono::steady_clock::now();
}

double CheckpointClock::secondsSinceTaken() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
}

// The members of the tallies that are not parts are copied one by one below:
// a new one must be added there (the size of the record tells).
static_assert(sizeof(RunTallies) == 5472, "a new member of the tallies: copy it in copyOfTallies too");

std::unique_ptr<RunTallies> copyOfTallies(const RunTallies& tallies, const RegionBatches& batches) {
    try {
        auto copy = std::make_unique<RunTallies>();
        forEachPart(
            [](const TallyPart& part, auto& to, const auto& from) {
                // The batches are left out here and taken from the argument: the prefix may have
                // grown those in `tallies` since the checkpoint's end was fixed, and the copy must
                // hold both as of the same end.
                if (part.shape != PartShape::Batches) to = from;
            },
            *copy, tallies);
        copy->unitBits = tallies.unitBits;
        copy->R2Cells = tallies.R2Cells;
        copy->tubeUnitBits = tallies.tubeUnitBits;
        copy->Batches = batches;
        return copy;
    } catch (const std::bad_alloc&) {
        std::cerr << "tubeflow: warning: no memory for a copy of the tallies, so no checkpoint is written now; the "
                     "run goes on"
                  << std::endl;
        // Null tells the caller to skip this checkpoint; the tallies themselves are untouched.
        return nullptr;
    }
}

// Must be called before any worker adds to the tallies, since it takes their counts as the start
// to which the prefix adds its own. Without an error target it returns the default.
PrefixErrorStop makePrefixErrorStop(const RunConfiguration& c, const RunTallies& tallies,
                                    const ErrorTarget* errorTarget, const Weighting& weighting) {
    PrefixErrorStop errorStop;
    if (errorTarget == nullptr) return errorStop;
    errorStop.target = *errorTarget;
    errorStop.start = errorCountsOf(c, tallies, errorTarget->region);
    errorStop.copies = weighting.copies;
    // Counts that were weighted or walking in the tallies read back stay so, even when this run
    // itself uses no copies.
    errorStop.start.weighted = errorStop.start.weighted || weighting.copies > 0;
    errorStop.start.walking = errorStop.start.walking || weighting.walks;
    return errorStop;
}

// Estimates the bytes of one block and how many such blocks fit into a worker's share of memory.
// With 90 angle bins and 100 planes, the histograms take 540 * 4 = 2160 bytes and the planes 800 *
// 8 = 6400, so a block counts as 8560. The sums are done in double, where large settings do not
// overflow an int, and the result stays between MinKeptBlocks and MaxKeptBlocks.
std::size_t keptBlockLimit(const RunConfiguration& c) {
    const double histogramCells = 2.0 * 3.0 * c.AngleBinCount;
    const double planeCounts = 8.0 * std::max(c.ProfilePlaneCount, 0);  // six profiles, two crossing tallies
    const double blockBytes = histogramCells * sizeof(std::uint32_t) + planeCounts * sizeof(double);
    const double fits = std::floor(KeptBytesPerWorker / std::max(blockBytes, 1.0));
    return static_cast<std::size_t>(std::clamp(fits, double(MinKeptBlocks), double(MaxKeptBlocks)));
}

PrefixUnits prefixUnits(const MoleculeRun& run, const RunTallies& tallies) {
    if (!run.weighting.walks) return {};
    const double whole = std::floor(tallies.TR);
    // Only the fraction of TR is handed on, as a whole number of units: 0.25 becomes a quarter of
    // 2^CopyUnitBits.
    return {MaxCopies, static_cast<std::int64_t>(std::ldexp(tallies.TR - whole, CopyUnitBits))};
}

MoleculeRun makeMoleculeRun(const RunConfiguration& configuration, const Weighting& weighting, Isa isa) {
    MoleculeRun run;
    // The instruction set is settled first, because both lane switches below depend on the one
    // really chosen. Scalar turns both off.
    run.isa = chosenIsa(isa);
    run.lanes = run.isa != Isa::Scalar && walksInLanes(configuration, weighting.copies);
    run.copyLanes = run.isa != Isa::Scalar && weighting.walks;
    run.keptBlocks = keptBlockLimit(configuration);
    run.weighting = weighting;
    run.configuration = configuration;
    run.geometry = makeRunGeometry(configuration);
    run.key = makePhiloxKey(configuration.Seeds);
    return run;
}

BlockTallies::BlockTallies(const MoleculeRun& run)
    : tallies(makeTallies<WorkerTallies>(run.configuration, run.weighting.copies > 0)),
      crossings(makeCrossingTally(run.geometry.planes)) {
    // The tallies written on every flight in blocks of their own cache lines.
    crossings.cells.reserve(crossings.cells.size() + 16);
}

MoleculeWorker::MoleculeWorker(const MoleculeRun& run)
    : streams(run.key), tallies(makeTallies<WorkerTallies>(run.configuration, run.weighting.copies > 0)),
      block(std::make_unique<BlockTallies>(run)), path(makeMoleculePath(run.geometry)) {
    if (run.ownMaps) giveOwnMaps(tallies, run.configuration, run.weighting.copies > 0);
    if (run.weighting.copies > 0) carrier = makeCopyCarrier(run.configuration, run.weighting.copies);
    if (run.lanes || run.copyLanes) lanes = std::make_unique<LaneWalker>(run.geometry);
    // The profile's cells, written on every flight, end a cache line before
    // the next block of memory, which may be another worker's.
    path.profile.pieces.reserve(path.profile.pieces.size() + 8);
    path.profile.counts.reserve(path.profile.counts.size() + 8);
    kept.reserve(run.keptBlocks + 1);
    spare.reserve(run.keptBlocks + 1);
}

// The most molecules whose counts surely fit into a 32-bit cell, if each adds one count for every
// configuration and copy to the same cell. With 1000 configurations and 16 copies, 4294967295 /
// 1000 / 16 gives 268435. Very large settings can bring it to 0, so a caller that needs a block
// size must raise it to 1.
std::uint64_t largestBlock(const MoleculeRun& run) {
    return std::numeric_limits<std::uint32_t>::max() /
           static_cast<std::uint64_t>(std::max(run.configuration.ConfigurationCount, 1)) /
           static_cast<std::uint64_t>(copiesPerMolecule(run.weighting));
}

// Asked before a block is joined, not after, when a cell could already have overflowed. With a
// bound of 268435, 268000 transmitted since the last flush and 500 in the block make 268500, so
// the worker is flushed first.
bool flushBefore(const MoleculeWorker& worker, std::uint64_t molecules, const MoleculeRun& run) {
    return worker.transmittedSinceFlush + molecules > largestBlock(run);
}

// Adds to tallies that all workers share: the caller holds the lock, or the workers have stopped.
void addWorkerTallies(RunTallies& into, MoleculeWorker& worker) {
    addTallies(into, worker.tallies, +1, countScale(worker.carrier.K, into.unitBits, worker.carrier.walks));
    worker.transmittedSinceFlush = 0;
}

void keepBlock(MoleculeWorker& worker, const MoleculeRun& run, RunTallies& tallies) {
    if (worker.block->molecules.count == 0) return;  // nothing counted: it stays the block to run
    worker.kept.push_back(std::move(worker.block));
    worker.block = emptyBlock(worker, run, tallies);
}

// Joins the kept blocks that lie wholly below `prefixEnd`. The loop ends at the first one that
// does not, so it counts on the blocks being kept in ascending index order. With a prefix end of
// 300, the block of 100 to 199 is joined, while that of 250 to 349 stays whole for later.
void joinKeptBlocks(MoleculeWorker& worker, std::uint64_t prefixEnd, const MoleculeRun& run, std::mutex& mutex,
                    RunTallies& tallies) {
    std::size_t joined = 0;
    for (; joined < worker.kept.size(); ++joined) {
        BlockTallies& block = *worker.kept[joined];
        if (block.molecules.first + block.molecules.count > prefixEnd) break;
        if (flushBefore(worker, block.transmitted, run)) {
            // The lock covers only the flush into the run's tallies, so that other workers are not
            // held up while this one joins its blocks.
            std::lock_guard<std::mutex> lock(mutex);
            addWorkerTallies(tallies, worker);
        }
        joinBlock(worker, block);
    }
    // The joined blocks are empty now and go to the spares, from which emptyBlock takes them
    // before it allocates a new one.
    for (std::size_t i = 0; i < joined; ++i) worker.spare.push_back(std::move(worker.kept[i]));
    worker.kept.erase(worker.kept.begin(), worker.kept.begin() + static_cast<std::ptrdiff_t>(joined));
}

// Chooses the walk for this run. The order of the tests matters, since several can hold at once:
// copies that walk are asked for before copies in general, and a lane form before its scalar one.
BlockRecord runMoleculeBlock(const MoleculeRun& run, MoleculeWorker& worker, std::uint64_t first, std::uint64_t count,
                             const StopRequest* stop, const std::atomic<bool>* enough) {
    if (run.lanes) return runBlockInLanes(run, worker, first, count, stop, enough);
    if (run.copyLanes) {
        return runBlockCarried(run, worker, first, count, stop, enough,
                               WalkingCopiesInLanes{{&worker.carrier}, run.isa, worker.lanes.get()});
    }
    if (run.weighting.walks) {
        return runBlockCarried(run, worker, first, count, stop, enough, WalkingCopies<CheaperForms>{&worker.carrier});
    }
    if (run.weighting.copies > 0) {
        return runBlockCarried(run, worker, first, count, stop, enough, RotatedCopies<CheaperForms>{&worker.carrier});
    }
    if (detail::meetsOnlyWalls(run.configuration)) {
        return runBlockCarried<true>(run, worker, first, count, stop, enough, PlainCarry<CheaperForms>{});
    }
    return runBlockCarried(run, worker, first, count, stop, enough, PlainCarry<CheaperForms>{});
}

ParallelWorkers::ParallelWorkers(const RunConfiguration& configuration, int threads, const Weighting& weighting,
                                 Isa isa)
    : run(makeMoleculeRun(configuration, weighting, isa)), team(threads) {
    // Must be set before the workers are built, because their constructor reads it to decide
    // whether they get maps of their own.
    run.ownMaps = ownMapsFit(configuration, weighting.copies > 0, threads);
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<MoleculeWorker>(run));
}

ParallelOutcome runMoleculesInParallel(ParallelWorkers& team, RunTallies& tallies, ProgressState& progress,
                                       const StopRequest* stop, std::uint64_t firstMolecule,
                                       std::uint64_t blockSize, const ErrorTarget* errorTarget,
                                       const Checkpoints* checkpoints) {
    const RunConfiguration& c = team.run.configuration;
    ParallelOutcome outcome;
    outcome.nextMolecule = firstMolecule;
    // With nothing to transmit no thread starts, and the next molecule is still the first.
    if (c.TargetTransmitted <= 0) return outcome;
    // A block records its transmitted molecules as 32-bit offsets, so it may not be longer than
    // those can count. A size of 0 becomes 1.
    blockSize = std::clamp<std::uint64_t>(blockSize, 1, std::numeric_limits<std::uint32_t>::max());

    if (errorTarget != nullptr) team.run.geometry.criterion = errorTarget->region;
    const PrefixErrorStop errorStop = makePrefixErrorStop(c, tallies, errorTarget, team.run.weighting);
    // Like the error stop, the prefix takes its start from the tallies as they are before any
    // worker joins a block. From here on it also grows their batches.
    RunPrefix prefix(firstMolecule, c.TargetTransmitted, errorTarget != nullptr ? &errorStop : nullptr,
                     prefixUnits(team.run, tallies), &tallies.Batches, team.run.weighting.copies);
    WorkerLoop loop(blockSize, prefix.reachedTarget());
    CountedBlocks source(firstMolecule, blockSize, prefix);
    bindWorkers(team, tallies);

    // Progress from this thread, for the transmissions of the complete prefix.
    std::int32_t reported = 0;
    const auto reportProgressSoFar = [&]() {
        std::int64_t transmitted;
        {
            // The lock is held only to read the number, so the workers need not wait for the
            // reporting. Each transmission gets a call of its own: going from 3 to 7 reports 4, 5,
            // 6 and 7.
            std::lock_guard<std::mutex> lock(loop.mutex);
            transmitted = prefix.transmitted();
        }
        while (reported < transmitted) checkProgress(++reported, c.TargetTransmitted, progress);
    };
    CheckpointClock clock(checkpoints, firstMolecule);
    const auto takeCheckpointWhenDue = [&]() {
        // Once a stop is requested, no new checkpoint is begun.
        if (!clock.due() || (stop != nullptr && stop->load() != 0)) return;
        std::uint64_t end;
        RegionBatches batches;  // the prefix grows them under the loop's lock
        {
            std::lock_guard<std::mutex> lock(loop.mutex);
            // Nothing is written for a run that has reached its target, or for a prefix that has
            // not moved since the last checkpoint.
            if (prefix.reachedTarget() || prefix.end() <= clock.lastEnd) return;
            end = prefix.end();
            // The end, the hold on joins and the copy of the batches are taken under one lock, so
            // that all three belong to the same prefix. Otherwise a worker could join blocks
            // beyond `end` before the tallies are copied.
            loop.heldAt = end;
            batches = tallies.Batches;
        }
        clock.taken(end);
        joinEveryWorkerUpTo(team, tallies, loop, end);
        std::unique_ptr<RunTallies> copy = copyOfTallies(tallies, batches);
        // The joins are released before the writing, so that the workers wait only for the copy.
        // This happens even when the copy failed, or they would stay held.
        releaseJoins(loop);
        if (copy) checkpoints->write(std::move(*copy), end, clock.secondsSinceTaken());
    };
    team.team.run([&](int w) { runBlocks(w, team, tallies, source, loop, stop); },
                  [&]() {
                      reportProgressSoFar();
                      takeCheckpointWhenDue();
                  });
    // Reports the transmissions that came in after the last call made while the team was running.
    reportProgressSoFar();

    outcome.nextMolecule = prefix.end();
    outcome.transmitted = static_cast<std::int32_t>(prefix.transmitted());
    settleWorkers(team, tallies, outcome.nextMolecule);
    return outcome;
}

// Binds the block each worker starts with. Later blocks are bound by emptyBlock when keepBlock
// takes one, so this must run once before the threads start.
void bindWorkers(ParallelWorkers& team, RunTallies& tallies) {
    for (auto& worker : team.workers) {
        bindBlockMaps(worker->block->tallies, worker->tallies, tallies, countScale(worker->carrier.K, tallies.unitBits));
    }
}

// Brings the tallies to exactly the molecules below `end`. With an end of 250, a kept block of 200
// to 299 is dropped and molecules 200 to 249 are run again, while a block of 300 to 399 is only
// dropped. The threads must have stopped, as the lock here is a local one that no other thread
// knows.
void settleWorkers(ParallelWorkers& team, RunTallies& tallies, std::uint64_t end) {
    std::mutex mutex;  // the workers have stopped: nobody else adds to the tallies
    for (auto& w : team.workers) {
        MoleculeWorker& worker = *w;
        joinKeptBlocks(worker, end, team.run, mutex, tallies);
        // What is left lies beyond the end, or is cut by it.
        std::vector<std::unique_ptr<BlockTallies>> beyond = std::move(worker.kept);
        // keepBlock adds to this list again below, so it must start out empty.
        worker.kept.clear();
        for (std::unique_ptr<BlockTallies>& block : beyond) {
            const std::uint64_t first = block->molecules.first;
            dropBlock(*block);
            worker.spare.push_back(std::move(block));
            if (first >= end) continue;
            // Cut by the end: its molecules up to the end run again.
            runMoleculeBlock(team.run, worker, first, end - first, nullptr, nullptr);
            // The block run again ends at `end`, so it passes the test of joinKeptBlocks and is
            // joined at once, with the same check for a flush as any other.
            keepBlock(worker, team.run, tallies);
            joinKeptBlocks(worker, end, team.run, mutex, tallies);
        }
        // Done for every worker, even one with no blocks left: its tallies still hold what it
        // joined since its last flush.
        addWorkerTallies(tallies, worker);
    }
}

}  // namespace tubeflow
