// Gas-phase collisions, the free-path adjustment of the pressure drop, and the
// inlet, exit, hole and uptake tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "physics/exit_tests.h"
#include "physics/forms.h"
#include "physics/gas_phase.h"
#include "math/random.h"
#include "physics/source.h"
#include "math/vector3.h"

namespace tubeflow {
namespace {

// 71951419 * 31415821 + 1 is a multiple of 10^8: the next draw returns 0.0.
constexpr RandomStream StateBeforeZero = 71951419;

// The state before `state`: x = (y - 1) * 28048581 mod 10^8, 28048581 being
// the inverse of the multiplier 31415821 modulo 10^8.
RandomStream previousState(RandomStream state) {
    return static_cast<RandomStream>((std::int64_t{state} + 99999999) % 100000000 * 28048581 % 100000000);
}

RandomStream advanced(RandomStream state, int draws) {
    for (int i = 0; i < draws; ++i) drawUniform(state);
    return state;
}

bool isFinite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void expectNear(const Vector3& actual, const Vector3& expected, double tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// ---------------------------------------------------------------------------
// Gas-phase collisions

TEST(IsotropicDirection, CosineAndAzimuthAreUniform) {
    SequentialStreams streams;
    streams.states[2] = 2718;
    const int n = 200000;
    double sumCos = 0, sumCos2 = 0, sumAzimuth = 0, sumAzimuth2 = 0, sumLowerQuarter = 0;
    for (int i = 0; i < n; ++i) {
        const double u1 = streams.draw(ScatterStream);
        const double u2 = streams.draw(ScatterStream);
        const Vector3 d = isotropicDirection<ReferenceForms>(u1, u2);
        ASSERT_NEAR(length(d), 1.0, 1e-12);
        sumCos += d.z;
        sumCos2 += d.z * d.z;
        sumLowerQuarter += d.z < -0.5 ? 1 : 0;
        double azimuth = std::atan2(d.y, d.x) / (2 * Pi);
        if (azimuth < 0) azimuth += 1;
        sumAzimuth += azimuth;
        sumAzimuth2 += azimuth * azimuth;
    }
    // cos theta uniform on [-1, 1]: mean 0, variance 1/3; E[cos^2] = 1/3 with
    // variance 1/5 - 1/9 = 4/45; P(cos < -1/2) = 1/4. Azimuth / 2 pi uniform
    // on [0, 1): mean 1/2, variance 1/12, second moment 1/3 with variance 4/45.
    EXPECT_NEAR(sumCos / n, 0.0, 4 * std::sqrt(1.0 / 3 / n));
    EXPECT_NEAR(sumCos2 / n, 1.0 / 3, 4 * std::sqrt(4.0 / 45 / n));
    EXPECT_NEAR(sumLowerQuarter / n, 0.25, 4 * std::sqrt(0.25 * 0.75 / n));
    EXPECT_NEAR(sumAzimuth / n, 0.5, 4 * std::sqrt(1.0 / 12 / n));
    EXPECT_NEAR(sumAzimuth2 / n, 1.0 / 3, 4 * std::sqrt(4.0 / 45 / n));
}

struct Flight {
    Vector3 position;
    Vector3 direction;
    Vector3 nextDirection;
    double pathLength;
    double pathSinceCollision;
    double freePath;
};

TEST(GasCollision, FreePathNotExceededChangesNothing) {
    SequentialStreams streams;
    const double pathsSinceCollision[] = {1.0, 0.5};
    for (double s : pathsSinceCollision) {
        streams.states[1] = 11;
        streams.states[2] = 22;
        Flight f{{0, 0, 3}, {0, 0, 1}, {1, 0, 0}, 3, s, 1.0};
        EXPECT_FALSE(collideInGas<ReferenceForms>(streams, f.position, f.direction, f.nextDirection, f.pathLength,
                                                  f.pathSinceCollision, 2.0, f.freePath));
        EXPECT_FALSE(collideInGasWithGradient<ReferenceForms>(streams, f.position, f.direction, f.nextDirection,
                                                              f.pathLength, f.pathSinceCollision, 2.0, f.freePath, 10,
                                                              50));
        EXPECT_EQ(f.position.z, 3.0);
        EXPECT_EQ(f.nextDirection.x, 1.0);
        EXPECT_EQ(f.pathLength, 3.0);
        EXPECT_EQ(f.pathSinceCollision, s);
        EXPECT_EQ(f.freePath, 1.0);
        EXPECT_EQ(streams.states[1], 11);
        EXPECT_EQ(streams.states[2], 22);
    }
}

TEST(GasCollision, UniformGasCollidesWhereTheFreePathRunsOut) {
    SequentialStreams streams;
    // A flight of length 3 along +z with free path 1: the collision lies 1
    // along the flight, 2 back from its end.
    streams.states[1] = 123;
    streams.states[2] = 456;
    Flight f{{0.1, 0.2, 3}, {0, 0, 1}, {1, 0, 0}, 7, 3, 1};
    ASSERT_TRUE(collideInGas<ReferenceForms>(streams, f.position, f.direction, f.nextDirection, f.pathLength,
                                             f.pathSinceCollision, 0.5, f.freePath));
    EXPECT_EQ(f.position.x, 0.1);
    EXPECT_EQ(f.position.y, 0.2);
    EXPECT_EQ(f.position.z, 1.0);
    EXPECT_EQ(f.pathLength, 5.0);
    EXPECT_EQ(f.pathSinceCollision, 0.0);

    // Two draws of stream 2 (azimuth, then polar cosine), one of stream 1.
    RandomStream s2 = 456;
    const double u1 = drawUniform(s2);
    const double u2 = drawUniform(s2);
    const Vector3 expected = isotropicDirection<ReferenceForms>(u1, u2);
    EXPECT_EQ(f.nextDirection.x, expected.x);
    EXPECT_EQ(f.nextDirection.y, expected.y);
    EXPECT_EQ(f.nextDirection.z, expected.z);
    EXPECT_EQ(streams.states[2], s2);
    RandomStream s1 = 123;
    EXPECT_EQ(f.freePath, std::log(1.0 / drawUniform(s1)) * 0.5);
    EXPECT_EQ(streams.states[1], s1);
}

TEST(GasCollision, ZeroDrawForTheNewFreePathIsDiscarded) {
    SequentialStreams streams;
    streams.states[1] = StateBeforeZero;
    streams.states[2] = 1;
    Flight f{{0, 0, 3}, {0, 0, 1}, {1, 0, 0}, 3, 3, 1};
    ASSERT_TRUE(collideInGas<ReferenceForms>(streams, f.position, f.direction, f.nextDirection, f.pathLength,
                                             f.pathSinceCollision, 2.0, f.freePath));
    EXPECT_DOUBLE_EQ(f.freePath, std::log(1e8) * 2.0);
    EXPECT_EQ(streams.states[1], 1);  // state 0, then the next draw from it
}

TEST(GasCollision, GradientDrawsFromTheLocalMeanFreePath) {
    SequentialStreams streams;
    // The same state in both regimes, collision points at z = 5 and z = 2.
    struct Case {
        double z;
        double PressureDropPercent;
        double k;
    };
    const Case cases[] = {{5, 50, 0.75}, {2, 50, 0.9}, {5, 0, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.z);
        SCOPED_TRACE(c.PressureDropPercent);
        Flight uniform{{0, 0, c.z + 2}, {0, 0, 1}, {}, 9, 4, 2};
        Flight gradient = uniform;
        streams.states[1] = 777;
        streams.states[2] = 888;
        ASSERT_TRUE(collideInGas<ReferenceForms>(streams, uniform.position, uniform.direction, uniform.nextDirection,
                                                 uniform.pathLength, uniform.pathSinceCollision, 1.5,
                                                 uniform.freePath));
        streams.states[1] = 777;
        streams.states[2] = 888;
        ASSERT_TRUE(collideInGasWithGradient<ReferenceForms>(
            streams, gradient.position, gradient.direction, gradient.nextDirection, gradient.pathLength,
            gradient.pathSinceCollision, 1.5, gradient.freePath, 10, c.PressureDropPercent));
        EXPECT_EQ(gradient.position.z, c.z);
        EXPECT_EQ(gradient.pathLength, uniform.pathLength);
        EXPECT_EQ(gradient.nextDirection.z, uniform.nextDirection.z);
        EXPECT_DOUBLE_EQ(gradient.freePath, uniform.freePath / c.k);
        if (c.PressureDropPercent == 0) {
            EXPECT_EQ(gradient.freePath, uniform.freePath);
        }
    }
}

TEST(GasCollision, MeanFreePathAtHalfTheTubeUnderAHalfPressureDrop) {
    SequentialStreams streams;
    // Collisions at z = 5 of a tube of length 10 with a 50 percent drop: the
    // new free path is exponential with mean MeanFreePath / 0.75 (standard
    // deviation equal to the mean).
    streams.states[1] = 9;
    streams.states[2] = 10;
    const int n = 100000;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        Flight f{{0, 0, 6}, {0, 0, 1}, {}, 6, 2, 1};
        collideInGasWithGradient<ReferenceForms>(streams, f.position, f.direction, f.nextDirection, f.pathLength,
                                                 f.pathSinceCollision, 1.2, f.freePath, 10, 50);
        sum += f.freePath;
    }
    const double mean = 1.2 / 0.75;
    EXPECT_NEAR(sum / n, mean, 4 * mean / std::sqrt(n));
}

struct AdjustmentCase {
    const char* name;
    Vector3 flightStart;
    Vector3 position;
    Vector3 direction;
    double pathSinceCollision;
    double freePath;
    double PressureDropPercent;
    double ExitAngle;
    double adjusted;
};

TEST(FreePathAdjustment, WorkedExamples) {
    // Tube length 10 throughout.
    const AdjustmentCase cases[] = {
        // k at mid-height 4 is 0.8; toward +z the factor is 1/0.8 over length 5.
        {"toward the exit", {-1.5, 0, 2}, {1.5, 0, 6}, {0.6, 0, 0.8}, 5, 100, 50, 0, 101.25},
        {"toward the inlet", {1.5, 0, 6}, {-1.5, 0, 2}, {-0.6, 0, -0.8}, 5, 100, 50, 0, 99},
        {"no pressure drop", {-1.5, 0, 2}, {1.5, 0, 6}, {0.6, 0, 0.8}, 5, 100, 0, 0, 100},
        {"level flight", {-1, 0, 4}, {1, 0, 4}, {1, 0, 0}, 2, 100, 50, 0, 100 + (1 / 0.8 - 1) * 2},
        // The free path runs out at z = 4, 2.5 along the flight: k = 0.85.
        {"free path runs out", {-1.5, 0, 2}, {1.5, 0, 6}, {0.6, 0, 0.8}, 5, 2.5, 50, 0, 2.5 + (1 / 0.85 - 1) * 2.5},
        // Behind the inlet: cut at (0.75, 0, 0), 1.25 from the start, k = 0.975.
        {"behind the inlet", {0, 0, 1}, {1.5, 0, -1}, {0.6, 0, -0.8}, 2.5, 100, 50, 0, 100 + (0.975 - 1) * 1.25},
        // Beyond the exit: cut at (-0.5, 0, 10), 2.5 from the start, k = 0.55.
        {"beyond the exit", {-2, 0, 8}, {1, 0, 12}, {0.6, 0, 0.8}, 5, 100, 50, 0, 100 + (1 / 0.55 - 1) * 2.5},
        // Above the plane but the line meets it outside the unit circle: no cut.
        {"exit plane missed", {4.6, 0, 7.2}, {1, 0, 12}, {-0.6, 0, 0.8}, 6, 100, 50, 0,
         100 + (1 / 0.52 - 1) * 6},
        // Parallel to the exit plane: no cut and nothing undefined.
        {"parallel to the exit plane", {-1, 0, 12}, {1, 0, 12}, {1, 0, 0}, 2, 100, 50, 0, 100 + (1 / 0.4 - 1) * 2},
    };
    for (const AdjustmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        double freePath = c.freePath;
        adjustFreePathForGradient(freePath, c.pathSinceCollision, c.position, c.flightStart, c.direction,
                                  makeExitFace(10, c.ExitAngle), c.PressureDropPercent);
        EXPECT_NEAR(freePath, c.adjusted, 1e-12);
    }
}

// ---------------------------------------------------------------------------
// Inlet and exit

TEST(InletTest, MovesBackToTheInletPlane) {
    Vector3 p{0.2, 0.3, -0.5};
    EXPECT_TRUE(leavesThroughInlet(p, {0, 0.6, -0.8}));
    EXPECT_EQ(p.z, 0.0);
    EXPECT_EQ(std::signbit(p.z), false);
    EXPECT_NEAR(p.x, 0.2, 1e-15);
    EXPECT_NEAR(p.y, -0.075, 1e-15);

    const double inside[] = {0.0, -0.0, 1e-300, 5};
    for (double z : inside) {
        Vector3 q{0.2, 0.3, z};
        EXPECT_FALSE(leavesThroughInlet(q, {0, 0.6, -0.8})) << z;
        EXPECT_EQ(q.y, 0.3);
    }
}

struct ExitCase {
    const char* name;
    double ExitAngle;
    Vector3 position;
    Vector3 direction;
    bool leaves;
    Vector3 crossing;  // the position afterwards
    double pathDrop;
};

TEST(ExitTest, WorkedExamples) {
    const double c45 = std::cos(toRadians(45));
    const double s45 = planeSine(toRadians(45));
    // Tube length 10, path length 20 on entry.
    const ExitCase cases[] = {
        {"beyond the exit", 0, {1, 0, 12}, {0.6, 0, 0.8}, true, {-0.5, 0, 10}, 2.5},
        {"exactly at the exit height", 0, {0.5, 0, 10}, {0.6, 0, 0.8}, false, {0.5, 0, 10}, 0},
        {"inside", 0, {1, 0, 9.9}, {0.6, 0, 0.8}, false, {1, 0, 9.9}, 0},
        {"line meets the plane outside the unit circle", 0, {1, 0, 12}, {-0.6, 0, 0.8}, false, {1, 0, 12}, 0},
        // The face of a 45-degree exit reaches down to z = 9 at x = -1. A
        // flight that began inside the tube and ends on the inner side of
        // the face has not left, although its line meets the face: moving
        // away from it (the backward extension meets it, from a gas
        // collision at (0.5, 0, 9.3)), or toward it up to a gas collision
        // short of it (the forward extension meets it).
        {"45 degrees, flight moving away from the face", 45, {1, 0, 9.925}, {0.8, 0, -0.6}, false, {1, 0, 9.925}, 0},
        {"45 degrees, gas collision short of the face", 45, {0, 0, 9.8}, {0, 0, 1}, false, {0, 0, 9.8}, 0},
        {"45 degrees, beyond the face", 45, {0.5, 0, 10.7}, {0.6, 0, 0.8}, true, {-0.1, 0, 9.9}, 1},
        {"45 degrees, below the lowest point of the face", 45, {1, 0, 8.9}, {0.8, 0, 0.6}, false, {1, 0, 8.9}, 0},
        // With a negative angle the lowest point of the face, 9, lies at x = +1:
        // a wall hit there above the face has left the tube, as its mirror
        // image does with a positive angle.
        {"-45 degrees above the face", -45, {1, 0, 11.2}, {0.6, 0, 0.8}, true,
         {1 - 0.6 * (2.2 / 1.4), 0, 11.2 - 0.8 * (2.2 / 1.4)}, 2.2 / 1.4},
        {"-45 degrees above the face, below its highest point", -45, {1, 0, 10.9}, {0.6, 0, 0.8}, true,
         {1 - 0.6 * (1.9 / 1.4), 0, 10.9 - 0.8 * (1.9 / 1.4)}, 1.9 / 1.4},
        {"-45 degrees, below the lowest point of the face", -45, {1, 0, 8.9}, {0.6, 0, 0.8}, false, {1, 0, 8.9}, 0},
        // A direction parallel to the exit plane never leaves.
        {"parallel, straight face", 0, {1, 0, 12}, {1, 0, 0}, false, {1, 0, 12}, 0},
        {"parallel, straight face, along y", 0, {0, 1, 12}, {0, 1, 0}, false, {0, 1, 12}, 0},
        {"parallel, tilted face", 45, {1, 0, 11.5}, {c45, 0, s45}, false, {1, 0, 11.5}, 0},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3 p = c.position;
        double pathLength = 20;
        EXPECT_EQ(leavesThroughExit(p, c.direction, pathLength, makeExitFace(10, c.ExitAngle)), c.leaves);
        EXPECT_TRUE(isFinite(p));
        expectNear(p, c.crossing, 1e-12);
        EXPECT_NEAR(pathLength, 20 - c.pathDrop, 1e-12);
        // On the exit plane z = TubeLength + x tan(alpha).
        if (c.leaves) {
            EXPECT_NEAR(p.z, 10 + p.x * std::tan(toRadians(c.ExitAngle)), 1e-12);
        }
    }
}

// ---------------------------------------------------------------------------
// Hole and uptake

struct HoleCase {
    const char* name;
    Vector3 position;
    double HoleAngle;
    bool inHole;
};

TEST(HoleTest, OnlyWallPointsInTheHoleDraw) {
    SequentialStreams streams;
    // Hole axis through (0, 0, 5), radius 0.2.
    const HoleCase cases[] = {
        {"in the hole, 0.141 from its axis", {1, 0.1, 5.1}, 0, true},
        {"opposite side", {-1, 0, 5}, 0, false},
        {"on the plane x = 0", {0, 1, 5}, 0, false},
        {"beside the hole", {1, 0, 5.3}, 0, false},
        {"on the axis of a 45-degree hole", {1, 0, 6}, 45, true},
        {"where a straight hole would be", {1, 0, 5}, 45, false},
    };
    for (const HoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        streams.states[3] = 42;
        EXPECT_EQ(passesThroughHole(streams, c.position, makeHoleAxis(5, c.HoleAngle, 0.2, 1.0)), c.inHole);
        EXPECT_EQ(streams.states[3], advanced(42, c.inHole ? 1 : 0));
    }
}

TEST(HoleAndUptake, ProbabilitiesZeroAndOneAreCertain) {
    SequentialStreams streams;
    // Include the draw of exactly 0 and the largest draw, 0.99999999.
    const RandomStream states[] = {StateBeforeZero, previousState(99999999), 17};
    ASSERT_EQ(previousState(0), StateBeforeZero);
    for (RandomStream state : states) {
        SCOPED_TRACE(state);
        for (int i = 0; i < 100; ++i) {
            streams.states[3] = state;
            EXPECT_FALSE(passesThroughHole(streams, {1, 0.1, 5.1}, makeHoleAxis(5, 0, 0.2, 0.0)));
            streams.states[3] = state;
            EXPECT_TRUE(passesThroughHole(streams, {1, 0.1, 5.1}, makeHoleAxis(5, 0, 0.2, 1.0)));
            streams.states[1] = state;
            EXPECT_FALSE(isTakenUp<ReferenceForms>(streams, 0.0));
            streams.states[1] = state;
            EXPECT_TRUE(isTakenUp<ReferenceForms>(streams, 1.0));
            EXPECT_EQ(streams.states[1], advanced(state, 1));
            state = advanced(state, 1);
        }
    }
}

TEST(HoleAndUptake, PassRateIsTheProbability) {
    SequentialStreams streams;
    streams.states[1] = 3;
    streams.states[3] = 4;
    const int n = 100000;
    const double p = 0.3;
    int takenUp = 0, passed = 0;
    for (int i = 0; i < n; ++i) {
        takenUp += isTakenUp<ReferenceForms>(streams, p);
        passed += passesThroughHole(streams, {1, 0, 5}, makeHoleAxis(5, 0, 0.2, p));
    }
    const double standardError = std::sqrt(p * (1 - p) / n);
    EXPECT_NEAR(double(takenUp) / n, p, 4 * standardError);
    EXPECT_NEAR(double(passed) / n, p, 4 * standardError);
}

}  // namespace
}  // namespace tubeflow
