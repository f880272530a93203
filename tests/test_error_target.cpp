// tubeflow --target-error: the forms of the option, the criteria, and whole
// runs that stop at a check point: earlier for a looser target, never past
// TargetTransmitted, the same molecules as a run of that many without the
// option, and a continued run that counts what it read back.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/error_target.h"
#include "engine/options.h"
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
    counts.windows[0] = 400;
    counts.windows[1] = 100;
    RunErrors errors = relativeErrors(counts);
    EXPECT_NEAR(errors.transmission, 0.0547723, 1e-7);  // 5.47723 % in Statistics_Tube.txt
    EXPECT_DOUBLE_EQ(errors.worstWindow, 0.1);
    EXPECT_EQ(errors.worstPlacement, 1);
    EXPECT_TRUE(meetsErrorTarget(errors, 0.1));
    EXPECT_FALSE(meetsErrorTarget(errors, 0.09));

    addWindowArrivals(counts, 0b10);
    EXPECT_EQ(counts.windows[0], 400);
    EXPECT_EQ(counts.windows[1], 101);
    counts.windows[1] = 0;
    EXPECT_TRUE(std::isinf(relativeErrors(counts).worstWindow));
    counts.TR = 0;
    EXPECT_TRUE(std::isinf(relativeErrors(counts).transmission));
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
    for (const std::string& name : resultFileNames(plain.file("out"))) {
        // Line 8 of the summary is TargetTransmitted, which differs.
        EXPECT_EQ(firstDifference(comparableLines(stopped.file("out/" + name), {7}),
                                  comparableLines(plain.file("out/" + name), {7})),
                  "")
            << name;
    }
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

}  // namespace
}  // namespace tubeflow::testing
