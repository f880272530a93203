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
// arithmetic, process-wide, seeded by Seed0..Seed3 (SequentialStreams). The
// parallel mode gives every molecule four streams of its own
// (MoleculeStreams, physics/molecule_streams.h).
//
// A stream source is a type with
//   static constexpr bool ReferenceForms;  // the reference mode's exact formulas
//   double draw(RandomStreamId);            // one uniform in [0, 1)
//   UniformPair drawPair(RandomStreamId);   // two, first then second
// The physics operations are templates on it, so that the choice is made at
// compile time: no virtual call and no mode branch per draw.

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

// The process-wide stream states and the number of draws made from each
// since they were seeded. Only drawFrom and the accessors below touch them.
inline RandomStream randomStreams[RandomStreamCount] = {0, 0, 0, 0};
inline std::uint64_t randomStreamDraws[RandomStreamCount] = {0, 0, 0, 0};

// One draw from sequential stream `index` (0 to 3).
inline double drawFrom(int index) {
    ++randomStreamDraws[index];
    return drawUniform(randomStreams[index]);
}

// Sets the state; the draw count starts again at 0.
inline void setStreamState(int index, RandomStream state) {
    randomStreams[index] = state;
    randomStreamDraws[index] = 0;
}
inline RandomStream streamState(int index) { return randomStreams[index]; }
inline std::uint64_t streamDraws(int index) { return randomStreamDraws[index]; }

// The reference mode's stream source: the sequential streams and the
// reference formulas.
struct SequentialStreams {
    static constexpr bool ReferenceForms = true;
    double draw(RandomStreamId stream) { return drawFrom(stream); }
    UniformPair drawPair(RandomStreamId stream) {
        const double first = drawFrom(stream);
        const double second = drawFrom(stream);
        return {first, second};
    }
};

}  // namespace tubeflow
