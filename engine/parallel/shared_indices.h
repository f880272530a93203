#pragma once
// The molecule index space of a run over MPI, shared by its ranks. Rank 0
// hands out leases, runs of consecutive indices, to the ranks on request:
// each rank asks for as many as its workers run in LeaseSeconds at the speed
// it measures as it goes (the first lease of a run is one block a thread),
// so that a faster rank takes more of them and every rank asks about as
// often, whatever its size and the speed of the walk. A rank's workers run a
// lease in blocks; the rank reports a lease once all its blocks are done, as
// one record that says which of its molecules left through the exit. From
// those reports rank 0 alone finds the end of the run: one past the molecule
// of the TargetTransmitted-th transmission counted in index order, or, when
// the run is interrupted, the end of the longest complete prefix of indices.
// Every rank then learns that end and drops the blocks its workers completed
// beyond it, which they kept apart, so the run is the same prefix of indices
// as in one process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/loop/error_target.h"
#include "results/region_batches.h"

namespace tubeflow {

// Consecutive molecule indices first .. first + count - 1.
struct IndexRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// What a block of consecutive molecules gave.
struct BlockRecord {
    std::uint64_t first = 0;                 // the index of its first molecule
    std::uint64_t count = 0;                 // molecules run from `first` on (fewer when the run was interrupted)
    std::vector<std::uint32_t> transmitted;  // offsets from `first` of those that left through the exit, ascending
    // For each of them, which criterion regions it landed in (bit k:
    // placement k), for the check points of a run with an error target, and
    // the offsets of those cells in the region, bit after bit.
    std::vector<std::uint32_t> regions;
    std::vector<std::uint32_t> cells;
    int rank = 0;  // the rank that ran it, set where rank 0 receives it (not sent)
    // With rotated copies (empty without, where each is one molecule in one
    // cell): per set bit, the molecule's copies in the region and the number
    // of its cells listed in `cells`; per listed cell, the copies in it.
    std::vector<std::uint32_t> weights;
    std::vector<std::uint32_t> spans;
    std::vector<std::uint32_t> cellCopies;
    // With copies that walk, for each transmitted molecule its copies that
    // left through the exit, in units of 2^-CopyUnitBits of a molecule;
    // empty when each is one whole transmission.
    std::vector<std::uint32_t> exitWeights;
    double seconds = 0.0;  // the worker's time on it (not sent): what the rank's speed is measured by
    // A summary stands for a record whose lists its rank keeps: it holds only
    // `transmittedUnits`, its transmissions in the units of the prefix (its
    // molecules that left through the exit, or with copies that walk the sum
    // of their exit weights), which is all the prefix needs of a lease that
    // ends below the target.
    bool summary = false;
    std::uint64_t transmittedUnits = 0;
};

// The summary of a record: what a rank sends of a lease while the run is far
// from its end.
BlockRecord summaryOf(const BlockRecord& record);

// The time a lease lasts the rank that asks for it.
constexpr double LeaseSeconds = 0.1;

// The records of consecutive blocks as one record from `first` on: the
// blocks that follow on from `first` without a gap, each whole but for the
// last, which may be cut short (an interruption). Their lists run on in order,
// the offsets of the transmitted molecules counted from `first`; the record
// counts the molecules of those blocks.
BlockRecord joinedRecord(std::uint64_t first, std::vector<BlockRecord>& blocks);

// How many indices a rank asks for: what its `threads` workers run in
// LeaseSeconds at `moleculesPerSecond` each (0 while none is measured:
// then `firstLease`), never fewer than `firstLease`.
std::uint64_t leaseToAsk(double moleculesPerSecond, int threads, std::uint64_t firstLease);

// How many indices rank 0 grants a rank that asks for `asked` (at least
// `least`): with `ranks` ranks and `unleased` indices left before the
// expected end of the run (unknown: the largest value), at most half a
// rank's share of those, so that the leases near the end are short and the
// last of them completes soon after the run's end is reached.
std::uint64_t leaseToGrant(std::uint64_t asked, std::uint64_t least, int ranks, std::uint64_t unleased);

// A run that ends at the first check point that meets its error target
// (engine/loop/error_target.h), counted from the counts before its first molecule.
struct PrefixErrorStop {
    ErrorTarget target;
    ErrorCounts start;  // what a continued run read back; zero in a fresh run
    int copies = 0;     // K of the rotated copies of the run, 0 without
};

// The units in which a prefix counts transmissions: `perMolecule` make one
// transmitted molecule, and the prefix starts with `carried` of them.
struct PrefixUnits {
    std::int64_t perMolecule = 1;
    std::int64_t carried = 0;
};

// The complete prefix of indices from the first of the run, grown by block
// records in any order, until it holds TargetTransmitted transmissions or,
// with an error stop, until a check point meets the error target (the check
// points are transmission counts, so the end is a fixed place in the
// molecule order). With copies that walk, transmissions count in `units`,
// from the records' weights: the run ends one past the molecule whose copies
// bring the sum to TargetTransmitted molecules, and the check points fall
// where the sum reaches each multiple of the check interval. With `batches`
// the molecules of the prefix are counted into them as they join, in index
// order (a rotated copy weighs 1/copies of its molecule).
class RunPrefix {
public:
    RunPrefix(std::uint64_t first, std::int64_t TargetTransmitted, const PrefixErrorStop* errorStop = nullptr,
              PrefixUnits units = {}, RegionBatches* batches = nullptr, int copies = 0);
    // A record, or the record in full of a summary added before.
    void add(BlockRecord record);
    // The summary at the end of the prefix that must be had in full to join
    // (its transmissions would reach the target, or the prefix counts regions
    // or batches), or null.
    const BlockRecord* summaryToDetail() const;
    // Whether every record must come in full: the prefix counts each
    // transmission's regions (an error stop, batches).
    bool countsEveryTransmission() const { return stopsAtError_ || batches_ != nullptr; }
    // The run has ended: at TargetTransmitted or at the error target.
    bool reachedTarget() const { return ended_; }
    // One past the last molecule of the prefix: once the run has ended, one
    // past the molecule of its last transmission.
    std::uint64_t end() const { return end_; }
    std::int64_t transmitted() const { return transmitted_ / units_; }  // whole molecules in the prefix
    // The molecules of the prefix that each rank ran (index: the rank; ranks
    // past the end ran none).
    const std::vector<std::uint64_t>& moleculesByRank() const { return moleculesByRank_; }

private:
    void join(const BlockRecord& block);
    bool joinsWhole(const BlockRecord& summary) const;
    void joinWeighted(const BlockRecord& block);
    void countJoined(const BlockRecord& block, std::uint64_t molecules);
    // Where the counting of a block's regions has reached.
    struct RegionCursor {
        std::size_t bit = 0;   // in weights and spans
        std::size_t cell = 0;  // in cells and cellCopies
    };
    void countRegions(const BlockRecord& block, std::size_t from, std::size_t to, RegionCursor& at, double y = 0.0);

    std::uint64_t end_;
    std::int64_t target_;
    std::int64_t transmitted_ = 0;  // in units
    std::int64_t units_ = 1;
    bool stalled_ = false;  // a block of the prefix was cut short: nothing after it joins
    std::map<std::uint64_t, BlockRecord> waiting_;  // blocks beyond the prefix, by their first index
    std::uint64_t first_;
    bool ended_ = false;
    bool stopsAtError_ = false;
    PrefixErrorStop errorStop_;
    ErrorCounts counts_;  // the region counts of the prefix, with those read back
    std::int64_t nextCheck_;  // the transmissions of the next check point
    std::vector<std::uint64_t> moleculesByRank_;
    RegionBatches* batches_ = nullptr;
    double copyWeight_ = 1.0;  // of one rotated copy in the batches
};

// Block records as bytes, for the messages to rank 0.
void packBlockRecords(std::string& bytes, const std::vector<BlockRecord>& records);
std::vector<BlockRecord> unpackBlockRecords(const std::string& bytes, std::size_t from);

// What the coordination asks of the workers of this rank. Called from the
// rank's main thread only.
struct RankWorkers {
    int threads = 1;
    std::uint64_t firstLease = 1;  // indices of the first lease, the least a rank asks for
    std::function<void(IndexRange)> supply;  // a lease for the workers to take, block by block
    std::function<std::uint64_t()> unclaimed;  // indices supplied that no worker has taken yet
    // Moves the records of the blocks finished since the last call into the
    // vector.
    std::function<void(std::vector<BlockRecord>&)> collect;
    // Asks every worker to stop after its current molecule and waits until
    // all have; their last records are then there for collect.
    std::function<void()> stop;
    // Told, now and then, where the complete prefix has reached: the blocks
    // kept apart below it join the run (may be empty).
    std::function<void(std::uint64_t)> prefixReached;
    // Checkpoints (engine/parallel/parallel_run.h). On rank 0 only: whether
    // one is due now (may be empty: none).
    std::function<bool()> checkpointDue;
    // The tallies of this rank's molecules up to `end` set apart: the joins
    // beyond `end` are held back; rank 0 begins a copy of its tallies on a
    // thread of its own (false when it cannot take one now), the other ranks
    // hold the joins beyond `end` until their sum is done.
    std::function<bool(std::uint64_t end)> holdCheckpoint;
    // On rank 0: whether its copy is made (0: not yet, 1: made, -1: it did
    // not fit, and there is no checkpoint).
    std::function<int()> checkpointCopied;
    // A collective call, once every rank has set its tallies apart: begins
    // their sum into rank 0's copy.
    std::function<void()> sumCheckpoint;
    // Whether that sum is done (it does not wait): rank 0 has then handed its
    // copy to be written, and the other ranks' joins go on.
    std::function<bool()> checkpointSummed;
};

struct SharedRunEnd {
    std::uint64_t end = 0;         // one past the last molecule of the run, the same on every rank
    std::int64_t transmitted = 0;  // in the run
    int signalNumber = 0;          // the stop signal that reached any rank, 0 when none did
    std::vector<std::uint64_t> moleculesByRank;  // on rank 0: the molecules of the run each rank ran
};

// Runs the molecule indices of this run from `first` over every rank; a
// collective call, made by the main thread of each rank while its workers
// run. A rank asks for its next lease while it still has half a lease of
// indices that no worker has taken, so its workers do not wait for rank 0's
// answer. `stopSignal` holds the number of a stop signal that
// reached this rank, 0 while none has. `progress`, on rank 0, is told the
// transmissions of the complete prefix (counted over all ranks) as they grow.
// With `errorStop` (given on rank 0) the run ends at the first check point
// that meets its error target; `batches` (rank 0's) count the run's
// molecules by batch, of `copies` rotated copies each (0 without). A
// checkpoint is set apart on every rank at the prefix end rank 0 names
// (rank 0's copy made on a thread of its own), and its sum begun once every
// rank has said it is ready; the ranks go on leasing while it is summed,
// and the run does not stop before the sum is done.
SharedRunEnd shareMoleculeIndices(RankWorkers& workers, std::uint64_t first, std::int32_t TargetTransmitted,
                                  const std::atomic<int>* stopSignal,
                                  const std::function<void(std::int64_t)>& progress,
                                  const PrefixErrorStop* errorStop = nullptr, PrefixUnits units = {},
                                  RegionBatches* batches = nullptr, int copies = 0);

}  // namespace tubeflow
