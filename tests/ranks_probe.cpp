// Run under mpirun by the MPI tests: the MPI layer's broadcast and sums on
// arrays longer than one piece of an MPI call, checked on rank 0. Exits 0
// when every check holds, 1 with a line per failed check otherwise.
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <chrono>
#include <deque>
#include <thread>

#include "engine/parallel/ranks.h"
#include "engine/parallel/shared_indices.h"

using namespace tubeflow;

namespace {

// Longer than one piece (2^20 elements) of an MPI call.
constexpr std::size_t Length = (std::size_t{1} << 20) + 3;

int failures = 0;

void expect(bool holds, const std::string& what) {
    if (holds) return;
    std::cerr << "rank " << rankIndex() << ": " << what << std::endl;
    ++failures;
}

// A stand-in molecule: it leaves through the exit when a hash of its index
// is divisible by 3.
bool transmits(std::uint64_t m) {
    m += 0x9e3779b97f4a7c15ULL;
    m = (m ^ (m >> 30)) * 0xbf58476d1ce4e5b9ULL;
    m = (m ^ (m >> 27)) * 0x94d049bb133111ebULL;
    return (m ^ (m >> 31)) % 3 == 0;
}

// Stand-in workers: each call of collect runs one block of the indices
// supplied, rank r taking r + 1 times as long as rank 0.
struct StandInWorkers {
    std::deque<IndexRange> supplied;
    std::uint64_t blockSize = 50;

    RankWorkers workers() {
        RankWorkers w;
        w.firstLease = 200;
        w.supply = [this](IndexRange range) { supplied.push_back(range); };
        w.unclaimed = [this]() {
            std::uint64_t n = 0;
            for (const IndexRange& range : supplied) n += range.count;
            return n;
        };
        w.collect = [this](std::vector<BlockRecord>& records) {
            if (supplied.empty()) return;
            IndexRange& range = supplied.front();
            BlockRecord block;
            block.first = range.first;
            block.count = std::min(blockSize, range.count);
            for (std::uint64_t i = 0; i < block.count; ++i) {
                if (transmits(block.first + i)) block.transmitted.push_back(static_cast<std::uint32_t>(i));
            }
            range.first += block.count;
            range.count -= block.count;
            if (range.count == 0) supplied.pop_front();
            records.push_back(std::move(block));
            std::this_thread::sleep_for(std::chrono::microseconds(20 * (rankIndex() + 1)));
        };
        w.stop = []() {};
        return w;
    }
};

// One past the molecule of the target-th transmission from `first` on.
std::uint64_t endInOneProcess(std::uint64_t first, std::int32_t target) {
    std::uint64_t m = first;
    for (std::int32_t found = 0; found < target; ++m) found += transmits(m) ? 1 : 0;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    startRanks(argc, argv);
    const int R = rankCount();
    const auto r = static_cast<std::int64_t>(rankIndex());

    std::string bytes = isRankZero() ? std::string(Length, '\0') : std::string("other");
    if (isRankZero()) {
        for (std::size_t i = 0; i < Length; ++i) bytes[i] = static_cast<char>(i * 7);
    }
    broadcastBytes(bytes);
    bool same = bytes.size() == Length;
    for (std::size_t i = 0; same && i < Length; ++i) same = bytes[i] == static_cast<char>(i * 7);
    expect(same, "the broadcast bytes differ from rank 0's");

    std::int64_t value = isRankZero() ? (std::int64_t{1} << 40) + 5 : -1;
    broadcastInteger(value);
    expect(value == (std::int64_t{1} << 40) + 5, "the broadcast integer differs from rank 0's");

    // Rank r holds r + 1 + i at element i (and 2^52 at the last one): the
    // sums are R (R + 1) / 2 + R i, exact.
    std::vector<double> values(Length);
    for (std::size_t i = 0; i < Length; ++i) values[i] = static_cast<double>(r + 1) + static_cast<double>(i);
    values.back() = 4503599627370496.0;
    sumToRankZero(values.data(), values.size());
    if (isRankZero()) {
        bool exact = true;
        for (std::size_t i = 0; exact && i + 1 < Length; ++i) {
            exact = values[i] == R * (R + 1) / 2.0 + R * static_cast<double>(i);
        }
        expect(exact && values.back() == 4503599627370496.0 * R, "the double sums are not exact");
    } else {
        expect(values[0] == static_cast<double>(r + 1), "a rank's own doubles changed");
    }

    // Cells: each rank holds r + i mod 1000, and 2^40 in the last cell;
    // summed as a checkpoint sums them, begun and tested until done while
    // messages go on, beside doubles summed the same way.
    std::vector<std::int64_t> cells(Length);
    for (std::size_t i = 0; i < Length; ++i) cells[i] = r + static_cast<std::int64_t>(i % 1000);
    cells.back() = std::int64_t{1} << 40;
    std::vector<double> begun(Length, static_cast<double>(r + 1));
    beginSumToRankZero(cells.data(), cells.size());
    beginSumToRankZero(begun.data(), begun.size());
    while (!sumsToRankZeroDone()) {
        int from = 0;
        int tag = 0;
        std::string message;
        receiveBytesIfAny(from, tag, message);
    }
    if (isRankZero()) {
        bool exact = true;
        for (std::size_t i = 0; exact && i < Length; ++i) exact = begun[i] == R * (R + 1) / 2.0;
        expect(exact, "the doubles summed while messages go on are not exact");
    }
    if (isRankZero()) {
        bool exact = cells.back() == R * (std::int64_t{1} << 40);
        for (std::size_t i = 0; exact && i + 1 < Length; ++i) {
            exact = cells[i] == R * (R - 1) / 2 + R * static_cast<std::int64_t>(i % 1000);
        }
        expect(exact, "the cell sums are not exact");
    }

    // The end of a run shared by the ranks is that of one process.
    for (const std::int32_t target : {0, 1, 999, 20000}) {
        StandInWorkers standIn;
        RankWorkers workers = standIn.workers();
        std::int64_t lastProgress = 0;
        const SharedRunEnd end = shareMoleculeIndices(workers, 77, target, nullptr,
                                                      [&](std::int64_t k) { lastProgress = k; });
        expect(end.end == endInOneProcess(77, target) && end.signalNumber == 0,
               "the shared run of target " + std::to_string(target) + " ends at " + std::to_string(end.end) +
                   " instead of " + std::to_string(endInOneProcess(77, target)));
        if (isRankZero()) expect(lastProgress == target, "the progress did not reach the target");
    }

    if (isRankZero()) std::cout << "ranks: " << R << ", failures on rank 0: " << failures << std::endl;
    return finishRanks(failures == 0 ? 0 : 1);
}
