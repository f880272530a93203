#pragma once
// The loop of one worker of the parallel mode, the same in one process and
// over MPI ranks: flush its tallies when a 32-bit cell could overflow in the
// next block, take a block of molecule indices, run it, record it, and trim
// the list of what it ran that may lie past the end of the run. Only where
// the indices come from differs:
//   CountedBlocks  one process: block b of an atomic counter is the indices
//                  first + b * blockSize on, and the run prefix is grown here
//   LeasedBlocks   over ranks: blocks cut from the leases rank 0 hands this
//                  rank, whose records go to rank 0 (engine/parallel/shared_indices.h)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/parallel/parallel_run.h"
#include "engine/parallel/shared_indices.h"

namespace tubeflow {

// What the workers of one loop share.
struct WorkerLoop {
    WorkerLoop(int workerCount, std::uint64_t blockSize, bool reached)
        : blockSize(blockSize), ran(static_cast<std::size_t>(workerCount)), enough(reached) {}
    std::uint64_t blockSize;
    // Guards the run's tallies, `ran` and the records of the index source
    // while the workers run.
    std::mutex mutex;
    std::vector<std::vector<IndexRange>> ran;  // each worker's blocks not known to lie in the prefix
    // On a cache line of its own: every worker reads it after every molecule,
    // while the mutex is written at every block.
    alignas(64) std::atomic<bool> enough;
};

// Index source of one process.
struct CountedBlocks {
    CountedBlocks(std::uint64_t first, std::uint64_t blockSize, RunPrefix& prefix)
        : first(first), blockSize(blockSize), prefix(prefix) {}
    bool take(IndexRange& block) {
        block = {first + nextBlock.fetch_add(1) * blockSize, blockSize};
        return true;
    }
    // Under the loop's lock: the end of the complete prefix after `record`.
    std::uint64_t record(BlockRecord record) {
        prefix.add(std::move(record));
        return prefix.end();
    }
    bool reachedTarget() const { return prefix.reachedTarget(); }

    std::uint64_t first;
    std::uint64_t blockSize;
    RunPrefix& prefix;
    alignas(64) std::atomic<std::uint64_t> nextBlock{0};  // written at every block
};

// Index source of one rank: what rank 0 supplied, cut into blocks; the
// records wait for the rank's main thread to send them to rank 0, which
// decides the end of the run.
struct LeasedBlocks {
    LeasedBlocks(std::mutex& mutex, std::uint64_t blockSize, std::uint64_t prefixEnd)
        : mutex(mutex), blockSize(blockSize), prefixEnd(prefixEnd) {}
    // False while rank 0 has not answered yet.
    bool take(IndexRange& block) {
        std::lock_guard<std::mutex> lock(mutex);
        if (supplied.empty()) return false;
        IndexRange& front = supplied.front();
        block = {front.first, std::min(blockSize, front.count)};
        front.first += block.count;
        front.count -= block.count;
        unclaimed -= block.count;
        if (front.count == 0) supplied.pop_front();
        return true;
    }
    std::uint64_t record(BlockRecord record) {
        records.push_back(std::move(record));
        return prefixEnd;
    }
    bool reachedTarget() const { return false; }

    std::mutex& mutex;  // the loop's
    std::uint64_t blockSize;
    std::deque<IndexRange> supplied;
    std::uint64_t unclaimed = 0;  // indices supplied that no worker has taken yet
    std::vector<BlockRecord> records;
    std::uint64_t prefixEnd;  // where the complete prefix has reached, as rank 0 last told
};

// Adds the worker's tallies into the run's, under the loop's lock, when
// `molecules` more could take a 32-bit cell past 2^32 - 1 (flushBefore).
inline void flushIfFull(MoleculeWorker& worker, std::uint64_t molecules, const MoleculeRun& run, std::mutex& mutex,
                        RunTallies& tallies, int sign) {
    if (!flushBefore(worker, molecules, run)) return;
    std::lock_guard<std::mutex> lock(mutex);
    addWorkerTallies(tallies, worker, sign);
    worker.transmittedSinceFlush = 0;
}

// Worker w's loop, until `enough` is set or a stop is requested.
template <class IndexSource>
void runBlocks(int w, ParallelWorkers& team, RunTallies& tallies, IndexSource& source, WorkerLoop& loop,
               const StopRequest* stop) {
    MoleculeWorker& worker = *team.workers[static_cast<std::size_t>(w)];
    for (;;) {
        if (loop.enough.load(std::memory_order_relaxed)) break;
        if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
        flushIfFull(worker, loop.blockSize, team.run, loop.mutex, tallies, +1);
        IndexRange block;
        if (!source.take(block)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        BlockRecord record = runMoleculeBlock(team.run, worker, block.first, block.count, stop, &loop.enough);
        const IndexRange range{record.first, record.count};
        std::lock_guard<std::mutex> lock(loop.mutex);
        const std::uint64_t end = source.record(std::move(record));
        std::vector<IndexRange>& mine = loop.ran[static_cast<std::size_t>(w)];
        if (range.count > 0) mine.push_back(range);
        mine.erase(std::remove_if(mine.begin(), mine.end(),
                                  [end](const IndexRange& r) { return r.first + r.count <= end; }),
                   mine.end());
        if (source.reachedTarget()) loop.enough.store(true);
    }
}

}  // namespace tubeflow
