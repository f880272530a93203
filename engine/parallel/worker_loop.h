#pragma once
// The loop of one worker of the parallel mode, the same in one process and
// over MPI ranks: take a block of molecule indices, run it into tallies of
// its own, record it, keep it apart and join the kept blocks that the
// complete prefix has reached (waiting while it keeps as many as it may).
// Only where the indices come from differs:
//   CountedBlocks  one process: block b of an atomic counter is the indices
//                  first + b * blockSize on, and the run prefix is grown here
//   LeasedBlocks   over ranks: blocks cut from the leases rank 0 hands this
//                  rank, whose records go to rank 0 (engine/parallel/shared_indices.h),
//                  which tells the rank how far the prefix has reached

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
    WorkerLoop(std::uint64_t blockSize, bool reached) : blockSize(blockSize), enough(reached) {}
    std::uint64_t blockSize;
    // Guards the run's tallies and the records of the index source while the
    // workers run.
    std::mutex mutex;
    // Under the mutex: while a checkpoint sets the tallies of the prefix up to
    // here apart, no block beyond it joins the run's tallies.
    std::uint64_t heldAt = std::numeric_limits<std::uint64_t>::max();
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
    std::uint64_t completePrefixEnd() const { return prefix.end(); }  // under the loop's lock

    std::uint64_t first;
    std::uint64_t blockSize;
    RunPrefix& prefix;
    alignas(64) std::atomic<std::uint64_t> nextBlock{0};  // written at every block
};

// Index source of one rank: the leases rank 0 supplied, each cut into
// blocks of its own size; the records wait for the rank's main thread to send
// them to rank 0, which decides the end of the run.
struct LeasedBlocks {
    LeasedBlocks(std::mutex& mutex, std::uint64_t prefixEnd) : mutex(mutex), prefixEnd(prefixEnd) {}
    // A lease, in blocks of `blockSize`.
    void supply(IndexRange lease, std::uint64_t blockSize) {
        supplied.push_back({lease, std::max<std::uint64_t>(blockSize, 1)});
        unclaimed += lease.count;
    }
    // False while rank 0 has not answered yet.
    bool take(IndexRange& block) {
        std::lock_guard<std::mutex> lock(mutex);
        if (supplied.empty()) return false;
        Lease& front = supplied.front();
        block = {front.left.first, std::min(front.blockSize, front.left.count)};
        front.left.first += block.count;
        front.left.count -= block.count;
        unclaimed -= block.count;
        if (front.left.count == 0) supplied.pop_front();
        return true;
    }
    std::uint64_t record(BlockRecord record) {
        records.push_back(std::move(record));
        return prefixEnd;
    }
    bool reachedTarget() const { return false; }
    std::uint64_t completePrefixEnd() const { return prefixEnd; }  // under the loop's lock

    struct Lease {
        IndexRange left;  // not yet taken
        std::uint64_t blockSize;
    };
    std::mutex& mutex;  // the loop's
    std::deque<Lease> supplied;
    std::uint64_t unclaimed = 0;  // indices supplied that no worker has taken yet
    std::vector<BlockRecord> records;
    std::uint64_t prefixEnd;  // where the complete prefix has reached, as rank 0 last told
};

// Whether the worker may take another block: not while it keeps as many
// blocks beyond the complete prefix as it may. The lowest unfinished block is
// run by a worker that does not wait, so the prefix moves on.
template <class IndexSource>
bool mayTakeBlock(MoleculeWorker& worker, const MoleculeRun& run, RunTallies& tallies, IndexSource& source,
                  WorkerLoop& loop) {
    // A checkpoint may join the kept blocks meanwhile.
    std::lock_guard<std::mutex> joining(worker.joining);
    if (worker.kept.size() < run.keptBlocks) return true;
    std::uint64_t prefixEnd;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        prefixEnd = std::min(source.completePrefixEnd(), loop.heldAt);
    }
    joinKeptBlocks(worker, prefixEnd, run, loop.mutex, tallies);
    return worker.kept.size() < run.keptBlocks;
}

// Worker w's loop, until `enough` is set or a stop is requested.
template <class IndexSource>
void runBlocks(int w, ParallelWorkers& team, RunTallies& tallies, IndexSource& source, WorkerLoop& loop,
               const StopRequest* stop) {
    MoleculeWorker& worker = *team.workers[static_cast<std::size_t>(w)];
    for (;;) {
        if (loop.enough.load(std::memory_order_relaxed)) break;
        if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
        IndexRange block;
        if (!mayTakeBlock(worker, team.run, tallies, source, loop) || !source.take(block)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        BlockRecord record = runMoleculeBlock(team.run, worker, block.first, block.count, stop, &loop.enough);
        record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        {
            std::lock_guard<std::mutex> joining(worker.joining);
            keepBlock(worker, team.run, tallies);
        }
        std::uint64_t prefixEnd;
        {
            std::lock_guard<std::mutex> lock(loop.mutex);
            prefixEnd = std::min(source.record(std::move(record)), loop.heldAt);
            if (source.reachedTarget()) loop.enough.store(true);
        }
        std::lock_guard<std::mutex> joining(worker.joining);
        joinKeptBlocks(worker, prefixEnd, team.run, loop.mutex, tallies);
    }
}

// A checkpoint's tallies (Checkpoints, engine/parallel/parallel_run.h). With
// the joins beyond `end` held back (WorkerLoop::heldAt, set under the loop's
// lock where `end` was read, so that no worker joins past it from then on),
// every worker's kept blocks below `end` join the run's tallies and its own
// tallies are added to them: the run's tallies are then those of the
// molecules up to `end`, until the hold is released. Every block below `end`
// was kept before it was recorded, so none is missed; a worker in the middle
// of a molecule holds no lock, and does not delay it.
inline void joinEveryWorkerUpTo(ParallelWorkers& team, RunTallies& tallies, WorkerLoop& loop, std::uint64_t end) {
    for (auto& w : team.workers) {
        MoleculeWorker& worker = *w;
        std::lock_guard<std::mutex> joining(worker.joining);
        joinKeptBlocks(worker, end, team.run, loop.mutex, tallies);
        std::lock_guard<std::mutex> lock(loop.mutex);
        addWorkerTallies(tallies, worker);
    }
}

inline void holdJoinsAt(WorkerLoop& loop, std::uint64_t end) {
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.heldAt = end;
}

inline void releaseJoins(WorkerLoop& loop) {
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.heldAt = std::numeric_limits<std::uint64_t>::max();
}

}  // namespace tubeflow
