// How many messages and bytes rank 0 takes in a second, through the calls
// that the coordination of a run over ranks uses (sendBytes,
// receiveBytesIfAny): the constants of doc/cluster.md's model of rank 0's
// load. Run under mpirun; every rank but rank 0 sends rank 0 messages of S
// bytes as fast as it can, for several S, and rank 0 takes them one by one
// as its loop does; then each of them asks and waits for a 24-byte answer
// (a lease), one at a time, all at once: first with every loop looking
// again at once, then with every loop pausing 200 us when it found nothing,
// as the loops of a run do. Prints, on rank 0, its messages and megabytes a
// second for each S, and the time of an answer as a rank waits for it: on a
// loaded machine a paused loop wakes late, and that time is what a rank's
// workers must have in hand when it asks.
//
// Usage: mpirun -np R bench/rank_zero_service
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/parallel/ranks.h"

using namespace tubeflow;

namespace {

enum Tag : int { Data = 1, Done = 2, Ask = 3, Answer = 4 };

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every other rank sends `messages` messages of `size` bytes; rank 0's
// messages a second and bytes a second, on rank 0.
void streamToRankZero(std::size_t size, long messages) {
    std::int64_t go = 0;
    broadcastInteger(go);
    const auto start = std::chrono::steady_clock::now();
    if (!isRankZero()) {
        const std::string bytes(size, 'x');
        for (long i = 0; i < messages; ++i) sendBytes(0, Data, bytes);
        sendBytes(0, Done, std::string());
        return;
    }
    int from = 0;
    int tag = 0;
    std::string bytes;
    long received = 0;
    double total = 0;
    for (int done = 0; done < rankCount() - 1;) {
        if (!receiveBytesIfAny(from, tag, bytes)) continue;
        if (tag == Done) {
            ++done;
            continue;
        }
        ++received;
        total += static_cast<double>(bytes.size());
    }
    const double seconds = secondsSince(start);
    std::printf("  %9zu B a message: %10.4g messages/s, %9.1f MB/s at rank 0 (%ld messages in %.3f s)\n", size,
                received / seconds, total / seconds / 1e6, received, seconds);
}

// As a run's loops do when they found nothing to do.
void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// Every other rank asks `asks` times for a 24-byte answer and waits for it
// before it asks again, each loop pausing when it found nothing when
// `paused`; the time of one answer as the ranks see it.
void askRankZero(long asks, bool paused) {
    std::int64_t go = 0;
    broadcastInteger(go);
    const auto start = std::chrono::steady_clock::now();
    int from = 0;
    int tag = 0;
    std::string bytes;
    if (!isRankZero()) {
        for (long i = 0; i < asks; ++i) {
            sendBytes(0, Ask, std::string(13, 'x'));
            while (!receiveBytesIfAny(from, tag, bytes)) {
                if (paused) pause();
            }
        }
        sendBytes(0, Done, std::string());
        return;
    }
    const std::string answer(24, 'y');
    long answered = 0;
    for (int done = 0; done < rankCount() - 1;) {
        if (!receiveBytesIfAny(from, tag, bytes)) {
            if (paused) pause();
            continue;
        }
        if (tag == Done) {
            ++done;
            continue;
        }
        sendBytes(from, Answer, answer);
        ++answered;
    }
    const double seconds = secondsSince(start);
    std::printf("  asked and answered one at a time by %d ranks at once, %s: %10.4g answers/s, %.1f us an "
                "answer as a rank waits\n",
                rankCount() - 1, paused ? "loops pausing 200 us" : "loops looking again at once",
                answered / seconds, seconds / asks * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    startRanks(argc, argv);
    if (rankCount() < 2) {
        std::fprintf(stderr, "bench/rank_zero_service: start it under mpirun with 2 ranks or more\n");
        return finishRanks(2);
    }
    if (isRankZero()) std::printf("rank 0 of %d ranks takes:\n", rankCount());
    for (const std::size_t size : {std::size_t{16}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
        const long messages = std::clamp<long>(static_cast<long>((std::size_t{128} << 20) / size), 100, 50000);
        streamToRankZero(size, messages);
    }
    askRankZero(5000, false);
    askRankZero(500, true);
    return finishRanks(0);
}
