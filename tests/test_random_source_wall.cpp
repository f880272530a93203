// The random streams, the molecule source and the flight to the tube wall
// with its diffuse re-emission.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "physics/forms.h"
#include "math/random.h"
#include "physics/source.h"
#include "math/vector3.h"
#include "physics/wall.h"

namespace tubeflow {
namespace {

// The generator's step in 64-bit arithmetic, x -> (31415821 x + 1) mod 10^8,
// independent of the split into 32-bit halves.
std::int64_t referenceStep(std::int64_t x) { return (x % 100000000 * 31415821 + 1) % 100000000; }

// The state whose next state is 0: 71951419 * 31415821 + 1 is a multiple of 10^8.
constexpr RandomStream StateBeforeZero = 71951419;

// The state of a stream after `draws` steps from `state`.
RandomStream advanced(RandomStream state, int draws) {
    for (int i = 0; i < draws; ++i) drawUniform(state);
    return state;
}

bool isFinite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A flight with the reference forms from a point that is not where the wall
// re-emitted the molecule.
void flyReference(SequentialStreams& streams, Vector3& position, const Vector3& direction, Vector3& nextDirection,
                  double& pathLength, double& pathSinceCollision) {
    double chord = 0.0;
    flyToWall<ReferenceForms>(streams, position, direction, nextDirection, pathLength, pathSinceCollision, false,
                              chord);
}

// Mean of a sample with the standard error of that mean.
struct Mean {
    double sum = 0.0;
    double sumOfSquares = 0.0;
    long count = 0;
    void add(double value) {
        sum += value;
        sumOfSquares += value * value;
        ++count;
    }
    double mean() const { return sum / count; }
    double standardError() const {
        const double m = mean();
        return std::sqrt((sumOfSquares / count - m * m) / count);
    }
};

// |sample mean - expected| within four standard errors of the mean.
#define EXPECT_MEAN_NEAR(sample, expected)                                                            \
    EXPECT_NEAR((sample).mean(), (expected), 4 * (sample).standardError())                            \
        << "standard error " << (sample).standardError()

// ---------------------------------------------------------------------------
// Random streams

TEST(RandomStream, FirstDrawsFromStateZero) {
    RandomStream s = 0;
    EXPECT_DOUBLE_EQ(drawUniform(s), 0.00000001);
    EXPECT_EQ(s, 1);
    EXPECT_DOUBLE_EQ(drawUniform(s), 0.31415822);
    EXPECT_EQ(s, 31415822);
}

TEST(RandomStream, StepMatchesTheCongruenceInWideArithmetic) {
    // States that stress the 32-bit split: the halves at their limits, the
    // largest state and seeds above 10^8 up to the largest 32-bit value.
    const RandomStream states[] = {1, 9999, 10000, 12345678, 99989999, 99999999, 100000000, 2147483647};
    for (RandomStream start : states) {
        SCOPED_TRACE(start);
        RandomStream s = start;
        for (int i = 0; i < 1000; ++i) {
            const std::int64_t expected = referenceStep(s);
            const double u = drawUniform(s);
            ASSERT_EQ(s, expected);
            ASSERT_DOUBLE_EQ(u, expected * 1e-8);
            ASSERT_GE(u, 0.0);
            ASSERT_LT(u, 1.0);
        }
    }
}

TEST(RandomStream, NegativeAndLargeSeedsAreReduced) {
    const RandomStream seeds[] = {5, 12345, 99999999};
    for (RandomStream seed : seeds) {
        SCOPED_TRACE(seed);
        RandomStream plain = seed;
        RandomStream negative = -seed;
        RandomStream large = 100000000 + seed;
        const double u = drawUniform(plain);
        EXPECT_EQ(drawUniform(negative), u);
        EXPECT_EQ(drawUniform(large), u);
        EXPECT_EQ(negative, plain);
        EXPECT_EQ(large, plain);
    }
}

TEST(RandomStream, DrawIntoStateZeroReturnsExactlyZeroAndContinues) {
    ASSERT_EQ(referenceStep(StateBeforeZero), 0);
    RandomStream s = StateBeforeZero;
    EXPECT_EQ(drawUniform(s), 0.0);
    EXPECT_EQ(s, 0);
    EXPECT_DOUBLE_EQ(drawUniform(s), 0.00000001);
    EXPECT_EQ(s, 1);
}

TEST(RandomStream, SequentialStreamsAreIndependentAndCountTheirDraws) {
    SequentialStreams streams = seededStreams({0, 10, 20, 30});
    const double u = streams.draw(ScatterStream);
    const UniformPair pair = streams.drawPair(HoleStream);
    RandomStream scatter = 20;
    EXPECT_EQ(u, drawUniform(scatter));
    RandomStream hole = 30;
    EXPECT_EQ(pair.first, drawUniform(hole));
    EXPECT_EQ(pair.second, drawUniform(hole));
    EXPECT_EQ(streams.states, (std::array<RandomStream, RandomStreamCount>{0, 10, scatter, hole}));
    EXPECT_EQ(streams.draws, (std::array<std::uint64_t, RandomStreamCount>{0, 0, 1, 2}));
}

TEST(Angles, DegreesToRadians) {
    EXPECT_EQ(toRadians(180), Pi);
    EXPECT_EQ(toRadians(0), 0.0);
    EXPECT_DOUBLE_EQ(toRadians(90), Pi / 2);
    EXPECT_EQ(planeSine(toRadians(180)), 0.0);  // sin of the double nearest pi is 1.2e-16
    EXPECT_EQ(planeSine(toRadians(90)), 1.0);
}

// ---------------------------------------------------------------------------
// Molecule source

TEST(Source, InletPointsAndDirectionsFollowTheirDistributions) {
    SequentialStreams streams;
    streams.states[0] = 4711;
    streams.states[1] = 815;
    const int n = 200000;
    Mean x, y, rSquared, innerQuarter, sinSquared, sinSquaredBelowQuarter, azimuthCos, freePath;
    for (int i = 0; i < n; ++i) {
        Vector3 p, d;
        double pathLength = 7, pathSinceCollision = 7, f = -1;
        emitMolecule<ReferenceForms>(streams, p, d, pathLength, pathSinceCollision, 2.0, f);
        ASSERT_EQ(pathLength, 0.0);
        ASSERT_EQ(pathSinceCollision, 0.0);
        ASSERT_EQ(p.z, 0.0);
        const double r2 = p.x * p.x + p.y * p.y;
        ASSERT_LE(r2, 1.0);
        ASSERT_GE(d.z, 0.0);
        ASSERT_NEAR(length(d), 1.0, 1e-12);
        ASSERT_TRUE(std::isfinite(f));
        ASSERT_GE(f, 0.0);
        x.add(p.x);
        y.add(p.y);
        rSquared.add(r2);  // uniform on [0, 1] for a uniform point of the disc
        innerQuarter.add(r2 < 0.25 ? 1.0 : 0.0);
        const double s2 = 1 - d.z * d.z;  // sin^2 theta, uniform for the cosine law
        sinSquared.add(s2);
        sinSquaredBelowQuarter.add(s2 < 0.25 ? 1.0 : 0.0);
        if (s2 > 0) azimuthCos.add(d.x / std::sqrt(s2));
        freePath.add(f);  // exponential with mean MeanFreePath
    }
    EXPECT_MEAN_NEAR(x, 0.0);
    EXPECT_MEAN_NEAR(y, 0.0);
    EXPECT_MEAN_NEAR(rSquared, 0.5);
    EXPECT_MEAN_NEAR(innerQuarter, 0.25);
    EXPECT_MEAN_NEAR(sinSquared, 0.5);
    EXPECT_MEAN_NEAR(sinSquaredBelowQuarter, 0.25);
    EXPECT_MEAN_NEAR(azimuthCos, 0.0);
    EXPECT_MEAN_NEAR(freePath, 2.0);
}

TEST(Source, RejectedTrialPointConsumesItsTwoDraws) {
    SequentialStreams streams;
    // Find a stream-0 state whose first pair lies outside the disc and whose
    // second pair lies inside.
    RandomStream start = 1;
    for (;; ++start) {
        RandomStream s = start;
        const double x1 = 2 * drawUniform(s) - 1, y1 = 2 * drawUniform(s) - 1;
        const double x2 = 2 * drawUniform(s) - 1, y2 = 2 * drawUniform(s) - 1;
        if (x1 * x1 + y1 * y1 > 1 && x2 * x2 + y2 * y2 <= 1) break;
    }
    RandomStream s = start;
    for (int i = 0; i < 2; ++i) drawUniform(s);
    const double x = 2 * drawUniform(s) - 1;
    const double y = 2 * drawUniform(s) - 1;

    streams.states[0] = start;
    streams.states[1] = 99;
    Vector3 p, d;
    double pathLength, pathSinceCollision, f;
    emitMolecule<ReferenceForms>(streams, p, d, pathLength, pathSinceCollision, 1.0, f);
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_EQ(streams.states[0], advanced(start, 4));
    EXPECT_EQ(streams.states[1], advanced(99, 3));
}

TEST(Source, DirectionAndFreePathComeFromStreamOneInOrder) {
    SequentialStreams streams;
    // The three draws of stream 1: azimuth, polar angle, then the free path.
    // The third lands on state 0 and returns exactly 0, so it is drawn again.
    RandomStream start = StateBeforeZero;
    // Two steps back from StateBeforeZero: x = (y - 1) * 28048581 mod 10^8,
    // 28048581 being the inverse of the multiplier modulo 10^8.
    for (int back = 0; back < 2; ++back) {
        start = static_cast<RandomStream>((std::int64_t{start} - 1 + 100000000) % 100000000 * 28048581 % 100000000);
    }
    ASSERT_EQ(advanced(start, 2), StateBeforeZero);
    RandomStream s = start;
    const double u3 = drawUniform(s);
    const double u4 = drawUniform(s);

    streams.states[0] = 1234;
    streams.states[1] = start;
    Vector3 p, d;
    double pathLength, pathSinceCollision, f;
    emitMolecule<ReferenceForms>(streams, p, d, pathLength, pathSinceCollision, 3.0, f);
    const Vector3 expected = cosineLawDirection<ReferenceForms>(u3, u4);
    EXPECT_EQ(d.x, expected.x);
    EXPECT_EQ(d.y, expected.y);
    EXPECT_EQ(d.z, expected.z);
    EXPECT_EQ(streams.states[1], 1);  // the zero draw and the one after it
    EXPECT_DOUBLE_EQ(f, std::log(1e8) * 3.0);
}

TEST(Source, CosineLawAndFreePathValues) {
    SequentialStreams streams;
    // u4 = 0: straight along the axis.
    const Vector3 axial = cosineLawDirection<ReferenceForms>(0.37, 0.0);
    EXPECT_EQ(axial.x, 0.0);
    EXPECT_EQ(axial.y, 0.0);
    EXPECT_EQ(axial.z, 1.0);
    // u3 = 0.25 (phi = pi/2), u4 = 0.5 (theta = pi/4).
    const Vector3 d = cosineLawDirection<ReferenceForms>(0.25, 0.5);
    EXPECT_NEAR(d.x, 0.0, 1e-15);
    EXPECT_NEAR(d.y, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(d.z, std::sqrt(0.5), 1e-15);

    // The draw that makes state 50000000 returns 0.5: the free path factor is ln 2.
    const RandomStream beforeHalf =
        static_cast<RandomStream>(std::int64_t{50000000 - 1} * 28048581 % 100000000);
    ASSERT_EQ(referenceStep(beforeHalf), 50000000);
    streams.states[1] = beforeHalf;
    EXPECT_DOUBLE_EQ(drawFreePathFactor<ReferenceForms>(streams, PathStream), std::log(2.0));
    EXPECT_EQ(streams.states[1], 50000000);
}

// ---------------------------------------------------------------------------
// Flight to the wall

struct WallFlightCase {
    const char* name;
    Vector3 position;
    Vector3 direction;
    double flightLength;
    Vector3 wallPoint;
};

TEST(WallFlight, WorkedExamples) {
    SequentialStreams streams;
    const WallFlightCase cases[] = {
        {"from the axis", {0, 0, 4}, {1, 0, 0}, 1, {1, 0, 4}},
        {"from a source point", {0.5, 0, 0}, {-0.6, 0, 0.8}, 2.5, {-1, 0, 2}},
        {"parallel to the axis", {0.2, -0.1, 3}, {0, 0, 1}, 1000, {0.2, -0.1, 1003}},
        {"chord from a wall point", {1, 0, 5}, {-0.6, 0.8, 0}, 1.2, {0.28, 0.96, 5}},
        {"chord downward", {0, -1, 5}, {0.48, 0.64, -0.6}, 2, {0.96, 0.28, 3.8}},
    };
    for (const WallFlightCase& c : cases) {
        SCOPED_TRACE(c.name);
        streams.states[0] = 2024;
        Vector3 position = c.position;
        Vector3 nextDirection{};
        double pathLength = 10, pathSinceCollision = 3;
        flyReference(streams, position, c.direction, nextDirection, pathLength, pathSinceCollision);
        EXPECT_NEAR(position.x, c.wallPoint.x, 1e-12);
        EXPECT_NEAR(position.y, c.wallPoint.y, 1e-12);
        EXPECT_NEAR(position.z, c.wallPoint.z, 1e-12);
        EXPECT_NEAR(pathLength, 10 + c.flightLength, 1e-12);
        EXPECT_NEAR(pathSinceCollision, 3 + c.flightLength, 1e-12);
        // Two draws of stream 0, azimuth then polar angle, at the new point.
        EXPECT_EQ(streams.states[0], advanced(2024, 2));
        RandomStream s = 2024;
        const double u1 = drawUniform(s);
        const double u2 = drawUniform(s);
        const Vector3 expected = wallReemissionDirection<ReferenceForms>(position.x, position.y, u1, u2);
        EXPECT_EQ(nextDirection.x, expected.x);
        EXPECT_EQ(nextDirection.y, expected.y);
        EXPECT_EQ(nextDirection.z, expected.z);
    }
    // The axial flight is exact.
    Vector3 position{0.2, -0.1, 3};
    Vector3 nextDirection;
    double pathLength = 0, pathSinceCollision = 0;
    flyReference(streams, position, {0, 0, -1}, nextDirection, pathLength, pathSinceCollision);
    EXPECT_EQ(position.z, -997.0);
    EXPECT_EQ(pathLength, 1000.0);
    EXPECT_EQ(pathSinceCollision, 1000.0);
}

TEST(WallFlight, ReemissionPointsIntoTheTubeByTheCosineLaw) {
    SequentialStreams streams;
    // A molecule bouncing from wall to wall in the endless cylinder: every
    // re-emission direction at the reached wall point is checked against the
    // inward normal (-x, -y, 0), the tangent (y, -x, 0) and the axis.
    streams.states[0] = 31337;
    Vector3 position{0.3, -0.2, 0};
    Vector3 direction{0.6, 0, 0.8};
    double pathLength = 0, pathSinceCollision = 0;
    const int n = 200000;
    Mean cosine, cosineSquared, tangent, axial;
    for (int i = 0; i < n; ++i) {
        Vector3 nextDirection;
        flyReference(streams, position, direction, nextDirection, pathLength, pathSinceCollision);
        const double r = std::sqrt(position.x * position.x + position.y * position.y);
        ASSERT_NEAR(r, 1.0, 1e-9) << "flight " << i;
        ASSERT_NEAR(length(nextDirection), 1.0, 1e-12) << "flight " << i;
        const double c = -(nextDirection.x * position.x + nextDirection.y * position.y) / r;
        ASSERT_GT(c, 0.0) << "flight " << i;
        cosine.add(c);                 // mean 2/3 for the cosine law
        cosineSquared.add(c * c);      // cos^2 theta uniform on [0, 1]
        tangent.add((nextDirection.x * position.y - nextDirection.y * position.x) / r);
        axial.add(nextDirection.z);
        direction = nextDirection;
    }
    EXPECT_MEAN_NEAR(cosine, 2.0 / 3.0);
    EXPECT_MEAN_NEAR(cosineSquared, 0.5);
    EXPECT_MEAN_NEAR(tangent, 0.0);
    EXPECT_MEAN_NEAR(axial, 0.0);
}

class CapturedStandardOutput {
public:
    CapturedStandardOutput() : saved_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~CapturedStandardOutput() { std::cout.rdbuf(saved_); }
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* saved_;
};

TEST(WallFlight, PointOutsideTheCylinderIsReportedAndStaysFinite) {
    SequentialStreams streams;
    struct Case {
        Vector3 position;
        Vector3 direction;
        const char* message;
    };
    const Case cases[] = {
        // A negative zero is written as 0; six significant digits.
        {{2, -0.0, 0.1234567}, {0, 1, 0},
         "Error in Zephrin!!! a = 1, b =0, c =3, d =-12\n2 0 0.123457\n0 1 0\n\n"},
        {{0, 3, -1}, {0.6, 0, 0.8},
         "Error in Zephrin!!! a = 0.36, b =0, c =8, d =-11.52\n0 3 -1\n0.6 0 0.8\n\n"},
    };
    for (const Case& c : cases) {
        streams.states[0] = 5;
        Vector3 position = c.position;
        Vector3 nextDirection;
        double pathLength = 1, pathSinceCollision = 1;
        std::string text;
        {
            CapturedStandardOutput out;
            flyReference(streams, position, c.direction, nextDirection, pathLength, pathSinceCollision);
            text = out.text();
        }
        EXPECT_EQ(text, c.message);
        EXPECT_TRUE(isFinite(position));
        EXPECT_TRUE(isFinite(nextDirection));
        EXPECT_TRUE(std::isfinite(pathLength));
        EXPECT_TRUE(std::isfinite(pathSinceCollision));
        EXPECT_EQ(streams.states[0], advanced(5, 2));
    }
    // The flight ends at the point of its line nearest to the axis.
    Vector3 position{2, 0, 1};
    Vector3 nextDirection;
    double pathLength = 0, pathSinceCollision = 0;
    CapturedStandardOutput out;
    flyReference(streams, position, {-0.6, 0.8, 0}, nextDirection, pathLength, pathSinceCollision);
    EXPECT_NEAR(position.x, 1.28, 1e-12);
    EXPECT_NEAR(position.y, 0.96, 1e-12);
    EXPECT_NEAR(pathLength, 1.2, 1e-12);
    EXPECT_EQ(out.text().rfind("Error in Zephrin!!! a = 1, b =-2.4, c =3, d =-6.24\n", 0), 0u);
}

}  // namespace
}  // namespace tubeflow
