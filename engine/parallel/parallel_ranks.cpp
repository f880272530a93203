#include "engine/parallel/parallel_ranks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/parallel/ranks.h"
#include "engine/parallel/reduction.h"
#include "engine/parallel/shared_indices.h"

namespace tubeflow {

RanksOutcome runMoleculesOverRanks(ParallelWorkers& team, RunTallies& tallies, ProgressState& progress,
                                   const StopRequest* stop, std::uint64_t firstMolecule, std::uint64_t blockSize,
                                   const ErrorTarget* errorTarget) {
    const RunConfiguration& c = team.run.configuration;
    // From rank 0's tallies before any worker adds to them: what it read back.
    const PrefixErrorStop errorStop = makePrefixErrorStop(c, tallies, errorTarget);
    blockSize = std::clamp<std::uint64_t>(blockSize, 1, std::numeric_limits<std::uint32_t>::max());
    const int workerCount = static_cast<int>(team.workers.size());
    // Indices asked for at a time: enough blocks per worker that the workers
    // do not run dry while rank 0 answers.
    const std::uint64_t leaseSize = 16 * blockSize * static_cast<std::uint64_t>(workerCount);

    std::mutex mutex;  // guards everything below while the workers run, and the tallies they flush into
    std::deque<IndexRange> supplied;
    std::uint64_t unclaimed = 0;
    std::vector<BlockRecord> records;
    std::vector<std::vector<IndexRange>> ran(workerCount);  // each worker's blocks not known to lie in the prefix
    std::uint64_t prefixEnd = firstMolecule;
    std::atomic<bool> enough{false};

    const auto takeBlock = [&](IndexRange& block) {
        std::lock_guard<std::mutex> lock(mutex);
        if (supplied.empty()) return false;
        IndexRange& front = supplied.front();
        block = {front.first, std::min(blockSize, front.count)};
        front.first += block.count;
        front.count -= block.count;
        unclaimed -= block.count;
        if (front.count == 0) supplied.pop_front();
        return true;
    };
    const std::uint64_t flushAfter =
        std::numeric_limits<std::uint32_t>::max() / static_cast<std::uint64_t>(std::max(c.ConfigurationCount, 1));
    const auto runBlocks = [&](int w) {
        MoleculeWorker& worker = *team.workers[w];
        for (;;) {
            if (enough.load(std::memory_order_relaxed)) break;
            if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
            IndexRange block;
            if (!takeBlock(block)) {  // rank 0 has not answered yet
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (worker.transmittedSinceFlush + blockSize > flushAfter) {
                std::lock_guard<std::mutex> lock(mutex);
                addWorkerTallies(tallies, worker, +1);
                worker.transmittedSinceFlush = 0;
            }
            BlockRecord record = runMoleculeBlock(team.run, worker, block.first, block.count, stop, &enough);
            const IndexRange range{record.first, record.count};
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(std::move(record));
            std::vector<IndexRange>& mine = ran[w];
            if (range.count > 0) mine.push_back(range);
            const std::uint64_t end = prefixEnd;
            mine.erase(std::remove_if(mine.begin(), mine.end(),
                                      [end](const IndexRange& r) { return r.first + r.count <= end; }),
                       mine.end());
        }
    };

    // The workers run on a thread of their own, so that this thread, the
    // only one that calls MPI, keeps up with the other ranks meanwhile.
    std::thread driver([&]() { team.team.run(runBlocks); });
    const auto stopWorkers = [&]() {
        enough.store(true);
        if (driver.joinable()) driver.join();
    };
    RankWorkers local;
    local.supply = [&](IndexRange range) {
        std::lock_guard<std::mutex> lock(mutex);
        supplied.push_back(range);
        unclaimed += range.count;
    };
    local.unclaimed = [&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return unclaimed;
    };
    local.collect = [&](std::vector<BlockRecord>& into) {
        std::lock_guard<std::mutex> lock(mutex);
        for (BlockRecord& record : records) into.push_back(std::move(record));
        records.clear();
    };
    local.stop = stopWorkers;
    local.prefixReached = [&](std::uint64_t end) {
        std::lock_guard<std::mutex> lock(mutex);
        prefixEnd = std::max(prefixEnd, end);
    };
    std::int32_t reported = 0;
    const auto reportProgressSoFar = [&](std::int64_t transmitted) {
        while (reported < transmitted) checkProgress(++reported, c.TargetTransmitted, progress);
    };

    SharedRunEnd end;
    try {
        end = shareMoleculeIndices(local, firstMolecule, c.TargetTransmitted, leaseSize, stop, reportProgressSoFar,
                                   errorTarget != nullptr ? &errorStop : nullptr);
    } catch (...) {
        stopWorkers();
        throw;
    }
    stopWorkers();

    RanksOutcome result;
    result.outcome.nextMolecule = end.end;
    result.outcome.transmitted = static_cast<std::int32_t>(end.transmitted);
    result.signalNumber = end.signalNumber;
    addAllWorkerTallies(team, tallies, +1);
    takeBackFrom(end.end, ran, team, tallies, blockSize);
    sumTalliesToRankZero(tallies);
    return result;
}

}  // namespace tubeflow
