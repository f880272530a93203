#include "engine/parallel/shared_indices.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine/parallel/ranks.h"

namespace tubeflow {

namespace {

// The messages of the coordination. To rank 0: a report (the records of the
// leases completed, a wish for another lease, a stop signal seen), once told
// to stop the final report, and a lease's record in full when asked for it.
// From rank 0: a lease, where the complete prefix has reached (so that
// workers that keep blocks apart join them), the word to stop, a wish for a
// lease's record in full, and, once the end is found, that the run is done.
// A checkpoint: rank 0 names its prefix end to every rank, which sets its
// tallies apart, answers that it is ready and takes part in their sum.
enum Tag : int { Report = 1, FinalReport = 2, Indices = 3, Stop = 4, PrefixReached = 5, Checkpoint = 6,
                 CheckpointReady = 7, DetailWanted = 8, Detail = 9, Done = 10 };

// How long the main thread of a rank sleeps when nothing is to be done: from
// 50 microseconds after something was, doubled with each idle turn up to
// rank 0's longest pause (it answers within that) or another rank's (it
// reports within that). A rank holds half a lease in hand, far longer, so
// the threads never wait for the answer, and the main threads of idle ranks
// cost little of the cores that the workers share.
constexpr auto LeadPause = std::chrono::microseconds(500);
constexpr auto FollowPause = std::chrono::microseconds(2000);

class Idle {
public:
    explicit Idle(std::chrono::microseconds longest) : longest_(longest) {}
    void busy() { pause_ = Shortest; }
    void wait() {
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(2 * pause_, longest_);
    }

private:
    static constexpr std::chrono::microseconds Shortest{50};
    std::chrono::microseconds longest_;
    std::chrono::microseconds pause_ = Shortest;
};

// Appends the value's own bytes, in this machine's layout. T must be trivially copyable, and get
// must read the same types in the same order, since nothing in the message marks them.
template <typename T>
void put(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T get(const std::string& bytes, std::size_t& at) {
    T value{};
    // `at` moves only after this check has passed, so it never goes beyond the size and the
    // unsigned difference cannot wrap.
    if (bytes.size() - at < sizeof value) throw std::runtime_error("a message between ranks is cut short");
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

// A list of 32-bit words: its length, then the words.
void putWords(std::string& bytes, const std::vector<std::uint32_t>& words) {
    // The length goes out as 64 bits whatever size_t is, because getWords reads exactly that.
    put(bytes, static_cast<std::uint64_t>(words.size()));
    bytes.append(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint32_t));
}

std::vector<std::uint32_t> getWords(const std::string& bytes, std::size_t& at) {
    const std::uint64_t count = get<std::uint64_t>(bytes, at);
    // Dividing the bytes left, rather than multiplying count, keeps a huge count from wrapping:
    // 2^62 words times 4 bytes would come out as 0 and pass. The check also comes before the
    // vector is allocated.
    if (count > (bytes.size() - at) / sizeof(std::uint32_t)) {
        throw std::runtime_error("a message between ranks is cut short");
    }
    std::vector<std::uint32_t> words(count);
    std::memcpy(words.data(), bytes.data() + at, count * sizeof(std::uint32_t));
    at += count * sizeof(std::uint32_t);
    return words;
}

void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& words) {
    to.insert(to.end(), words.begin(), words.end());
}

struct ReportHeader {
    std::uint64_t asked = 0;  // indices wished for, 0: none
    std::uint64_t least = 0;  // the least lease worth having
    std::int32_t signalNumber = 0;
};

constexpr std::size_t ReportHeaderSize = 2 * sizeof(std::uint64_t) + sizeof(std::int32_t);

std::string packReport(const ReportHeader& header, const std::vector<BlockRecord>& records) {
    std::string bytes;
    put(bytes, header.asked);
    put(bytes, header.least);
    put(bytes, header.signalNumber);
    packBlockRecords(bytes, records);
    return bytes;
}

ReportHeader reportHeader(const std::string& bytes) {
    std::size_t at = 0;
    ReportHeader header;
    header.asked = get<std::uint64_t>(bytes, at);
    header.least = get<std::uint64_t>(bytes, at);
    header.signalNumber = get<std::int32_t>(bytes, at);
    return header;
}

// The leases of one rank as the rank sees them: the records of each one's
// blocks as its workers finish them, and the speed of the workers, from
// the time each block took its worker (so that a rank that waited for a
// lease does not count the wait as slowness). Unless every record must go
// in full, a finished lease goes as its summary, and its full record stays
// here until the prefix passes it or rank 0 asks for it.
class RankLeases {
public:
    explicit RankLeases(const RankWorkers& workers) : threads_(workers.threads), firstLease_(workers.firstLease) {}

    void sendInFull(bool inFull) { inFull_ = inFull; }

    void leased(IndexRange lease) {
        held_.emplace(lease.first, Held{lease, 0, {}});
        lastLease_ = lease.count;
    }

    // The workers' records, each into its lease; a lease whose blocks are all
    // done moves into `done` as one record.
    void add(std::vector<BlockRecord>& records, std::vector<BlockRecord>& done) {
        for (BlockRecord& record : records) {
            molecules_ += static_cast<double>(record.count);
            seconds_ += record.seconds;
            auto lease = held_.upper_bound(record.first);
            if (lease == held_.begin()) continue;  // not of a lease of this rank's: cannot happen
            --lease;
            Held& held = lease->second;
            held.molecules += record.count;
            held.blocks.push_back(std::move(record));
            if (held.molecules == held.lease.count) {
                done.push_back(toSend(joinedRecord(held.lease.first, held.blocks)));
                held_.erase(lease);
            }
        }
        records.clear();
        // The speed of the last second or so of the workers' time.
        if (seconds_ > threads_ * 1.0) {
            molecules_ /= 2;
            seconds_ /= 2;
        }
    }

    // At the stop: every lease still held, as the record of its complete
    // part (of no molecule when its first block was not done).
    void takeRemaining(std::vector<BlockRecord>& into) {
        for (auto& [first, held] : held_) into.push_back(toSend(joinedRecord(first, held.blocks)));
        held_.clear();
    }

    // The prefix has reached `end`: the full records below it are not needed.
    void passed(std::uint64_t end) {
        while (!kept_.empty() && kept_.begin()->first + kept_.begin()->second.count <= end) kept_.erase(kept_.begin());
    }
    // The full record of the lease from `first`, once, as bytes.
    std::string inFull(std::uint64_t first) {
        std::vector<BlockRecord> record;
        const auto kept = kept_.find(first);
        if (kept != kept_.end()) {
            record.push_back(std::move(kept->second));
            kept_.erase(kept);
        }
        std::string bytes;
        packBlockRecords(bytes, record);
        return bytes;
    }

    std::uint64_t toAsk() const {
        return leaseToAsk(seconds_ > 0.0 ? molecules_ / seconds_ : 0.0, threads_, firstLease_);
    }
    // Whether to ask for the next lease: less than half a lease is left that
    // no worker has taken (half the last one, when rank 0 granted less than
    // was asked for: the run is near its end).
    bool wants(std::uint64_t unclaimed) const {
        return unclaimed < std::max<std::uint64_t>(std::min(toAsk(), lastLease_) / 2, 1);
    }
    std::uint64_t least() const { return firstLease_; }

private:
    BlockRecord toSend(BlockRecord record) {
        if (inFull_) return record;
        BlockRecord summary = summaryOf(record);
        kept_.emplace(record.first, std::move(record));
        return summary;
    }

    struct Held {
        IndexRange lease;
        std::uint64_t molecules = 0;  // in its blocks done
        std::vector<BlockRecord> blocks;
    };
    int threads_;
    std::uint64_t firstLease_;
    std::map<std::uint64_t, Held> held_;  // by first index
    bool inFull_ = true;
    std::map<std::uint64_t, BlockRecord> kept_;  // the full records of the summaries sent, by first index
    std::uint64_t lastLease_ = std::numeric_limits<std::uint64_t>::max();  // indices of the last lease given
    double molecules_ = 0.0;  // run by the workers, over
    double seconds_ = 0.0;    // the workers' time on them
};

// Rank 0: hands out leases, gathers every rank's records and decides the end.
SharedRunEnd leadRanks(RankWorkers& workers, std::uint64_t first, std::int32_t TargetTransmitted,
                       const std::atomic<int>* stopSignal, const std::function<void(std::int64_t)>& progress,
                       const PrefixErrorStop* errorStop, PrefixUnits units, RegionBatches* batches, int copies) {
    RunPrefix prefix(first, TargetTransmitted, errorStop, units, batches, copies);
    const int ranks = rankCount();
    std::uint64_t next = first;
    // The indices left before where the run is expected to end, from the
    // share of the prefix's molecules that transmitted so far.
    // (Before a hundred have, at least a molecule a transmission.)
    const auto unleased = [&]() {
        const std::int64_t transmitted = prefix.transmitted();
        const double perTransmission =
            transmitted < 100 ? 1.0 : static_cast<double>(prefix.end() - first) / static_cast<double>(transmitted);
        const double expectedEnd = static_cast<double>(prefix.end()) +
                                   static_cast<double>(std::max<std::int64_t>(TargetTransmitted - transmitted, 0)) *
                                       perTransmission;
        return expectedEnd > static_cast<double>(next) ? static_cast<std::uint64_t>(expectedEnd - next) : 0;
    };
    // The leases given out that the prefix has not passed: by first index,
    // their end and rank. A rank is told where the prefix has reached when it
    // passes one of its leases (the only indices of its kept blocks).
    std::map<std::uint64_t, std::pair<std::uint64_t, int>> leasedOut;
    std::vector<std::uint64_t> told(static_cast<std::size_t>(ranks), first);
    std::vector<char> toTell(static_cast<std::size_t>(ranks), 0);
    const auto grant = [&](std::uint64_t asked, std::uint64_t least, int rank) {
        const IndexRange range{next, leaseToGrant(asked, least, ranks, unleased())};
        next += range.count;
        leasedOut.emplace(range.first, std::make_pair(range.first + range.count, rank));
        return range;
    };
    const auto take = [&](std::vector<BlockRecord>& records, int rank) {
        for (BlockRecord& record : records) {
            record.rank = rank;
            prefix.add(std::move(record));
        }
        records.clear();
        while (!leasedOut.empty() && leasedOut.begin()->second.first <= prefix.end()) {
            toTell[static_cast<std::size_t>(leasedOut.begin()->second.second)] = 1;
            leasedOut.erase(leasedOut.begin());
        }
        if (progress) progress(prefix.transmitted());
    };
    // The summary at the prefix's end that must come in full is asked for
    // once, from the rank that ran it (rank 0's own leases are always whole).
    std::uint64_t detailAsked = std::numeric_limits<std::uint64_t>::max();
    const auto askForDetail = [&]() {
        const BlockRecord* summary = prefix.summaryToDetail();
        if (summary == nullptr || summary->first == detailAsked) return false;
        detailAsked = summary->first;
        std::string bytes;
        put(bytes, summary->first);
        sendBytes(summary->rank, DetailWanted, bytes);
        return true;
    };
    const auto tellPrefixEnd = [&]() {
        std::string bytes;
        put(bytes, prefix.end());
        for (int rank = 1; rank < ranks; ++rank) {
            const auto r = static_cast<std::size_t>(rank);
            if (!toTell[r] || told[r] == prefix.end()) continue;
            sendBytes(rank, PrefixReached, bytes);
            told[r] = prefix.end();
            toTell[r] = 0;
        }
    };

    RankLeases own(workers);
    const int others = ranks - 1;
    int finalReports = 0;
    int signalNumber = 0;
    bool stopping = false;
    std::uint64_t checkpointEnd = first;  // of the last checkpoint
    // A checkpoint: rank 0's copy being made, the other ranks setting theirs
    // apart, their sum.
    enum class Phase { None, Copying, AwaitingReady, Summing } checkpoint = Phase::None;
    int awaitingReady = 0;  // ranks yet to set a checkpoint's tallies apart
    const auto checkpointGoesOn = [&]() {
        if (checkpoint == Phase::Copying) {
            const int copied = workers.checkpointCopied();
            if (copied == 0) return;
            // A copy taken as the run ends is not written: the end's files follow.
            if (copied < 0 || stopping || signalNumber != 0 || prefix.reachedTarget()) {
                checkpoint = Phase::None;
                return;
            }
            std::string bytes;
            put(bytes, checkpointEnd);
            for (int rank = 1; rank <= others; ++rank) sendBytes(rank, Checkpoint, bytes);
            awaitingReady = others;
            checkpoint = Phase::AwaitingReady;
        }
        if (checkpoint == Phase::AwaitingReady && awaitingReady == 0) {
            workers.sumCheckpoint();
            checkpoint = Phase::Summing;
        }
        if (checkpoint == Phase::Summing && workers.checkpointSummed()) checkpoint = Phase::None;
    };
    std::vector<BlockRecord> records;
    std::vector<BlockRecord> done;
    Idle idle(LeadPause);
    while (!stopping || finalReports < others) {
        bool busy = false;
        if (!stopping && own.wants(workers.unclaimed())) {
            const IndexRange range = grant(own.toAsk(), own.least(), 0);
            own.leased(range);
            workers.supply(range);
        }
        workers.collect(records);
        if (!records.empty()) {
            own.add(records, done);
            take(done, 0);
        }
        if (workers.prefixReached) workers.prefixReached(prefix.end());
        if (!stopping && checkpoint == Phase::None && workers.checkpointDue && workers.checkpointDue() &&
            signalNumber == 0 && !prefix.reachedTarget() && prefix.end() > checkpointEnd &&
            workers.holdCheckpoint(prefix.end())) {
            checkpointEnd = prefix.end();
            checkpoint = Phase::Copying;
        }
        checkpointGoesOn();

        int from = 0;
        int tag = 0;
        std::string bytes;
        while (receiveBytesIfAny(from, tag, bytes)) {
            busy = true;
            if (tag == Report) {
                const ReportHeader header = reportHeader(bytes);
                if (header.signalNumber != 0 && signalNumber == 0) signalNumber = header.signalNumber;
                records = unpackBlockRecords(bytes, ReportHeaderSize);
                take(records, from);
                if (header.asked != 0 && !stopping) {
                    const IndexRange range = grant(header.asked, header.least, from);
                    std::string reply;
                    put(reply, range.first);
                    put(reply, range.count);
                    put(reply, prefix.end());
                    put(reply, static_cast<std::uint8_t>(prefix.countsEveryTransmission()));
                    sendBytes(from, Indices, reply);
                    told[static_cast<std::size_t>(from)] = prefix.end();
                }
            } else if (tag == FinalReport || tag == Detail) {
                records = unpackBlockRecords(bytes, 0);
                take(records, from);
                if (tag == FinalReport) ++finalReports;
            } else if (tag == CheckpointReady) {
                --awaitingReady;
            }
        }
        busy |= askForDetail();
        const int signalHere = stopSignal != nullptr ? stopSignal->load() : 0;
        if (signalHere != 0 && signalNumber == 0) signalNumber = signalHere;
        if (!stopping) tellPrefixEnd();
        checkpointGoesOn();
        if (!stopping && checkpoint == Phase::None && (prefix.reachedTarget() || signalNumber != 0)) {
            stopping = true;
            for (int rank = 1; rank <= others; ++rank) sendBytes(rank, Stop, std::string());
            workers.stop();
            workers.collect(records);
            own.add(records, done);
            own.takeRemaining(done);
            take(done, 0);
            busy = true;
        }
        if (busy) {
            idle.busy();
        } else {
            idle.wait();
        }
    }
    // The final reports may leave a summary at the prefix's end that reaches
    // the target: its rank still holds it in full.
    while (prefix.summaryToDetail() != nullptr) {
        askForDetail();
        int from = 0;
        int tag = 0;
        std::string bytes;
        if (!receiveBytesIfAny(from, tag, bytes)) {
            idle.wait();
            continue;
        }
        if (tag != Detail) continue;
        records = unpackBlockRecords(bytes, 0);
        take(records, from);
        // A lease no longer held in full (cannot happen) ends the prefix there.
        if (prefix.summaryToDetail() != nullptr && prefix.summaryToDetail()->first == detailAsked) break;
    }
    for (int rank = 1; rank <= others; ++rank) sendBytes(rank, Done, std::string());
    SharedRunEnd result{prefix.end(), prefix.transmitted(), signalNumber, prefix.moleculesByRank()};
    result.moleculesByRank.resize(static_cast<std::size_t>(ranks), 0);
    std::int64_t end = static_cast<std::int64_t>(result.end);
    std::int64_t signal = result.signalNumber;
    broadcastInteger(end);
    broadcastInteger(result.transmitted);
    broadcastInteger(signal);
    return result;
}

// Any other rank: asks rank 0 for leases and reports their records to it.
SharedRunEnd followRanks(RankWorkers& workers, const std::atomic<int>* stopSignal) {
    RankLeases own(workers);
    bool summing = false;  // a checkpoint's tallies
    bool asked = false;  // for a lease, not yet given
    bool signalReported = false;
    bool stopping = false;
    std::vector<BlockRecord> records;
    std::vector<BlockRecord> done;
    Idle idle(FollowPause);
    while (!stopping) {
        bool busy = false;
        workers.collect(records);
        own.add(records, done);
        ReportHeader header;
        if (!asked && own.wants(workers.unclaimed())) {
            header.asked = own.toAsk();
            header.least = own.least();
        }
        const int signalNumber = stopSignal != nullptr ? stopSignal->load() : 0;
        if (signalNumber != 0 && !signalReported) header.signalNumber = signalNumber;
        if (!done.empty() || header.asked != 0 || header.signalNumber != 0) {
            sendBytes(0, Report, packReport(header, done));
            done.clear();
            asked |= header.asked != 0;
            signalReported |= header.signalNumber != 0;
            busy = true;
        }
        int from = 0;
        int tag = 0;
        std::string bytes;
        while (!stopping && receiveBytesIfAny(from, tag, bytes)) {
            busy = true;
            if (tag == Indices) {
                std::size_t at = 0;
                IndexRange range;
                range.first = get<std::uint64_t>(bytes, at);
                range.count = get<std::uint64_t>(bytes, at);
                const std::uint64_t prefixEnd = get<std::uint64_t>(bytes, at);
                own.sendInFull(get<std::uint8_t>(bytes, at) != 0);
                own.leased(range);
                workers.supply(range);
                if (workers.prefixReached) workers.prefixReached(prefixEnd);
                own.passed(prefixEnd);
                asked = false;
            } else if (tag == PrefixReached) {
                std::size_t at = 0;
                const std::uint64_t prefixEnd = get<std::uint64_t>(bytes, at);
                if (workers.prefixReached) workers.prefixReached(prefixEnd);
                own.passed(prefixEnd);
            } else if (tag == DetailWanted) {
                std::size_t at = 0;
                sendBytes(0, Detail, own.inFull(get<std::uint64_t>(bytes, at)));
            } else if (tag == Checkpoint) {
                std::size_t at = 0;
                const std::uint64_t end = get<std::uint64_t>(bytes, at);
                workers.holdCheckpoint(end);
                sendBytes(0, CheckpointReady, std::string());
                workers.sumCheckpoint();
                summing = true;
            } else if (tag == Stop) {
                stopping = true;
            }
        }
        if (summing && workers.checkpointSummed()) summing = false;
        if (busy) {
            idle.busy();
        } else {
            idle.wait();
        }
    }
    // Rank 0 stops only once a checkpoint's sum is done there; this rank's
    // part of it may still be under way.
    while (summing && !workers.checkpointSummed()) idle.wait();
    workers.stop();
    workers.collect(records);
    own.add(records, done);
    own.takeRemaining(done);
    std::string bytes;
    packBlockRecords(bytes, done);
    sendBytes(0, FinalReport, bytes);
    // Rank 0 may yet want a lease in full, until it has found the end.
    for (;;) {
        int from = 0;
        int tag = 0;
        if (!receiveBytesIfAny(from, tag, bytes)) {
            idle.wait();
            continue;
        }
        if (tag == Done) break;
        if (tag == DetailWanted) {
            std::size_t at = 0;
            sendBytes(0, Detail, own.inFull(get<std::uint64_t>(bytes, at)));
        }
    }
    std::int64_t end = 0;
    std::int64_t transmitted = 0;
    std::int64_t signal = 0;
    broadcastInteger(end);
    broadcastInteger(transmitted);
    broadcastInteger(signal);
    return SharedRunEnd{static_cast<std::uint64_t>(end), transmitted, static_cast<int>(signal), {}};
}

}  // namespace

RunPrefix::RunPrefix(std::uint64_t first, std::int64_t TargetTransmitted, const PrefixErrorStop* errorStop,
                     PrefixUnits units, RegionBatches* batches, int copies)
    : end_(first),
      target_(TargetTransmitted > 0 ? TargetTransmitted * units.perMolecule : 0),
      transmitted_(target_ > 0 ? units.carried : 0),
      units_(units.perMolecule),
      first_(first),
      nextCheck_(std::numeric_limits<std::int64_t>::max()),
      batches_(batches != nullptr && batches->held() ? batches : nullptr),
      copyWeight_(1.0 / std::max(copies, 1)) {
    ended_ = target_ == 0;
    if (errorStop != nullptr) {
        stopsAtError_ = true;
        errorStop_ = *errorStop;
        counts_ = errorStop->start;
        nextCheck_ = nextCheckPoint(errorStop->target, 0);
        // The check point before the first molecule: what was read back may
        // already meet the target.
        if (meetsErrorTarget(counts_, errorStop_.target.relativeError)) ended_ = true;
    }
}

// Adds the region arrivals of transmissions from .. to - 1 of a block,
// from where `at` stands in its lists: each a whole molecule, or with
// rotated copies its copies' weight of 1/K each, and the weight's square;
// with copies that walk, also its product with the molecule's weight y in TR.
// With batches, each transmission and its region cells go into its batch
// (its weight in TR: y where the copies walk, 1 otherwise).
void RunPrefix::countRegions(const BlockRecord& b, std::size_t from, std::size_t to, RegionCursor& at, double y) {
    if (!stopsAtError_ && batches_ == nullptr) return;
    const std::size_t K = counts_.ConfigurationCount > 0 ? counts_.cells.size() / counts_.ConfigurationCount : 0;
    const std::size_t regionCells = batches_ != nullptr ? batches_->regionCells() : 0;
    const bool weighted = !b.weights.empty() || !b.spans.empty();
    const double copy = 1.0 / std::max(errorStop_.copies, 1);  // a power of two: exact
    for (std::size_t i = from; i < to && i < b.regions.size(); ++i) {
        double* batch = nullptr;
        if (batches_ != nullptr && i < b.transmitted.size()) {
            batch = batchRow(*batches_, b.first + b.transmitted[i]);
            batch[1] += b.exitWeights.empty() ? 1.0 : y;
        }
        for (std::uint32_t bits = b.regions[i]; bits != 0; bits &= bits - 1, ++at.bit) {
            const std::size_t k = static_cast<std::size_t>(__builtin_ctz(bits));
            const double w = weighted && at.bit < b.weights.size() ? b.weights[at.bit] * copy : 1.0;
            if (stopsAtError_) {
                counts_.regions[k] += w;
                counts_.regionSquares[k] += w * w;
                counts_.regionProducts[k] += w * y;
            }
            const std::size_t cells = weighted ? (at.bit < b.spans.size() ? b.spans[at.bit] : 0) : 1;
            for (std::size_t j = 0; j < cells && at.cell < b.cells.size(); ++j, ++at.cell) {
                const std::uint32_t cell = b.cells[at.cell];
                if (stopsAtError_) {
                    const double n = weighted && at.cell < b.cellCopies.size() ? b.cellCopies[at.cell] * copy : 1.0;
                    if (counts_.uniformity && cell < K) counts_.cells[k * K + cell] += n;
                }
                if (batch != nullptr && cell < regionCells) {
                    batch[2 + k * regionCells + cell] +=
                        weighted && at.cell < b.cellCopies.size() ? b.cellCopies[at.cell] * copyWeight_ : 1.0;
                }
            }
        }
    }
}

// Joins a block whose transmissions carry weights (copies that walk), up to
// the molecule that brings the sum to the target, or to a check point that
// meets the error target: a check point falls at the molecule whose copies
// bring the weighted sum to its next multiple of the check interval.
void RunPrefix::joinWeighted(const BlockRecord& b) {
    RegionCursor cell;  // in its lists of regions
    for (std::size_t i = 0; i < b.transmitted.size() && i < b.exitWeights.size(); ++i) {
        transmitted_ += b.exitWeights[i];
        const std::uint64_t at = b.first + b.transmitted[i] + 1;
        bool ends = transmitted_ >= target_;
        const double y = std::ldexp(static_cast<double>(b.exitWeights[i]), -CopyUnitBits);
        if (!stopsAtError_) countRegions(b, i, i + 1, cell, y);
        if (stopsAtError_) {
            countRegions(b, i, i + 1, cell, y);
            counts_.TR += y;
            counts_.TRsquares += y * y;
            if (!ends && transmitted_ >= nextCheck_ * units_) {
                counts_.MolNum = errorStop_.start.MolNum + static_cast<double>(at - first_);
                ends = meetsErrorTarget(counts_, errorStop_.target.relativeError);
                nextCheck_ = nextCheckPoint(errorStop_.target, transmitted_ / units_);
            }
        }
        if (ends) {
            countJoined(b, at - end_);
            end_ = at;
            ended_ = true;
            return;
        }
    }
    countJoined(b, b.count);
    end_ += b.count;
}

// Joins the block whose first index is end_, or its part up to the end of the
// run, stopping at every check point that falls in it.
void RunPrefix::join(const BlockRecord& b) {
    if (!b.exitWeights.empty()) {
        joinWeighted(b);
        return;
    }
    const std::size_t n = b.transmitted.size();
    std::size_t joined = 0;  // of its transmissions
    RegionCursor cell;       // in its lists of regions
    for (;;) {
        const std::int64_t stop = std::min(target_, nextCheck_);
        const auto needed = static_cast<std::size_t>(stop - transmitted_);
        if (n - joined < needed) {
            countRegions(b, joined, n, cell);
            transmitted_ += static_cast<std::int64_t>(n - joined);
            countJoined(b, b.count);
            end_ += b.count;
            return;
        }
        countRegions(b, joined, joined + needed, cell);
        joined += needed;
        transmitted_ = stop;
        const std::uint64_t at = b.first + b.transmitted[joined - 1] + 1;
        bool ends = stop == target_;
        if (!ends) {
            // Every molecule of the prefix ended in one of the four ways: MolNum grows by one each.
            counts_.TR = errorStop_.start.TR + static_cast<double>(transmitted_);
            counts_.MolNum = errorStop_.start.MolNum + static_cast<double>(at - first_);
            ends = meetsErrorTarget(counts_, errorStop_.target.relativeError);
            nextCheck_ = nextCheckPoint(errorStop_.target, transmitted_);
        }
        if (ends) {
            countJoined(b, at - end_);
            end_ = at;
            ended_ = true;
            return;
        }
    }
}

void RunPrefix::countJoined(const BlockRecord& b, std::uint64_t molecules) {
    if (batches_ != nullptr) addEnteredMolecules(*batches_, b.first, molecules);
    const std::size_t rank = static_cast<std::size_t>(std::max(b.rank, 0));
    if (moleculesByRank_.size() <= rank) moleculesByRank_.resize(rank + 1, 0);
    moleculesByRank_[rank] += molecules;
}

bool RunPrefix::joinsWhole(const BlockRecord& summary) const {
    return !countsEveryTransmission() &&
           static_cast<std::int64_t>(summary.transmittedUnits) < std::min(target_, nextCheck_) - transmitted_;
}

void RunPrefix::add(BlockRecord record) {
    if (reachedTarget() || record.first < end_) return;
    waiting_.insert_or_assign(record.first, std::move(record));
    // A block cut short by an interruption ends the prefix: the block after
    // it starts beyond its end, so it never joins.
    for (auto block = waiting_.find(end_); block != waiting_.end() && !reachedTarget(); block = waiting_.find(end_)) {
        const BlockRecord& b = block->second;
        if (b.count == 0) break;
        if (b.summary) {
            if (!joinsWhole(b)) break;  // until it comes in full
            transmitted_ += static_cast<std::int64_t>(b.transmittedUnits);
            countJoined(b, b.count);
            end_ += b.count;
        } else {
            join(b);
        }
        waiting_.erase(block);
    }
}

const BlockRecord* RunPrefix::summaryToDetail() const {
    if (reachedTarget()) return nullptr;
    const auto block = waiting_.find(end_);
    return block != waiting_.end() && block->second.summary && block->second.count > 0 ? &block->second : nullptr;
}

BlockRecord summaryOf(const BlockRecord& record) {
    BlockRecord summary;
    summary.first = record.first;
    summary.count = record.count;
    summary.rank = record.rank;
    summary.summary = true;
    if (record.exitWeights.empty()) {
        summary.transmittedUnits = record.transmitted.size();
    } else {
        for (const std::uint32_t w : record.exitWeights) summary.transmittedUnits += w;
    }
    return summary;
}

void packBlockRecords(std::string& bytes, const std::vector<BlockRecord>& records) {
    put(bytes, static_cast<std::uint64_t>(records.size()));
    for (const BlockRecord& record : records) {
        put(bytes, record.first);
        put(bytes, record.count);
        put(bytes, static_cast<std::uint8_t>(record.summary));
        if (record.summary) {
            put(bytes, record.transmittedUnits);
            continue;
        }
        putWords(bytes, record.transmitted);
        putWords(bytes, record.exitWeights);
        putWords(bytes, record.regions);
        putWords(bytes, record.cells);
        putWords(bytes, record.weights);
        putWords(bytes, record.spans);
        putWords(bytes, record.cellCopies);
    }
}

std::vector<BlockRecord> unpackBlockRecords(const std::string& bytes, std::size_t at) {
    std::vector<BlockRecord> records(get<std::uint64_t>(bytes, at));
    for (BlockRecord& record : records) {
        record.first = get<std::uint64_t>(bytes, at);
        record.count = get<std::uint64_t>(bytes, at);
        record.summary = get<std::uint8_t>(bytes, at) != 0;
        if (record.summary) {
            record.transmittedUnits = get<std::uint64_t>(bytes, at);
            continue;
        }
        record.transmitted = getWords(bytes, at);
        record.exitWeights = getWords(bytes, at);
        record.regions = getWords(bytes, at);
        record.cells = getWords(bytes, at);
        record.weights = getWords(bytes, at);
        record.spans = getWords(bytes, at);
        record.cellCopies = getWords(bytes, at);
    }
    return records;
}

BlockRecord joinedRecord(std::uint64_t first, std::vector<BlockRecord>& blocks) {
    std::sort(blocks.begin(), blocks.end(),
              [](const BlockRecord& a, const BlockRecord& b) { return a.first < b.first; });
    BlockRecord joined;
    joined.first = first;
    std::uint64_t end = first;
    for (const BlockRecord& block : blocks) {
        if (block.first != end) break;
        for (const std::uint32_t offset : block.transmitted) {
            joined.transmitted.push_back(static_cast<std::uint32_t>(block.first - first + offset));
        }
        append(joined.regions, block.regions);
        append(joined.cells, block.cells);
        append(joined.weights, block.weights);
        append(joined.spans, block.spans);
        append(joined.cellCopies, block.cellCopies);
        append(joined.exitWeights, block.exitWeights);
        joined.seconds += block.seconds;
        end += block.count;
        if (block.count == 0) break;
    }
    joined.count = end - first;
    return joined;
}

std::uint64_t leaseToAsk(double moleculesPerSecond, int threads, std::uint64_t firstLease) {
    // Offsets within a lease are 32-bit.
    constexpr double Largest = std::numeric_limits<std::int32_t>::max();
    const double timed = std::min(moleculesPerSecond * threads * LeaseSeconds, Largest);
    return std::max(firstLease, static_cast<std::uint64_t>(timed));
}

std::uint64_t leaseToGrant(std::uint64_t asked, std::uint64_t least, int ranks, std::uint64_t unleased) {
    const std::uint64_t share = unleased / (2 * static_cast<std::uint64_t>(std::max(ranks, 1)));
    return std::max<std::uint64_t>(std::max<std::uint64_t>(least, 1), std::min(asked, share));
}

SharedRunEnd shareMoleculeIndices(RankWorkers& workers, std::uint64_t first, std::int32_t TargetTransmitted,
                                  const std::atomic<int>* stopSignal,
                                  const std::function<void(std::int64_t)>& progress,
                                  const PrefixErrorStop* errorStop, PrefixUnits units, RegionBatches* batches,
                                  int copies) {
    if (isRankZero()) {
        return leadRanks(workers, first, TargetTransmitted, stopSignal, progress, errorStop, units, batches, copies);
    }
    return followRanks(workers, stopSignal);
}

}  // namespace tubeflow
