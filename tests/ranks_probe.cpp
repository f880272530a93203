// Run under mpirun by the MPI tests: the MPI layer's broadcast and sums on
// arrays longer than one piece of an MPI call, checked on rank 0. Exits 0
// when every check holds, 1 with a line per failed check otherwise.
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ranks.h"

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

    // Cells: each rank holds r + i mod 1000, and each rank 2^30 in cell 0,
    // which over three ranks or more does not fit 32 bits.
    std::vector<std::int32_t> cells(Length);
    for (std::size_t i = 0; i < Length; ++i) cells[i] = static_cast<std::int32_t>(r + i % 1000);
    sumToRankZero(cells.data(), cells.size());
    if (isRankZero()) {
        bool exact = true;
        for (std::size_t i = 0; exact && i < Length; ++i) {
            exact = cells[i] == static_cast<std::int32_t>(R * (R - 1) / 2 + R * static_cast<std::int64_t>(i % 1000));
        }
        expect(exact, "the cell sums are not exact");
    }
    cells.assign(4, 1 << 30);
    bool refused = false;
    try {
        sumToRankZero(cells.data(), cells.size());
    } catch (const std::range_error&) {
        refused = true;
    }
    expect(refused == (isRankZero() && R >= 2), "a cell sum beyond 32 bits was not refused on rank 0 only");

    if (isRankZero()) std::cout << "ranks: " << R << ", failures on rank 0: " << failures << std::endl;
    return finishRanks(failures == 0 ? 0 : 1);
}
