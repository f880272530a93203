#pragma once
// The random streams of a run, and the stream sources through which the
// physics operations draw from them.
//
// Four streams, named by what draws from them:
//   SurfaceStream (0): source position, wall re-emission, substrate desorption trial.
//   PathStream    (1): source direction, free paths, uptake test.
//   ScatterStream (2): direction after a gas-phase collision.
//   HoleStream    (3): hole transmission test.
//
// The reference mode draws from four sequential linear congruential
// generators modulo 10^8, x -> (31415821 x + 1) mod 10^8 in 32-bit signed
// arithmetic, seeded by Seed0..Seed3 (SequentialStreams). The parallel mode
// gives every molecule four streams of its own (MoleculeStreams,
// math/molecule_streams.h).
//
// A stream source is a type with
//   double draw(RandomStreamId);            // one uniform in [0, 1)
//   UniformPair drawPair(RandomStreamId);   // two, first then second
//   UniformPair drawPair32(RandomStreamId); // two of at least 32 bits, for angles
// The physics operations are templates on it and, beside it, on the forms of
// their formulas (physics/forms.h), so that both choices are made at compile
// time: no virtual call and no mode branch per draw.

#include <array>
#include <cstdint>

namespace tubeflow {

enum RandomStreamId : int {
    SurfaceStream = 0,
    PathStream = 1,
    ScatterStream = 2,
    HoleStream = 3,
};

constexpr int RandomStreamCount = 4;

struct UniformPair {
    double first;
    double second;
};

// The state word of one sequential stream; after the first draw it lies in
// 0 .. 99999999.
using RandomStream = std::int32_t;

// The period of a sequential stream, in draws.
constexpr std::int64_t SequentialStreamPeriod = 100000000;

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

// The reference mode's stream source: the four sequential streams, and the
// number of draws made from each since they were seeded.
struct SequentialStreams {
    std::array<RandomStream, RandomStreamCount> states{};
    std::array<std::uint64_t, RandomStreamCount> draws{};

    double draw(RandomStreamId stream) {
        ++draws[stream];
        return drawUniform(states[stream]);
    }
    UniformPair drawPair(RandomStreamId stream) {
        const double first = draw(stream);
        const double second = draw(stream);
        return {first, second};
    }
    UniformPair drawPair32(RandomStreamId stream) { return drawPair(stream); }
};

// Streams 0 to 3 at Seed0 to Seed3, no draw made yet.
inline SequentialStreams seededStreams(const std::array<std::int32_t, RandomStreamCount>& seeds) {
    return SequentialStreams{seeds, {}};
}

}  // namespace tubeflow
