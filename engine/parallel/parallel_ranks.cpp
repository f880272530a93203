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
    // Indices asked for at a time: enough blocks per worker that the workers
    // do not run dry while rank 0 answers, few enough that the blocks of a
    // rank lie close to the complete prefix, so that its workers keep few of
    // them apart.
    const std::uint64_t leaseSize = 4 * blockSize * static_cast<std::uint64_t>(workerCount);

    WorkerLoop loop(blockSize, false);
    bindWorkers(team, tallies);
    LeasedBlocks source(loop.mutex, blockSize, firstMolecule);

    // The workers run on a thread of their own, so that this thread, the
    // only one that calls MPI, keeps up with the other ranks meanwhile.
    std::thread driver([&]() { team.team.run([&](int w) { runBlocks(w, team, tallies, source, loop, stop); }); });
    const auto stopWorkers = [&]() {
        loop.enough.store(true);
        if (driver.joinable()) driver.join();
    };
    RankWorkers local;
    local.supply = [&](IndexRange range) {
        std::lock_guard<std::mutex> lock(loop.mutex);
        source.supplied.push_back(range);
        source.unclaimed += range.count;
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
    // A checkpoint: rank 0 sets a copy of its tallies apart, and every other
    // rank holds its joins back until its tallies are summed into the copy.
    CheckpointClock clock(isRankZero() ? checkpoints : nullptr, firstMolecule);
    std::unique_ptr<RunTallies> checkpointTallies;
    if (clock.checkpoints != nullptr && clock.checkpoints->everySeconds > 0.0) {
        local.checkpointDue = [&]() { return clock.due(); };
    }
    local.holdCheckpoint = [&](std::uint64_t end) {
        holdJoinsAt(loop, end);
        clock.taken(end);
        joinEveryWorkerUpTo(team, tallies, loop, end);
        if (!isRankZero()) return true;
        // Rank 0's batches are grown on this thread: they are those of `end`.
        checkpointTallies = copyOfTallies(tallies, tallies.Batches);
        releaseJoins(loop);
        return checkpointTallies != nullptr;
    };
    local.sumCheckpoint = [&]() {
        if (!isRankZero()) {
            sumTalliesToRankZero(tallies);
            releaseJoins(loop);
            return;
        }
        sumTalliesToRankZero(*checkpointTallies);
        clock.checkpoints->write(std::move(*checkpointTallies), clock.lastEnd, clock.secondsSinceTaken());
        checkpointTallies.reset();
    };
    std::int32_t reported = 0;
    const auto reportProgressSoFar = [&](std::int64_t transmitted) {
        while (reported < transmitted) checkProgress(++reported, c.TargetTransmitted, progress);
    };

    SharedRunEnd end;
    try {
        end = shareMoleculeIndices(local, firstMolecule, c.TargetTransmitted, leaseSize, stop, reportProgressSoFar,
                                   errorTarget != nullptr ? &errorStop : nullptr, prefixUnits(team.run, tallies),
                                   &tallies.Batches, team.run.weighting.copies);
    } catch (...) {
        stopWorkers();
        throw;
    }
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
