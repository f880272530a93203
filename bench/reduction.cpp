// The cost of the reduction of a run over MPI (bench/run, and the README's
// cluster notes): run under mpirun, it sums ConfigurationCount maps of
// MapCells x MapCells cells to rank 0 as a run does at its end, and prints
// the bytes each rank sends and the time, the best of five.
//
// Usage: mpirun -np R bench/reduction [MapCells [ConfigurationCount]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "engine/parallel/ranks.h"

using namespace tubeflow;

int main(int argc, char** argv) {
    startRanks(argc, argv);
    const long MapCells = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1001;
    const long ConfigurationCount = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 30;
    const std::size_t cells = static_cast<std::size_t>(MapCells * MapCells);
    std::vector<std::vector<std::int64_t>> maps(static_cast<std::size_t>(ConfigurationCount),
                                                std::vector<std::int64_t>(cells, 1));
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        for (auto& map : maps) std::fill(map.begin(), map.end(), 1);
        std::int64_t go = 0;
        broadcastInteger(go);  // every rank starts together
        const auto start = std::chrono::steady_clock::now();
        for (auto& map : maps) sumToRankZero(map.data(), map.size());
        std::int64_t done = 0;
        broadcastInteger(done);  // rank 0 has every sum
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        best = std::min(best, seconds.count());
    }
    if (isRankZero()) {
        const bool exact = maps.front().front() == rankCount() && maps.back().back() == rankCount();
        std::cout << "reduction of " << ConfigurationCount << " maps of " << MapCells << " x " << MapCells
                  << " cells over " << rankCount() << " ranks: " << 8.0 * ConfigurationCount * cells / 1e6
                  << " MB sent by each rank, " << best << " s (best of 5)" << (exact ? "" : ", SUMS WRONG")
                  << std::endl;
    }
    return finishRanks(0);
}
