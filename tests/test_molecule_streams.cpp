// The parallel mode's generator and forms: known answers of Philox4x32-10
// and of the key and counter layout, the draws of a molecule's streams, the
// cheaper algebraically equal forms against the reference forms, and cells
// that pass 32 bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/parallel/parallel_run.h"
#include "math/polynomials.h"
#include "physics/angles.h"
#include "physics/source.h"
#include "physics/substrate_maps.h"
#include "math/molecule_streams.h"
#include "physics/wall.h"
#include "results/image_profiles.h"
#include "tests/substrate_fixture.h"
#include "tests/test_support.h"

namespace tubeflow {
namespace {

TEST(MoleculeStreams, PhiloxGivesThePublishedKnownAnswers) {
    struct Case {
        r123::Philox4x32::ctr_type counter;
        r123::Philox4x32::key_type key;
        r123::Philox4x32::ctr_type block;
    };
    const Case cases[] = {
        {{{0, 0, 0, 0}}, {{0, 0}}, {{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}}},
        {{{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
         {{0xffffffff, 0xffffffff}},
         {{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}}},
        {{{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}},
         {{0xa4093822, 0x299f31d0}},
         {{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(r123::Philox4x32()(c.counter, c.key), c.block);
}

TEST(MoleculeStreams, KeyAndCounterLayoutGiveTheseBlocks) {
    const PhiloxKey key = makePhiloxKey({12345, 23456, 34567, 45678});
    EXPECT_EQ(key, (PhiloxKey{0xdc49b54f, 0x80c314ad}));
    // Every seed takes part in the key.
    for (int i = 0; i < 4; ++i) {
        std::array<std::int32_t, 4> seeds{12345, 23456, 34567, 45678};
        seeds[i] += 1;
        EXPECT_NE(makePhiloxKey(seeds), key) << i;
    }
    // Molecule 0x123456789, PathStream (1), block 2^32 + 2: the counter
    // (2, 1 * 2^30 + 1, 0x23456789, 0x1).
    const r123::Philox4x32::ctr_type block = MoleculeStreams::block(key, 0x123456789ull, PathStream, 0x100000002ull);
    EXPECT_EQ(block, (r123::Philox4x32::ctr_type{{0x9bfae660, 0xa2ae99a0, 0xa278f834, 0x5353d89d}}));
    EXPECT_EQ(block, r123::Philox4x32()({{2, (1u << 30) | 1u, 0x23456789, 0x1}}, {{key[0], key[1]}}));
}

TEST(MoleculeStreams, UniformsHave53BitsInTheHalfOpenInterval) {
    EXPECT_EQ(uniformFromWords(0, 0), 0.0);
    EXPECT_EQ(uniformFromWords(0, 0x800), 0x1.0p-53);  // the lowest bit taken
    EXPECT_EQ(uniformFromWords(0, 0x7ff), 0.0);        // bits below it dropped
    EXPECT_EQ(uniformFromWords(0xffffffff, 0xffffffff), 1.0 - 0x1.0p-53);
    EXPECT_EQ(uniformFromWords(0x80000000, 0), 0.5);
}

TEST(MoleculeStreams, DrawsOfAMoleculeComeFromItsOwnBlocks) {
    const PhiloxKey key = makePhiloxKey({1, 2, 3, 4});
    MoleculeStreams streams(key);
    streams.startMolecule(7);
    const auto words = [&](RandomStreamId stream, std::uint64_t c, int half) {
        const r123::Philox4x32::ctr_type w = MoleculeStreams::block(key, 7, stream, c);
        return uniformFromWords(w[2 * half], w[2 * half + 1]);
    };
    // A pair takes both halves of a fresh block; single draws take the first
    // half and then the second; each stream counts its own blocks.
    const UniformPair pair = streams.drawPair(SurfaceStream);
    EXPECT_EQ(pair.first, words(SurfaceStream, 0, 0));
    EXPECT_EQ(pair.second, words(SurfaceStream, 0, 1));
    EXPECT_EQ(streams.draw(HoleStream), words(HoleStream, 0, 0));
    EXPECT_EQ(streams.draw(HoleStream), words(HoleStream, 0, 1));
    EXPECT_EQ(streams.draw(HoleStream), words(HoleStream, 1, 0));
    EXPECT_EQ(streams.drawPair(SurfaceStream).first, words(SurfaceStream, 1, 0));
    // Pairs of 32-bit uniforms take words 0 and 1 of a fresh block, then 2
    // and 3, apart from the spare of the 53-bit draws.
    EXPECT_EQ(streams.draw(ScatterStream), words(ScatterStream, 0, 0));
    const r123::Philox4x32::ctr_type w = MoleculeStreams::block(key, 7, ScatterStream, 1);
    const UniformPair first32 = streams.drawPair32(ScatterStream);
    const UniformPair second32 = streams.drawPair32(ScatterStream);
    EXPECT_EQ(first32.first, w[0] * 0x1.0p-32);
    EXPECT_EQ(first32.second, w[1] * 0x1.0p-32);
    EXPECT_EQ(second32.first, w[2] * 0x1.0p-32);
    EXPECT_EQ(second32.second, w[3] * 0x1.0p-32);
    EXPECT_EQ(streams.draw(ScatterStream), words(ScatterStream, 0, 1));
    EXPECT_EQ(uniformFromWord(0xffffffffu), 1.0 - 0x1.0p-32);
    // The next molecule starts its streams afresh, whatever came before.
    streams.startMolecule(7);
    EXPECT_EQ(streams.draw(HoleStream), words(HoleStream, 0, 0));
}

// The octant form is the reference azimuth of u in even octants and of its
// mirror image within the octant in odd ones: the same uniform distribution.
TEST(CheaperForms, AzimuthByOctantIsTheReferenceAzimuthOfTheMirroredUniform) {
    for (int i = 0; i < 4096; ++i) {
        const double u = (i + 0.37) / 4096;
        const int o = static_cast<int>(8 * u);
        const double mirrored = o % 2 == 0 ? u : (2 * o + 1) / 8.0 - u;
        const SineCosine fast = azimuthByOctant(u);
        const SineCosine reference = azimuthReference(mirrored);
        EXPECT_NEAR(fast.sin, reference.sin, 1e-15) << u;
        EXPECT_NEAR(fast.cos, reference.cos, 1e-15) << u;
    }
}

// The polynomials of the octant's angle against the library's sine and cosine,
// both within an ulp or so of the truth, at the ends of [0, pi/4] and inside.
TEST(CheaperForms, SineCosineToQuarterPiIsWithinTwoUlpsOfTheLibrary) {
    constexpr double Tolerance = 0x1.0p-52;  // two ulps of numbers in [0.5, 1)
    for (int i = 0; i <= 100000; ++i) {
        const double a = i == 100000 ? std::nextafter(Pi / 4, 0.0) : i * (Pi / 4 / 100000);
        const SineCosine sc = sineCosineToQuarterPi(a);
        EXPECT_NEAR(sc.sin, std::sin(a), Tolerance) << a;
        EXPECT_NEAR(sc.cos, std::cos(a), Tolerance) << a;
    }
    EXPECT_EQ(sineCosineToQuarterPi(0.0).sin, 0.0);
    EXPECT_EQ(sineCosineToQuarterPi(0.0).cos, 1.0);
    EXPECT_EQ(sineCosineToQuarterPi(1e-300).sin, 1e-300);  // sin a = a where a^3 / 6 is no bit of it
}

// The azimuths the parallel mode draws (32-bit uniforms of a molecule's
// stream through azimuthByOctant) are uniform on the circle: 10^6 of them in
// 360 bins of a degree (chi-square of 359 degrees of freedom, below its
// 0.9999 quantile, about 465) and in each of the 8 octants within 4 standard
// errors; sin^2 phi averages 1/2 and sin phi cos phi 0, as for a uniform phi.
TEST(CheaperForms, AzimuthsOfThePhiloxStreamsAreUniformOnTheCircle) {
    constexpr int Bins = 360;
    constexpr int Draws = 1000000;
    MoleculeStreams streams(makePhiloxKey({1234567, 2345678, 3456789, 4567890}));
    std::vector<double> bins(Bins);
    std::vector<double> octants(8);
    double sinSquared = 0.0;
    double sinCos = 0.0;
    for (int i = 0; i < Draws / 2; ++i) {
        if (i % 64 == 0) streams.startMolecule(static_cast<std::uint64_t>(i / 64));
        const UniformPair u = streams.drawPair32(SurfaceStream);
        for (const double v : {u.first, u.second}) {
            const SineCosine phi = azimuthByOctant(v);
            ASSERT_NEAR(phi.sin * phi.sin + phi.cos * phi.cos, 1.0, 1e-15);
            double angle = std::atan2(phi.sin, phi.cos);
            if (angle < 0) angle += 2 * Pi;
            bins[std::min(Bins - 1, static_cast<int>(angle / (2 * Pi) * Bins))] += 1;
            octants[std::min(7, static_cast<int>(angle / (Pi / 4)))] += 1;
            sinSquared += phi.sin * phi.sin;
            sinCos += phi.sin * phi.cos;
        }
    }
    const double expected = static_cast<double>(Draws) / Bins;
    double chiSquare = 0.0;
    for (const double n : bins) chiSquare += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chiSquare, 465.0);
    for (int o = 0; o < 8; ++o) {
        EXPECT_NEAR(octants[o], Draws / 8.0, 4 * std::sqrt(Draws / 8.0 * 7 / 8)) << "octant " << o;
    }
    // sin^2 phi has a standard deviation of 1 / sqrt(8), sin phi cos phi too.
    const double error = std::sqrt(1.0 / 8 / Draws);
    EXPECT_NEAR(sinSquared / Draws, 0.5, 4 * error);
    EXPECT_NEAR(sinCos / Draws, 0.0, 4 * error);
}

// The logarithm of the free paths, against the long double logarithm, within
// an ulp of its result: at the ends of the uniforms' range, on both sides of
// sqrt(2)/2 and of powers of two (where the exponent and the scaled mantissa
// change), and over 10^6 uniforms of the streams.
TEST(CheaperForms, LogarithmIsWithinAnUlpOfTheTruth) {
    const auto ulpsOff = [](double u) {
        const double value = logarithm(u);
        const double ulp = std::nextafter(std::fabs(value), 1e300) - std::fabs(value);
        return std::fabs(static_cast<double>(static_cast<long double>(value) - std::log(static_cast<long double>(u)))) /
               ulp;
    };
    const double edges[] = {0x1.0p-53, 0x1.0p-32, 1.0 - 0x1.0p-53, 0.5, std::nextafter(0.5, 0.0),
                            0.70710678118654746, 0.70710678118654757, 0.25, 0.75, 1e-10, 0.999};
    for (const double u : edges) EXPECT_LT(ulpsOff(u), 1.0) << u;
    EXPECT_EQ(logarithm(1.0), 0.0);
    EXPECT_EQ(logarithm(0.5), -0.69314718055994529);  // -ln 2 rounded
    MoleculeStreams streams(makePhiloxKey({11, 22, 33, 44}));
    streams.startMolecule(5);
    double worst = 0.0;
    for (int i = 0; i < 500000; ++i) {
        const UniformPair u = streams.drawPair(PathStream);
        for (const double v : {u.first, u.second}) {
            if (v > 0.0) worst = std::max(worst, ulpsOff(v));
        }
    }
    EXPECT_LT(worst, 1.0);
}

// The parallel mode's free paths, ln(1/u) of its 53-bit uniforms through the
// polynomial, are exponential: 10^6 of them with mean 1 and variance 1 within
// 4 standard errors, and beyond 1, 3 and 10 mean free paths as often as
// e^-1, e^-3 and e^-10 say.
TEST(CheaperForms, FreePathsThroughTheLogarithmAreExponential) {
    constexpr int Draws = 1000000;
    MoleculeStreams streams(makePhiloxKey({71, 72, 73, 74}));
    double sum = 0.0;
    double squares = 0.0;
    const double beyond[] = {1.0, 3.0, 10.0};
    double counts[3] = {};
    for (int i = 0; i < Draws; ++i) {
        if (i % 16 == 0) streams.startMolecule(static_cast<std::uint64_t>(i / 16));
        const double x = drawFreePathFactor<CheaperForms>(streams, PathStream);
        sum += x;
        squares += x * x;
        for (int j = 0; j < 3; ++j) counts[j] += x > beyond[j] ? 1.0 : 0.0;
    }
    const double mean = sum / Draws;
    const double variance = squares / Draws - mean * mean;
    EXPECT_NEAR(mean, 1.0, 4 * std::sqrt(1.0 / Draws));
    EXPECT_NEAR(variance, 1.0, 4 * std::sqrt(8.0 / Draws));  // the fourth central moment of Exp(1) is 9
    for (int j = 0; j < 3; ++j) {
        const double p = std::exp(-beyond[j]);
        EXPECT_NEAR(counts[j] / Draws, p, 4 * std::sqrt(p * (1 - p) / Draws)) << beyond[j];
    }
}

TEST(CheaperForms, PolarAnglesByRootsEqualTheReferenceForms) {
    for (int i = 0; i <= 1000; ++i) {
        const double u = i / 1000.0;
        const SineCosine cosineLaw = cosineLawPolarByRoots(u);
        const SineCosine cosineLawReference = cosineLawPolarReference(u);
        EXPECT_NEAR(cosineLaw.sin, cosineLawReference.sin, 1e-15) << u;
        EXPECT_NEAR(cosineLaw.cos, cosineLawReference.cos, 1e-7) << u;  // cos(asin x) loses digits near x = 1
        const SineCosine isotropic = isotropicPolarByRoot(u);
        const SineCosine isotropicReference = isotropicPolarReference(u);
        EXPECT_NEAR(isotropic.sin, isotropicReference.sin, 1e-7) << u;
        EXPECT_NEAR(isotropic.cos, isotropicReference.cos, 1e-15) << u;
    }
}

TEST(CheaperForms, ChordFromAWallPointEqualsTheRootOfTheQuadratic) {
    for (int i = 0; i < 100; ++i) {
        const double angle = 0.0628 * i;
        const Vector3 wallPoint{std::cos(angle), std::sin(angle), 3.0};
        const SineCosine polar = cosineLawPolarByRoots((i / 10 + 0.5) / 10);
        const SineCosine phi = azimuthByOctant((i % 10 + 0.5) / 10);
        const Vector3 d = reemissionFromAngles(wallPoint.x, wallPoint.y, polar, phi);
        const double closedForm = chordFromWallPoint(polar, phi);
        EXPECT_NEAR(closedForm, distanceToWall(wallPoint, d), 1e-9 * (1 + closedForm)) << i;
        const Vector3 end = wallPoint + closedForm * d;
        EXPECT_NEAR(end.x * end.x + end.y * end.y, 1.0, 1e-12) << i;
    }
}

// A cell beyond 32 bits counts on and is written exactly.
TEST(CountGrids, CellsCountBeyondThirtyTwoBits) {
    SubstrateMaps maps;
    makeSubstrateMaps(maps, 4, 4, 1);
    maps[0].at(1, 3) = std::numeric_limits<std::int32_t>::max();
    Vector3 landing{0.5, -0.2, 0.0};  // row 1, column 3 of a map of side 2
    bool inWindow = false;
    ASSERT_TRUE(binSubstrateArrival(landing, 2.0, maps, 0, 2, 2, 0, inWindow));
    EXPECT_EQ(maps[0].at(1, 3), std::int64_t{2147483648});

    // A worker's share added into the run's 64-bit cells, and taken back:
    // its 32-bit histogram cells, and its map listed into the run's map, past
    // the capacity of the list too.
    RunConfiguration c;
    c.ConfigurationCount = 1;
    c.MapCells = 4;
    c.MapSize = 2.0;
    c.AngleBinCount = 36;
    RunTallies tallies = makeTallies<RunTallies>(c);
    static_cast<SubstrateMaps&>(tallies.Maps) = maps;
    WorkerTallies worker = makeTallies<WorkerTallies>(c);
    const std::int64_t arrivals = ListedMap::Capacity + 5;
    const auto land = [&] {
        for (std::int64_t i = 0; i < arrivals; ++i) {
            Vector3 at = landing;
            ASSERT_TRUE(binSubstrateArrival(at, 2.0, worker.Maps, 0, 2, 2, 0, inWindow));
        }
    };
    for (const int sign : {+1, -1}) {
        bindListedMaps(worker, tallies, sign, CountScale{});
        land();
        worker.ZenithHistogram.at(2, 5) = 4000000000u;
        worker.TR = 3;
        addTallies(tallies, worker, sign);
        flushListedMaps(worker);
        EXPECT_EQ(tallies.Maps[0].at(1, 3), std::int64_t{2147483648} + (sign > 0 ? arrivals : 0)) << sign;
        EXPECT_EQ(tallies.ZenithHistogram.at(2, 5), sign > 0 ? std::int64_t{4000000000} : 0) << sign;
        EXPECT_EQ(tallies.TR, sign > 0 ? 3.0 : 0.0) << sign;
        EXPECT_EQ(worker.ZenithHistogram.at(2, 5), 0u);
        EXPECT_EQ(worker.TR, 0.0);
        EXPECT_TRUE(worker.Maps[0].additions.empty());
    }

    // In the middle row the profile writes the count in full too.
    tallies.Maps[0].at(2, 1) = std::int64_t{2147483653};
    tallies.TR = 4294967296.0;
    testing::TempDir dir;
    ASSERT_TRUE(writeImageAndProfiles(dir.path() + "/", c, tallies));
    EXPECT_NE(testing::readFile(dir.file("Image_Config1.txt")).find("2147483648"), std::string::npos);
    EXPECT_NE(testing::readFile(dir.file("Profiles_Config1.txt")).find(" 2147483653 0.5 "), std::string::npos)
        << testing::readFile(dir.file("Profiles_Config1.txt"));
}

// A block's maps join the worker's own maps, where the workers hold them,
// and go into the run's with the worker's other tallies, in the run's units;
// else they go into the run's maps when the block joins. The same sums
// either way.
TEST(CountGrids, ABlockJoinsTheWorkersOwnMapsOrTheRunsMaps) {
    RunConfiguration c;
    c.ConfigurationCount = 1;
    c.MapCells = 4;
    c.MapSize = 2.0;
    c.AngleBinCount = 36;
    const CountScale scale = countScale(4, CopyUnitBits);  // a copy of 4 is 256 units, its square 65536
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own maps" : "the run's maps");
        RunTallies run = makeTallies<RunTallies>(c, true);
        WorkerTallies worker = makeTallies<WorkerTallies>(c, true);
        WorkerTallies block = makeTallies<WorkerTallies>(c, true);
        if (own) giveOwnMaps(worker, c, true);
        for (int round = 0; round < 2; ++round) {
            bindBlockMaps(block, worker, run, scale);
            block.Maps[0].add(5, 3);
            block.Maps.squares[0].add(5, 6);
            addTallies(worker, block, +1);
            flushListedMaps(block);
        }
        EXPECT_EQ(run.Maps[0].cells[5], own ? 0 : 2 * 3 * 256);
        addTallies(run, worker, +1, scale);
        EXPECT_EQ(run.Maps[0].cells[5], 2 * 3 * 256);
        EXPECT_EQ(run.Maps.squares[0].cells[5], 2 * 6 * 65536);
        for (const ListedMap* map : {&worker.Maps[0], &worker.Maps.squares[0]}) {
            EXPECT_EQ(map->own, std::vector<std::int64_t>(own ? 16 : 0, 0));
        }
    }
    // At most OwnMapBytes in all: not one map of 1001 by 1001 cells for each
    // of 16 threads.
    c.MapCells = 101;
    EXPECT_TRUE(ownMapsFit(c, true, 16));
    c.MapCells = 1001;
    EXPECT_FALSE(ownMapsFit(c, false, 16));
}

}  // namespace
}  // namespace tubeflow
