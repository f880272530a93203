#pragma once
// The four pseudo-random streams of a run: linear congruential generators
// modulo 10^8, x -> (31415821 x + 1) mod 10^8, in 32-bit signed arithmetic.
//
// Stream 0: source position, wall re-emission, substrate desorption trial.
// Stream 1: source direction, free paths, uptake test.
// Stream 2: direction after a gas-phase collision.
// Stream 3: hole transmission test.

#include <cstdint>

namespace tubeflow {

// The state word of one stream; after the first draw it lies in 0 .. 99999999.
using RandomStream = std::int32_t;

constexpr int RandomStreamCount = 4;

// Advances the stream by one step and returns a double in [0, 1).
inline double drawUniform(RandomStream& stream) {
    // |state| in 64 bits, so that the most negative state has a magnitude too.
    const std::int64_t magnitude = stream > 0 ? std::int64_t{stream} : -std::int64_t{stream};
    const std::int32_t a = static_cast<std::int32_t>(magnitude % 100000000);
    const std::int32_t a1 = a / 10000;
    const std::int32_t a0 = a % 10000;
    // The multiplier 31415821 split into 3141 and 5821; a1*3141 vanishes mod 10^8.
    const std::int32_t mid = (a1 * 5821 + a0 * 3141) % 10000;
    const std::int32_t next = (mid * 10000 + a0 * 5821 + 1) % 100000000;
    stream = next;
    const double u = next * 0.1 * 0.0000001;
    if (!(u > 0.0) || u > 1.0) return 0.0;
    return u;
}

// The process-wide stream states. Only drawFrom and the two accessors below
// touch them.
inline RandomStream randomStreams[RandomStreamCount] = {0, 0, 0, 0};

// One draw from random stream `index` (0 to 3).
inline double drawFrom(int index) { return drawUniform(randomStreams[index]); }

inline void setStreamState(int index, RandomStream state) { randomStreams[index] = state; }
inline RandomStream streamState(int index) { return randomStreams[index]; }

}  // namespace tubeflow
