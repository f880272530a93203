#include "engine/parallel/parallel_ranks.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/parallel/ranks.h"
#include "engine/parallel/reduction.h"
#include "engine/parallel/shared_indices.h"
#include "engine/parallel/worker_loop.h"

namespace tubeflow {

RanksOutcome runMoleculesOverRanks(ParallelWorkers& team, RunTallies& tallies, ProgressState& progress,
                                   const StopRequest* stop, std::uint64_t firstMolecule, std::uint64_t blockSize,
                                   const ErrorTarget* errorTarget, const Checkpoints* checkpoints) {
    const RunConfiguration& c = team.run.configuration;
    if (errorTarget != nullptr) team.run.geometry.criterion = errorTarget->region;
    // From rank 0's tallies before any worker adds to them: what it read back.
    const PrefixErrorStop errorStop = makePrefixErrorStop(c, tallies, errorTarget, team.run.weighting);
    blockSize = std::clamp<std::uint64_t>(blockSize, 1, std::numeric_limits<std::uint32_t>::max());
    const int workerCount = static_cast<int>(team.workers.size());
    // The blocks of a lease: a few a thread, so that the threads end it
    // together, and no more than half of what a thread may keep beyond the
    // prefix, which moves on by whole leases: the threads of a rank can then
    // always take every block of the lease the prefix waits for. Never
    // smaller than `blockSize`, nor so large that a block's cells overflow.
    const std::uint64_t blocksPerThread = std::clamp<std::uint64_t>(team.run.keptBlocks / 2, 1, 4);
    const std::uint64_t largest = std::max<std::uint64_t>(largestBlock(team.run), 1);
    const auto blockOfLease = [&](std::uint64_t lease) {
        const std::uint64_t share = lease / (blocksPerThread * static_cast<std::uint64_t>(workerCount));
        return std::min(std::max(share, blockSize), largest);
    };

    WorkerLoop loop(blockSize, false);
    bindWorkers(team, tallies);
    LeasedBlocks source(loop.mutex, firstMolecule);

    // The workers run on a thread of their own, so that this thread, the
    // only one that calls MPI, keeps up with the other ranks meanwhile.
    std::thread driver([&]() { team.team.run([&](int w) { runBlocks(w, team, tallies, source, loop, stop); }); });
    const auto stopWorkers = [&]() {
        loop.enough.store(true);
        if (driver.joinable()) driver.join();
    };
    RankWorkers local;
    // The first lease: a block a thread, while the rank's speed is unknown.
    local.threads = workerCount;
    local.firstLease = std::min(blockSize, largest) * static_cast<std::uint64_t>(workerCount);
    local.supply = [&](IndexRange range) {
        std::lock_guard<std::mutex> lock(loop.mutex);
        source.supply(range, blockOfLease(range.count));
    };
    local.unclaimed = [&]() {
        std::lock_guard<std::mutex> lock(loop.mutex);
        return source.unclaimed;
    };
    local.collect = [&](std::vector<BlockRecord>& into) {
        std::lock_guard<std::mutex> lock(loop.mutex);
        for (BlockRecord& record : source.records) into.push_back(std::move(record));
        source.records.clear();
    };
    local.stop = stopWorkers;
    local.prefixReached = [&](std::uint64_t end) {
        std::lock_guard<std::mutex> lock(loop.mutex);
        source.prefixEnd = std::max(source.prefixEnd, end);
    };
    // A checkpoint: rank 0 sets a copy of its tallies apart on a thread of
    // its own, so that its main thread goes on serving, and every other rank
    // holds its joins back until its tallies are summed into the copy.
    CheckpointClock clock(isRankZero() ? checkpoints : nullptr, firstMolecule);
    std::unique_ptr<RunTallies> checkpointTallies;
    std::thread copying;
    std::atomic<bool> copied{false};
    std::unique_ptr<TallySum> checkpointSum;
    if (clock.checkpoints != nullptr && clock.checkpoints->everySeconds > 0.0) {
        local.checkpointDue = [&]() { return clock.due(); };
    }
    local.holdCheckpoint = [&](std::uint64_t end) {
        holdJoinsAt(loop, end);
        clock.taken(end);
        if (!isRankZero()) {
            joinEveryWorkerUpTo(team, tallies, loop, end);
            return true;
        }
        // Rank 0's batches are grown on this thread: they are those of `end`.
        copied = false;
        copying = std::thread([&, end, batches = tallies.Batches]() {
            joinEveryWorkerUpTo(team, tallies, loop, end);
            checkpointTallies = copyOfTallies(tallies, batches);
            releaseJoins(loop);
            copied = true;
        });
        return true;
    };
    local.checkpointCopied = [&]() {
        if (!copied) return 0;
        if (copying.joinable()) copying.join();
        return checkpointTallies != nullptr ? 1 : -1;
    };
    local.sumCheckpoint = [&]() {
        checkpointSum = std::make_unique<TallySum>(isRankZero() ? *checkpointTallies : tallies);
    };
    local.checkpointSummed = [&]() {
        if (!checkpointSum->finished()) return false;
        checkpointSum.reset();
        if (!isRankZero()) {
            releaseJoins(loop);
            return true;
        }
        clock.checkpoints->write(std::move(*checkpointTallies), clock.lastEnd, clock.secondsSinceTaken());
        checkpointTallies.reset();
        return true;
    };
    const auto awaitCopy = [&]() {
        if (copying.joinable()) copying.join();
    };
    std::int32_t reported = 0;
    const auto reportProgressSoFar = [&](std::int64_t transmitted) {
        while (reported < transmitted) checkProgress(++reported, c.TargetTransmitted, progress);
    };

    SharedRunEnd end;
    try {
        end = shareMoleculeIndices(local, firstMolecule, c.TargetTransmitted, stop, reportProgressSoFar,
                                   errorTarget != nullptr ? &errorStop : nullptr, prefixUnits(team.run, tallies),
                                   &tallies.Batches, team.run.weighting.copies);
    } catch (...) {
        awaitCopy();
        stopWorkers();
        throw;
    }
    awaitCopy();
    stopWorkers();

    RanksOutcome result;
    result.outcome.nextMolecule = end.end;
    result.outcome.transmitted = static_cast<std::int32_t>(end.transmitted);
    result.signalNumber = end.signalNumber;
    result.moleculesByRank = end.moleculesByRank;
    settleWorkers(team, tallies, end.end);
    sumTalliesToRankZero(tallies);
    return result;
}

}  // namespace tubeflow
