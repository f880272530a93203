// The tube-to-substrate transform, the flight onto the substrate plane and
// the desorption trial.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "physics/substrate_maps.h"
#include "math/random.h"
#include "physics/source.h"
#include "physics/substrate.h"
#include "physics/transform.h"
#include "tests/substrate_fixture.h"

namespace tubeflow {
namespace {

// Compares the stored bits, which == cannot do: 0.0 and -0.0 differ here, and a NaN equals a NaN
// with the same bits. memcpy reads the bits without breaking the aliasing rules.
bool sameBits(double a, double b) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

bool sameBits(const Vector3& a, const Vector3& b) {
    return sameBits(a.x, b.x) && sameBits(a.y, b.y) && sameBits(a.z, b.z);
}

void expectNear(const Vector3& actual, const Vector3& expected, double tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Each test's own sequential streams.
class StreamsFixture : public ::testing::Test {
protected:
    SequentialStreams streams;
};

// ---------------------------------------------------------------------------
// Transform

struct TransformCase {
    const char* name;
    double PlacementAngle, TiltAngle;
    Vector3 position, direction;
    Vector3 expectedPosition, expectedDirection;
    double tolerance;
};

// With both angles 0 the frame keeps x, reverses y and measures height as 15 - z, so the exit
// centre lands at 5. PlacementAngle turns only the direction of a ray from the exit centre, while
// TiltAngle moves the point too: (0, 0, 5) becomes (-5 sin 30, 0, 5 cos 30) = (-2.5, 0, 4.3301).
TEST(SubstrateTransform, WorkedExamples) {
    // TubeLength 10, Distance 5, ExitAngle 0.
    const TransformCase cases[] = {
        {"exit centre and axis", 0, 0, {0, 0, 10}, {0, 0, 1}, {0, 0, 5}, {0, 0, -1}, 0.0},
        {"point (1, 0, 10)", 0, 0, {1, 0, 10}, {1, 0, 0}, {1, 0, 5}, {1, 0, 0}, 0.0},
        {"point (0, 1, 10)", 0, 0, {0, 1, 10}, {0, 1, 0}, {0, -1, 5}, {0, -1, 0}, 0.0},
        {"PlacementAngle 30", 30, 0, {0, 0, 10}, {0, 0, 1}, {0, 0, 5}, {0.5, 0, -0.8660254037844386}, 1e-15},
        {"TiltAngle 30", 0, 30, {0, 0, 10}, {0, 0, 1}, {-2.5, 0, 4.330127018922193}, {0.5, 0, -0.8660254037844386},
         1e-14},
    };
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3 p = c.position;
        Vector3 d = c.direction;
        toSubstrateFrame(p, d, c.PlacementAngle, c.TiltAngle, 5.0, 10.0, 0.0);
        expectNear(p, c.expectedPosition, c.tolerance);
        expectNear(d, c.expectedDirection, c.tolerance);
    }
}

// The half turn of the second rotation is exact: with every angle 0 the
// transformed axis direction is (-0, -0, -1) and the exit centre (0, -0, 5),
// bit for bit.
TEST(SubstrateTransform, AxisDirectionComesOutWithNegativeZeros) {
    Vector3 p{0, 0, 10};
    Vector3 d{0, 0, 1};
    toSubstrateFrame(p, d, 0, 0, 5, 10, 0);
    EXPECT_TRUE(sameBits(d, {-0.0, -0.0, -1.0}));
    EXPECT_TRUE(sameBits(p, {0.0, -0.0, 5.0}));
}

struct RandomGeometry {
    double PlacementAngle, TiltAngle, Distance, TubeLength, ExitAngle;
};

RandomGeometry randomGeometry(std::mt19937& rng) {
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_real_distribution<double> length(0.0, 50.0);
    // Every fourth angle a whole multiple of 90 degrees, where planeSine snaps.
    auto pick = [&] { return rng() % 4 == 0 ? 90.0 * static_cast<int>(rng() % 5) - 180.0 : angle(rng); };
    // Braces evaluate their initialisers from left to right, so the draws go to the fields in a
    // fixed order; function arguments would leave the order to the compiler.
    return {pick(), pick(), length(rng), length(rng), pick()};
}

Vector3 randomPoint(std::mt19937& rng) {
    std::uniform_real_distribution<double> coordinate(-20.0, 20.0);
    return {coordinate(rng), coordinate(rng), coordinate(rng)};
}

// A uniform height z and a uniform azimuth give directions spread evenly over the sphere, and s is
// the circle's radius at height z, which makes the length 1. A first draw of 0.5 gives z = 0 and s
// = 1, a direction in the xy plane.
Vector3 randomDirection(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double z = 2 * u(rng) - 1;
    const double phi = 2 * Pi * u(rng);
    const double s = std::sqrt(1 - z * z);
    return {s * std::cos(phi), s * std::sin(phi), z};
}

TEST(SubstrateTransform, KeepsLengthsAndDistances) {
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        const RandomGeometry g = randomGeometry(rng);
        Vector3 a = randomPoint(rng);
        Vector3 b = randomPoint(rng);
        Vector3 d = randomDirection(rng);
        // The second call needs a direction of its own to overwrite; passing d again would
        // transform it twice, and the length check would then judge two transforms.
        Vector3 unused = d;
        const double distance = length(a - b);
        toSubstrateFrame(a, d, g.PlacementAngle, g.TiltAngle, g.Distance, g.TubeLength, g.ExitAngle);
        toSubstrateFrame(b, unused, g.PlacementAngle, g.TiltAngle, g.Distance, g.TubeLength, g.ExitAngle);
        EXPECT_NEAR(length(d), 1.0, 1e-14);
        EXPECT_NEAR(length(a - b), distance, 1e-12 * (1 + distance));
    }
}

// The exit centre lies at height Distance above the substrate centre before
// the tilt, whatever the angles: the substrate centre is Distance away.
TEST(SubstrateTransform, ExitCentreIsDistanceFromTheMapCentre) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const RandomGeometry g = randomGeometry(rng);
        Vector3 c{0, 0, g.TubeLength};
        Vector3 d{0, 0, 1};
        toSubstrateFrame(c, d, g.PlacementAngle, g.TiltAngle, g.Distance, g.TubeLength, g.ExitAngle);
        // The substrate centre is the origin of the new frame and the tilt turns about it, so the
        // tilt cannot change this length.
        EXPECT_NEAR(length(c), g.Distance, 1e-12 * (1 + g.Distance));
    }
}

// The per-run records give the same bits as the per-call forms.
TEST(SubstrateGeometry, PrecomputedGeometryIsBitIdenticalToThePerCallForms) {
    std::mt19937 rng(424242);
    for (int trial = 0; trial < 3000; ++trial) {
        SCOPED_TRACE(trial);
        const RandomGeometry g = randomGeometry(rng);
        const SubstrateConfiguration configuration{g.PlacementAngle, g.TiltAngle, g.Distance};
        const SubstrateGeometry geometry = makeSubstrateGeometry(configuration, g.TubeLength, g.ExitAngle);
        const Vector3 position = randomPoint(rng);
        const Vector3 direction = randomDirection(rng);

        Vector3 p1 = position, d1 = direction, p2 = position, d2 = direction;
        toSubstrateFrame(p1, d1, g.PlacementAngle, g.TiltAngle, g.Distance, g.TubeLength, g.ExitAngle);
        toSubstrateFrame(p2, d2, geometry.frame);
        ASSERT_TRUE(sameBits(p1, p2));
        ASSERT_TRUE(sameBits(d1, d2));

        // Both forms start from the same filler values, so the bit comparison also covers misses:
        // if one form wrote its outputs on a miss and the other did not, they would differ.
        Vector3 s1{7, 7, 7}, e1{7, 7, 7}, s2{7, 7, 7}, e2{7, 7, 7};
        const bool arrived1 = arriveAtSubstrate(position, direction, configuration, g.TubeLength, g.ExitAngle, s1, e1);
        const bool arrived2 = arriveAtSubstrate(position, direction, geometry, s2, e2);
        ASSERT_EQ(arrived1, arrived2);
        ASSERT_TRUE(sameBits(s1, s2));
        ASSERT_TRUE(sameBits(e1, e2));

    }
}

TEST(SubstrateGeometry, ExitCentreAndNormalInTheSubstrateFrame) {
    const SubstrateGeometry g = makeSubstrateGeometry({0, 0, 5}, 10, 0);
    expectNear(g.exitCentre, {0, 0, 5}, 0.0);
    expectNear(g.exitNormal, {0, 0, -1}, 0.0);
    // A tilted exit face turns its normal by ExitAngle with the first rotation
    // taking the turn back out: the normal stays along -z with PlacementAngle 0.
    const SubstrateGeometry tilted = makeSubstrateGeometry({0, 0, 5}, 10, 25);
    expectNear(tilted.exitNormal, {0, 0, -1}, 1e-15);
    expectNear(tilted.exitCentre, {0, 0, 5}, 1e-15);
}

// ---------------------------------------------------------------------------
// Flight onto the substrate plane

struct ArrivalCase {
    const char* name;
    Vector3 position, direction;  // tube frame
    // For a miss the two expected vectors below stay unread; the test then asks that the outputs
    // keep their filler.
    bool arrives;
    Vector3 landing, arrivalDirection;
};

// The oblique ray has a height of 5 to cover at 0.8 per unit length, so it flies 6.25 and lands at
// x = 0.6 * 6.25 = 3.75.
TEST_F(StreamsFixture, ArrivalOnTheSubstratePlane) {
    // TubeLength 10, Distance 5, every angle 0: the substrate plane is z = 15
    // of the tube frame, with y reversed.
    const double tiny = 5e-13;
    const ArrivalCase cases[] = {
        {"worked example", {0.5, 0.2, 10}, {0, 0, 1}, true, {0.5, -0.2, 0}, {0, 0, -1}},
        {"oblique", {0, 0, 10}, {0.6, 0, 0.8}, true, {3.75, 0, 0}, {0.6, 0, -0.8}},
        {"flight length 0", {0.3, 0.4, 15}, {0, 0, 1}, true, {0.3, -0.4, 0}, {0, 0, -1}},
        {"behind by 5e-13", {0.3, 0.4, 15 + tiny}, {0, 0, 1}, true, {0.3, -0.4, 0}, {0, 0, -1}},
        {"behind by 1e-9", {0.3, 0.4, 15 + 1e-9}, {0, 0, 1}, false, {}, {}},
        {"pointing away", {0.5, 0.2, 10}, {0, 0, -1}, false, {}, {}},
        {"in the plane and parallel to it (0/0)", {0.3, 0.4, 15}, {1, 0, 0}, false, {}, {}},
    };
    for (const ArrivalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each stream gets its own known state, so the check after the call notices a draw from
        // whichever stream.
        for (int i = 0; i < RandomStreamCount; ++i) streams.states[i] = 1000 + i;
        const Vector3 position = c.position;
        const Vector3 direction = c.direction;
        Vector3 landing{9, 9, 9};
        Vector3 arrival{9, 9, 9};
        const bool arrived = arriveAtSubstrate(position, direction, {0, 0, 5}, 10, 0, landing, arrival);
        ASSERT_EQ(arrived, c.arrives);
        EXPECT_TRUE(sameBits(position, c.position));
        EXPECT_TRUE(sameBits(direction, c.direction));
        for (int i = 0; i < RandomStreamCount; ++i) EXPECT_EQ(streams.states[i], 1000 + i);  // no draw
        if (c.arrives) {
            expectNear(landing, c.landing, 1e-12);
            expectNear(arrival, c.arrivalDirection, 1e-15);
        } else {
            EXPECT_TRUE(sameBits(landing, {9, 9, 9}));
            EXPECT_TRUE(sameBits(arrival, {9, 9, 9}));
        }
    }
}

// The worked example through to its map cell: MapSize 2, MapCells 4.
TEST(SubstrateArrival, WorkedExampleLandsInRow1Column3) {
    // The 4 cells across a side of 2 are 0.5 wide and start at -1. The landing point (0.5, -0.2)
    // gives column (0.5 + 1) / 0.5 = 3 and row (-0.2 + 1) / 0.5 = 1.6, cut to 1, both counted from
    // 0. The x value sits on a cell border and belongs to the upper cell.
    Vector3 landing{}, arrival{};
    ASSERT_TRUE(arriveAtSubstrate({0.5, 0.2, 10}, {0, 0, 1}, {0, 0, 5}, 10, 0, landing, arrival));
    SubstrateMaps maps;
    makeSubstrateMaps(maps, 4, 4, 1);
    bool inWindow = false;
    ASSERT_TRUE(binSubstrateArrival(landing, 2.0, maps, 0, 1, 3, 0, inWindow));
    EXPECT_EQ(maps[0].at(1, 3), 1);
    EXPECT_TRUE(inWindow);
}

// ---------------------------------------------------------------------------
// Desorption trial

TEST(DesorptionTrial, CosineLawDirectionFromFixedNumbers) {
    // The expected vectors follow azimuth 2 pi u1, sin theta = sqrt(u2) and cos theta = sqrt(1 -
    // u2). For 0.5 and 0.75 the azimuth is half a turn, which gives (-sqrt(0.75), 0, 0.5). Unequal
    // pairs show a swap of the two numbers.
    const struct {
        double u1, u2;
        Vector3 expected;
    } cases[] = {
        {0.0, 0.0, {0, 0, 1}},
        {0.0, 1.0, {1, 0, 0}},
        {0.25, 0.5, {0, std::sqrt(0.5), std::sqrt(0.5)}},  // azimuth from u1, polar angle from u2
        {0.5, 0.75, {-std::sqrt(0.75), 0, 0.5}},
        {0.75, 0.25, {0, -0.5, std::sqrt(0.75)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "u1 " << c.u1 << " u2 " << c.u2);
        expectNear(cosineLawDirection<ReferenceForms>(c.u1, c.u2), c.expected, 1e-15);
    }
}

// The disc has radius 1 with its rim included. The whole line counts, not only the part ahead of
// the start, as the last case shows. The oblique line from x = -3 climbs 5 while moving 5 * 0.6 /
// 0.8 = 3.75 sideways, so it meets the plane at 0.75.
TEST(DesorptionTrial, LineMeetsExitDiscUpToDistanceOneEitherSide) {
    const Vector3 centre{0, 0, 5};
    const Vector3 normal{0, 0, -1};
    const struct {
        const char* name;
        Vector3 P, e;
        bool meets;
    } cases[] = {
        {"on the axis", {0, 0, 0}, {0, 0, 1}, true},
        {"at distance exactly 1", {1, 0, 0}, {0, 0, 1}, true},
        {"just beyond 1", {1.0000001, 0, 0}, {0, 0, 1}, false},
        {"oblique", {-3, 0, 0}, {0.6, 0, 0.8}, true},             // meets the plane at x = 0.75
        {"oblique, other side", {-4.5, 0, 0}, {0.6, 0, 0.8}, true}, // x = -0.75
        {"oblique, off the disc", {0, 0, 0}, {0.6, 0, 0.8}, false}, // x = 3.75
        {"meeting the plane behind the start", {0, 0, 0}, {0, 0, -1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineMeetsExitDisc(c.P, c.e, centre, normal), c.meets);
    }
}

// Each call draws u1 (azimuth) and then u2 (polar angle) from stream 0, hit
// or miss, and touches no other stream and no other slot of DB.
TEST_F(StreamsFixture, CountDesorptionBackDrawsTwiceFromStream0InOrder) {
    const SubstrateConfiguration configuration{20, 10, 3};
    const SubstrateGeometry geometry = makeSubstrateGeometry(configuration, 10, 15);
    // The point lies in the substrate plane, 1.58 sideways from the foot below the exit centre, so
    // that both hits and misses turn up in the trials.
    const Vector3 landing{geometry.exitCentre.x + 1.5, geometry.exitCentre.y - 0.5, 0.0};
    streams.states[0] = 12345;
    for (int i = 1; i < RandomStreamCount; ++i) streams.states[i] = 77 * i;
    // A second copy of stream 0 that the test steps itself. Comparing states shows the number of
    // draws, and comparing the count shows their order, since swapped numbers would give another
    // direction.
    RandomStream mirror = 12345;
    ConfigurationCounts DB{};
    double expected = 0.0;
    int hits = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const double u1 = drawUniform(mirror);
        const double u2 = drawUniform(mirror);
        const bool meets = lineMeetsExitDisc(landing, cosineLawDirection<ReferenceForms>(u1, u2), geometry.exitCentre,
                                             geometry.exitNormal);
        expected += meets ? 1.0 : 0.0;
        hits += meets;
        countDesorptionBack<ReferenceForms>(streams, landing, DB, geometry, 4);
        ASSERT_EQ(streams.states[0], mirror) << trial;
        ASSERT_EQ(DB[4], expected) << trial;
    }
    for (int i = 1; i < RandomStreamCount; ++i) EXPECT_EQ(streams.states[i], 77 * i);
    for (int k = 0; k < MaxConfigurations; ++k) {
        if (k != 4) {
            EXPECT_EQ(DB[k], 0.0);
        }
    }
    // Off the axis the outcome depends on the azimuth: both occur.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, 4000);
}

// Lambertian about +z: sin^2 theta and the azimuth are uniform, z >= 0.
TEST_F(StreamsFixture, TrialDirectionFollowsTheCosineLaw) {
    constexpr int N = 200000;
    constexpr int Bins = 10;
    int sin2Bins[Bins] = {};
    int phiBins[Bins] = {};
    streams.states[0] = 31415;
    for (int i = 0; i < N; ++i) {
        const double u1 = streams.draw(SurfaceStream);
        const double u2 = streams.draw(SurfaceStream);
        const Vector3 e = cosineLawDirection<ReferenceForms>(u1, u2);
        ASSERT_NEAR(length(e), 1.0, 1e-15);
        ASSERT_GE(e.z, 0.0);
        // For the cosine law the chance that sin^2 theta is below t is t itself, hence equal bins
        // in sin^2 and not in theta.
        const double sin2 = e.x * e.x + e.y * e.y;
        const double phi = std::atan2(e.y, e.x) + Pi;  // 0 .. 2 pi
        // The min keeps the upper end in range: 0.37 goes to bin 3, while a value of exactly 1
        // would give index 10 and is put in bin 9.
        ++sin2Bins[std::min(Bins - 1, static_cast<int>(sin2 * Bins))];
        ++phiBins[std::min(Bins - 1, static_cast<int>(phi / (2 * Pi) * Bins))];
    }
    // Each bin holds a fraction p = 0.1 with standard error sqrt(p (1 - p) / N).
    const double p = 1.0 / Bins;
    // Here that is sqrt(0.09 / 200000) = 0.00067, so a bin passes between about 0.0973 and 0.1027.
    // The fixed seed makes the outcome repeat from run to run.
    const double standardError = std::sqrt(p * (1 - p) / N);
    for (int b = 0; b < Bins; ++b) {
        SCOPED_TRACE(b);
        EXPECT_NEAR(sin2Bins[b] / static_cast<double>(N), p, 4 * standardError);
        EXPECT_NEAR(phiBins[b] / static_cast<double>(N), p, 4 * standardError);
    }
}

// A Lambertian emission from the foot of the axis meets a coaxial unit disc
// at height h with probability sin^2 of the cone's half angle, 1/(1 + h^2).
TEST_F(StreamsFixture, DesorptionBackProbabilityForACoaxialDisc) {
    constexpr int N = 100000;
    for (const double h : {0.5, 1.0, 2.0, 5.0}) {
        SCOPED_TRACE(h);
        // Reseeding gives each height the same draws, so one height's result does not depend on
        // those before it.
        streams.states[0] = 2718281;
        const SubstrateConfiguration configuration{0, 0, h};
        const SubstrateGeometry geometry = makeSubstrateGeometry(configuration, 10, 0);
        ConfigurationCounts DB{};
        for (int i = 0; i < N; ++i) countDesorptionBack<ReferenceForms>(streams, {0, 0, 0}, DB, geometry, 0);
        // As sin^2 theta equals u2, a trial hits when u2 is at most p, whatever the azimuth: 0.8,
        // 0.5, 0.2 and 0.0385 for the four heights.
        const double p = 1 / (1 + h * h);
        const double standardError = std::sqrt(p * (1 - p) / N);
        EXPECT_NEAR(DB[0] / N, p, 4 * standardError);
    }
}

}  // namespace
}  // namespace tubeflow
