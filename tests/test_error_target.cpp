// tubeflow --target-error: the forms of the option, the criteria, and whole
// runs that stop at a check point: earlier for a looser target, never past
// TargetTransmitted, the same molecules as a run of that many without the
// option, and a continued run that counts what it read back.

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/loop/copies.h"
#include "engine/loop/error_target.h"
#include "engine/input/options.h"
#include "engine/parallel/shared_indices.h"
#include "results/read_back.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

Options parsed(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "tubeflow");
    return parseOptions(static_cast<int>(arguments.size()), arguments.data());
}

TEST(ErrorTarget, TakesAPercentageOrAFraction) {
    const struct {
        const char* value;
        double fraction;
    } accepted[] = {{"1%", 0.01}, {"0.01", 0.01}, {"2.5%", 0.025}, {"0.5", 0.5}, {"99%", 0.99}};
    for (const auto& form : accepted) {
        EXPECT_DOUBLE_EQ(parsed({"--target-error", form.value}).targetError, form.fraction) << form.value;
    }
    EXPECT_DOUBLE_EQ(parsed({"--target-error=1%"}).targetError, 0.01);
    EXPECT_EQ(parsed({}).targetError, 0.0);
    for (const char* refused : {"2", "1e-2", "1 %", "-1%", "0", "0%", "100%", "%", ".", "1%%", "1.2.3", "", "one"}) {
        EXPECT_THROW(parsed({"--target-error", refused}), UsageError) << refused;
    }
    EXPECT_THROW(parsed({"--target-error"}), UsageError);
}

TEST(ErrorTarget, CheckPointsEveryPercentAndAtLeastEveryThousand) {
    EXPECT_EQ(makeErrorTarget(0.01, 50).checkInterval, 1);
    EXPECT_EQ(makeErrorTarget(0.01, 20000).checkInterval, 200);
    EXPECT_EQ(makeErrorTarget(0.01, 20001).checkInterval, 201);
    EXPECT_EQ(makeErrorTarget(0.01, 2000000000).checkInterval, 1000);
}

// The transmission error is the coefficient line's ste / p; each window's is
// 1 / sqrt(count); nothing counted is an infinite error.
TEST(ErrorTarget, RelativeErrorsOfTheCounts) {
    ErrorCounts counts;
    counts.TR = 250;
    counts.MolNum = 1000;
    counts.ConfigurationCount = 2;
    counts.regions[0] = 400;
    counts.regions[1] = 100;
    RunErrors errors = relativeErrors(counts);
    EXPECT_NEAR(errors.transmission, 0.0547723, 1e-7);  // 5.47723 % in Statistics_Tube.txt
    EXPECT_DOUBLE_EQ(errors.worstRegion, 0.1);
    EXPECT_EQ(errors.worstPlacement, 1);
    EXPECT_TRUE(meetsErrorTarget(errors, 0.1));
    EXPECT_FALSE(meetsErrorTarget(errors, 0.09));

    addRegionArrivals(counts, 0b10);
    EXPECT_EQ(counts.regions[0], 400);
    EXPECT_EQ(counts.regions[1], 101);
    counts.regions[1] = 0;
    EXPECT_TRUE(std::isinf(relativeErrors(counts).worstRegion));
    counts.TR = 0;
    EXPECT_TRUE(std::isinf(relativeErrors(counts).transmission));
}

// With copies that walk, molecule i has weight y_i in TR and x_i in the
// window: the errors are those of the weighted sums taken directly, TR out
// of MolNum, sqrt(sum (y_i - p)^2) / MolNum for p = TR / MolNum, and the
// window's share of TR, sqrt(sum (x_i - R y_i)^2) / n for R = n / TR. With
// every y_i 1 the window's error is that of copies made at the exit.
TEST(ErrorTarget, WalkingCopiesTakeTheErrorsOfWeightedSums) {
    struct Molecule {
        double y, x;
    };
    const std::vector<Molecule> transmitted = {{1, 0.5}, {0.25, 0.25}, {0.75, 0}, {0.5, 0.125}, {1, 0.875}, {0.125, 0}};
    const double MolNum = 20;  // the others ended in the tube, weight 0 in both
    for (const bool whole : {false, true}) {
        ErrorCounts counts;
        counts.weighted = counts.walking = true;
        counts.ConfigurationCount = 1;
        counts.MolNum = MolNum;
        for (const Molecule& m : transmitted) {
            const double y = whole ? 1.0 : m.y;
            counts.TR += y;
            counts.TRsquares += y * y;
            counts.regions[0] += m.x;
            counts.regionSquares[0] += m.x * m.x;
            counts.regionProducts[0] += m.x * y;
        }
        const double p = counts.TR / MolNum;
        const double R = counts.regions[0] / counts.TR;
        double tube = (MolNum - transmitted.size()) * p * p;
        double window = 0.0;
        for (const Molecule& m : transmitted) {
            const double y = whole ? 1.0 : m.y;
            tube += (y - p) * (y - p);
            window += (m.x - R * y) * (m.x - R * y);
        }
        const RunErrors errors = relativeErrors(counts);
        EXPECT_NEAR(errors.transmission, std::sqrt(tube) / MolNum / p, 1e-12) << whole;
        EXPECT_NEAR(errors.worstRegion, std::sqrt(window) / counts.regions[0], 1e-12) << whole;
        if (!whole) continue;
        counts.walking = false;
        EXPECT_NEAR(relativeErrors(counts).worstRegion, errors.worstRegion, 1e-12);
    }
}

// The options of a study: the parameter file, --total, and the region of
// the criterion; each refusal is one line that says what is wanted.
TEST(ErrorTarget, OptionsOfAStudy) {
    EXPECT_EQ(parsed({}).parameterFile, "SimulationParameters/parameters.txt");
    EXPECT_EQ(parsed({"--threads", "2", "my/params.txt"}).parameterFile, "my/params.txt");
    EXPECT_EQ(parsed({"--total", "2000000"}).total, 2000000);
    const Options centred = parsed({"--target-error", "1%", "--centre", "4"});
    EXPECT_TRUE(centred.regionGiven);
    EXPECT_EQ(std::vector<double>(centred.region, centred.region + 4), (std::vector<double>{-2, 2, -2, 2}));
    EXPECT_TRUE(parsed({"--threads", "2", "--copies", "auto", "--target-error", "1%", "--centre", "2"}).copiesAuto);
    EXPECT_EQ(parsed({"--threads", "2", "--copies", "64", "--target-error", "1%", "--centre", "2"}).copies, 64);
    EXPECT_TRUE(parsed({"--threads", "2", "--centre", "2"}).regionGiven);  // the region's batches alone
    const Options region = parsed({"--region", "-3,1.5,-2,2", "--target-error", "1%"});
    EXPECT_EQ(std::vector<double>(region.region, region.region + 4), (std::vector<double>{-3, 1.5, -2, 2}));

    const struct {
        std::vector<const char*> arguments;
        const char* says;
    } refused[] = {
        {{"a.txt", "b.txt"}, "one parameter file only"},
        {{"--target-error", "5", "%"}, "for 5 percent write 5%"},
        {{"--target-error", "5 %"}, "for 5 percent write 5%"},
        {{"--target-error", "0.5", "%"}, "write 0.5%"},
        {{"--centre", "4"}, "give --threads, or --target-error"},
        {{"--target-error", "1%", "--region", "1,-1,0,2"}, "X0 < X1"},
        {{"--target-error", "1%", "--region", "0,1,2"}, "X0,X1,Y0,Y1"},
        {{"--target-error", "1%", "--region", "0,1,2,3,4"}, "X0,X1,Y0,Y1"},
        {{"--target-error", "1%", "--centre", "-1"}, "above 0"},
        {{"--target-error", "1%", "--centre", "2", "--region", "0,1,0,1"}, "one of --region and --centre"},
        {{"--total", "0"}, "from 1 to 2^53"},
        {{"--total", "1e6"}, "from 1 to 2^53"},
    };
    for (const auto& c : refused) {
        try {
            parsed(c.arguments);
            ADD_FAILURE() << c.arguments[0] << " ... was accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

// The uniformity's standard error, from one map, against the spread of the
// uniformity over many maps drawn from the same cell means: within the
// standard error of that spread (1 / sqrt(2 (N - 1)) relative) and the few
// per cent by which the formula differs from the report's resampling. A flat
// map (uniformity near 0, where a first-order error diverges) and a map with
// a gradient of 10 % across it.
TEST(ErrorTarget, UniformityErrorIsTheSpreadOverRepeatedMaps) {
    const int K = 100;
    const int N = 800;
    const double TR = 1e7;
    for (const double gradient : {0.0, 0.1}) {
        std::mt19937_64 generator(20240611);
        std::vector<double> means(K);
        for (int i = 0; i < K; ++i) means[i] = 400.0 * (1 + gradient * ((i % 10) / 4.5 - 1));
        std::vector<double> values;
        double predicted = 0.0;
        for (int n = 0; n < N; ++n) {
            std::vector<double> cells(K);
            for (int i = 0; i < K; ++i) cells[i] = std::poisson_distribution<int>(means[i])(generator);
            const Uniformity u = uniformityOf(cells.data(), cells.size(), TR);
            values.push_back(u.value);
            predicted += u.error / N;
        }
        double mean = 0.0;
        for (double v : values) mean += v / N;
        double spread = 0.0;
        for (double v : values) spread += (v - mean) * (v - mean) / (N - 1);
        spread = std::sqrt(spread);
        const double tolerance = 4 / std::sqrt(2.0 * (N - 1)) + 0.08;
        EXPECT_NEAR(predicted / spread, 1.0, tolerance) << "gradient " << gradient << ": " << predicted << " vs "
                                                        << spread;
    }
    const double flat[] = {5, 5};
    EXPECT_TRUE(std::isinf(uniformityOf(flat, 1, TR).error));  // one cell has no spread
    const double empty[] = {0, 0, 0};
    EXPECT_TRUE(std::isinf(uniformityOf(empty, 3, TR).error));
}

// --copies auto over a study's region: copies only where the region covers
// a small part of the ring about the tube axis's landing point, on which a
// molecule's copies land (bench/copies_fom measured each case's figure of
// merit of the region's mean: about the axis copies lower it).
TEST(ErrorTarget, AutoCopiesFollowTheRegion) {
    struct Case {
        const char* exitAngle;
        const char *angle, *tilt;
        std::vector<double> region;  // X0, X1, Y0, Y1; none: the whole map
        int K;
    };
    const Case cases[] = {
        {"0", "0", "0", {}, 256},                          // the map's cells
        {"0", "0", "0", {-1, 1, -1, 1}, 1},                // about the axis: gain 1.1
        {"0", "0", "0", {1.45, 3.55, -1.05, 1.05}, 16},    // a fifth of the ring
        {"0", "0", "0", {3, 4, -0.5, 0.5}, 64},            // a nineteenth
        {"0", "20", "20", {-1, 1, -1, 1}, 16},             // the axis lands off the centre
        {"0", "20", "20", {1.45, 3.55, -1.05, 1.05}, 1},   // ... in this region
        {"20", "0", "0", {}, 64},                          // walking copies
        {"20", "0", "0", {-1, 1, -1, 1}, 16},
        {"20", "0", "0", {1.45, 3.55, -1.05, 1.05}, 1},
    };
    for (const Case& k : cases) {
        ParameterFile file = ParameterFile::sample(10, 1);
        file.set("TubeLength", "10").set("ExitAngle", k.exitAngle).set("MapSize", "12");
        file.set("PlacementAngle1", k.angle).set("TiltAngle1", k.tilt).set("Distance1", "5");
        TempDir dir;
        file.writeInto(dir.path());
        const RunConfiguration c =
            makeRunConfiguration(readParameterFile(dir.file("SimulationParameters/parameters.txt")));
        EXPECT_EQ(copiesFor(c, k.region.empty() ? nullptr : k.region.data()), k.K)
            << "exit " << k.exitAngle << ", placement " << k.angle << "/" << k.tilt << ", region "
            << (k.region.empty() ? "none" : std::to_string(k.region[0]));
    }
}

// The region of --region and --centre: the cells whose centres lie in it,
// edges included, as the report takes them; refused with fewer than two.
TEST(ErrorTarget, RegionIsTheCellsWhoseCentresLieInIt) {
    ParameterFile file = ParameterFile::sample(10, 1);  // 21 cells over 10 radii: centres at -5 + (i + 1/2) 10/21
    TempDir dir;
    file.writeInto(dir.path());
    const RunConfiguration c = makeRunConfiguration(readParameterFile(dir.file("SimulationParameters/parameters.txt")));
    std::vector<std::string> notes;
    const double centre4[] = {-2, 2, -2, 2};
    CriterionRegion region = criterionRegion(c, centre4, "--centre 4", notes);
    EXPECT_EQ(region.column0, 6);  // centre -2.14 is out, -1.67 in
    EXPECT_EQ(region.column1, 14);
    EXPECT_EQ(region.row0, 6);
    EXPECT_EQ(region.cells(), 81);
    EXPECT_TRUE(notes.empty());
    const double beyond[] = {-12, 12, 0, 12};
    region = criterionRegion(c, beyond, "--region -12,12,0,12", notes);
    EXPECT_EQ(region.columns(), 21);
    EXPECT_EQ(region.row0, 10);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("reaches beyond the map"), std::string::npos) << notes[0];
    const double tiny[] = {0.1, 0.2, 0.1, 0.2};
    EXPECT_THROW(criterionRegion(c, tiny, "--region 0.1,0.2,0.1,0.2", notes), InputError);
}

ParameterFile twoPlacements(int target) {
    ParameterFile file = ParameterFile::sample(target, 2);
    file.set("PlacementAngle2", "20").set("Distance2", "4");
    return file;
}

double transmitted(const std::string& dir) { return tubeCounts(dir + "/out")["TR"]; }

TEST(ErrorTarget, ALooserTargetStopsEarlierAndNeverPastTargetTransmitted) {
    const int target = 20000;
    const int interval = 200;
    std::vector<double> stops;
    for (const char* error : {"10%", "5%", "0.001"}) {
        TempDir dir;
        twoPlacements(target).writeInto(dir.path());
        const RunResult run = runTubeflowIn(dir.path(), std::string("--target-error ") + error);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        stops.push_back(transmitted(dir.path()));
        EXPECT_EQ(std::fmod(stops.back(), interval), 0.0) << error << ": not at a check point";
        EXPECT_NE(run.out.find(stops.back() < target ? "The target error of " : "TargetTransmitted ended the run"),
                  std::string::npos)
            << run.out;
    }
    EXPECT_LT(stops[0], stops[1]);
    EXPECT_LT(stops[1], target);
    EXPECT_EQ(stops[2], target);
}

// The run that the target error stopped is exactly the run of that many
// transmitted molecules without it: the same molecules, the same files.
TEST(ErrorTarget, StoppedRunIsTheRunOfThatManyMolecules) {
    TempDir stopped;
    twoPlacements(20000).writeInto(stopped.path());
    ASSERT_EQ(runTubeflowIn(stopped.path(), "--target-error 5%").exitStatus, 0);
    const double TR = transmitted(stopped.path());
    ASSERT_LT(TR, 20000);

    TempDir plain;
    twoPlacements(static_cast<int>(TR)).writeInto(plain.path());
    ASSERT_EQ(runTubeflowIn(plain.path()).exitStatus, 0);
    // Line 8 of the summary is TargetTransmitted, which differs.
    expectSameResultFiles(stopped.file("out"), plain.file("out"), {7});
}

// A continued run counts what it read back: an earlier run that meets the
// target already leaves nothing to add.
TEST(ErrorTarget, ContinuedRunCountsWhatItReadBack) {
    TempDir dir;
    twoPlacements(20000).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path(), "--target-error 5%").exitStatus, 0);
    const double TR = transmitted(dir.path());
    const RunResult again = runTubeflowIn(dir.path(), "--target-error 5%");
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_NE(again.out.find("already meets the target error of 5 %"), std::string::npos) << again.out;
    EXPECT_EQ(transmitted(dir.path()), TR);
}

// The check points are places in the molecule order: the same molecules end
// the run whatever the thread count and block size.
TEST(ErrorTarget, ParallelRunEndsAtTheSameMoleculeForAnyThreadCount) {
    for (const std::string criterion : {"--target-error 5%", "--target-error 5% --centre 4"}) {
        TempDir one;
        twoPlacements(20000).writeInto(one.path());
        const RunResult first = runTubeflowIn(one.path(), "--threads 1 " + criterion);
        ASSERT_EQ(first.exitStatus, 0) << first.err;
        ASSERT_LT(transmitted(one.path()), 20000) << criterion;
        for (const char* threads : {"--threads 4 --block 7", "--threads 3 --block 1000"}) {
            TempDir many;
            twoPlacements(20000).writeInto(many.path());
            const RunResult run = runTubeflowIn(many.path(), std::string(threads) + " " + criterion);
            ASSERT_EQ(run.exitStatus, 0) << run.err;
            expectSameResultFiles(many.file("out"), one.file("out"), {}, threads + (" " + criterion));
        }
    }
}

// With a region, a run stops at the first check point where the report's
// criterion holds on the maps it writes: a run of one check interval fewer
// does not meet it, in either mode.
TEST(ErrorTarget, RegionCriterionHoldsFirstAtTheStop) {
    const int target = 20000;
    const int interval = 200;
    for (const std::string mode : {"", "--threads 3 --block 50 "}) {
        TempDir stopped;
        twoPlacements(target).writeInto(stopped.path());
        const RunResult run = runTubeflowIn(stopped.path(), mode + "--target-error 4% --centre 3");
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const double TR = transmitted(stopped.path());
        ASSERT_LT(TR, target) << run.out;
        ASSERT_GT(TR, interval);
        EXPECT_NE(run.out.find("standard error of the uniformity"), std::string::npos) << run.out;
        for (const double n : {TR, TR - interval}) {
            TempDir plain;
            twoPlacements(static_cast<int>(n)).writeInto(plain.path());
            ASSERT_EQ(runTubeflowIn(plain.path(), mode).exitStatus, 0);
            const std::string parameters = plain.file("SimulationParameters/parameters.txt");
            RunConfiguration c = makeRunConfiguration(readParameterFile(parameters));
            RunTallies tallies = makeTallies<RunTallies>(c);
            ASSERT_TRUE(readBackResults(plain.file("out/"), c, tallies).refusal.empty());
            const double centre3[] = {-1.5, 1.5, -1.5, 1.5};
            const ErrorCounts counts = errorCountsOf(c, tallies, mapRegion(c, centre3));
            EXPECT_EQ(meetsErrorTarget(counts, 0.04), n == TR) << mode << n << " transmitted";
        }
    }
}

// A continued run counts what it read back: stopping at 5 % and continuing
// to 2 % gives the run that went to 2 % at once (its check points are the
// same molecules, and the parallel mode continues at the next molecule).
TEST(ErrorTarget, ParallelContinuationToATighterTargetIsTheRunToIt) {
    TempDir continued;
    twoPlacements(20000).writeInto(continued.path());
    ASSERT_EQ(runTubeflowIn(continued.path(), "--threads 2 --target-error 5%").exitStatus, 0);
    const double firstStop = transmitted(continued.path());
    ASSERT_EQ(runTubeflowIn(continued.path(), "--threads 3 --target-error 2%").exitStatus, 0);

    TempDir direct;
    twoPlacements(20000).writeInto(direct.path());
    ASSERT_EQ(runTubeflowIn(direct.path(), "--threads 2 --target-error 2%").exitStatus, 0);
    ASSERT_GT(transmitted(direct.path()), firstStop);
    ASSERT_LT(transmitted(direct.path()), 20000);
    expectSameResultFiles(continued.file("out"), direct.file("out"), {}, "5 % then 2 %");
}

// The coordination that threads and MPI ranks share: block records that carry
// each transmission's windows, joined in any order and sent as bytes, one by
// one or as the records of leases of several blocks (finished in any order),
// end the run at the same molecule as counting one molecule after another.
TEST(ErrorTarget, RunPrefixEndsAtTheFirstCheckPointInAnyOrder) {
    // Molecule m transmits when m % 3 == 0 and lands in the window of
    // placement 1 when m % 9 == 0 (placement 0 gets every transmission).
    const std::uint64_t first = 40;
    const std::uint64_t blockSize = 16;
    PrefixErrorStop errorStop;
    errorStop.target = {0.1, 7, {}};  // check points every 7 transmissions
    errorStop.start.TR = 1;  // as read back
    errorStop.start.MolNum = 4;
    errorStop.start.ConfigurationCount = 2;
    errorStop.start.regions = {{1, 0}};

    ErrorCounts counts = errorStop.start;
    std::uint64_t expectedEnd = 0;
    for (std::uint64_t m = first, transmissions = 0; expectedEnd == 0; ++m) {
        counts.MolNum += 1;
        if (m % 3 != 0) continue;
        counts.TR += 1;
        addRegionArrivals(counts, m % 9 == 0 ? 0b11 : 0b01);
        if (++transmissions % 7 == 0 && meetsErrorTarget(counts, 0.1)) expectedEnd = m + 1;
    }

    std::vector<BlockRecord> blocks;
    for (std::uint64_t b = first; b < expectedEnd + 3 * blockSize; b += blockSize) {
        BlockRecord block;
        block.first = b;
        block.count = blockSize;
        for (std::uint64_t i = 0; i < blockSize; ++i) {
            if ((b + i) % 3 != 0) continue;
            block.transmitted.push_back(static_cast<std::uint32_t>(i));
            block.regions.push_back((b + i) % 9 == 0 ? 0b11 : 0b01);
        }
        blocks.push_back(block);
    }
    for (const std::size_t blocksPerLease : {1, 3}) {
        std::vector<BlockRecord> leases;
        for (std::size_t b = 0; b < blocks.size(); b += blocksPerLease) {
            std::vector<BlockRecord> lease(blocks.begin() + b, blocks.begin() + std::min(b + blocksPerLease, blocks.size()));
            std::reverse(lease.begin(), lease.end());
            leases.push_back(joinedRecord(blocks[b].first, lease));
        }
        std::string bytes;
        packBlockRecords(bytes, leases);
        const std::vector<BlockRecord> received = unpackBlockRecords(bytes, 0);
        for (const bool reversed : {false, true}) {
            RunPrefix prefix(first, 100000, &errorStop);
            for (std::size_t i = 0; i < received.size(); ++i) {
                prefix.add(received[reversed ? received.size() - 1 - i : i]);
            }
            const std::string what = std::to_string(blocksPerLease) + " blocks a lease" + (reversed ? ", reversed" : "");
            EXPECT_TRUE(prefix.reachedTarget()) << what;
            EXPECT_EQ(prefix.end(), expectedEnd) << what;
            EXPECT_EQ(prefix.transmitted() % 7, 0) << what;
        }
    }
}

}  // namespace
}  // namespace tubeflow::testing
