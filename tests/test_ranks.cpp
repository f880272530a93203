// tubeflow over MPI: started by mpirun, its processes make one run. The tests
// run mpirun with --oversubscribe (CI machines may have two cores) and, when
// they run as root, allow Open MPI to run as root in the test's command only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/handover.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

#define SKIP_WITHOUT_MPI()                                                                        \
    if (std::string(TUBEFLOW_MPIEXEC).empty()) {                                                  \
        GTEST_SKIP() << "this build has no MPI (TUBEFLOW_MPI off): the tests over MPI are skipped"; \
    }

// The mpirun command that starts `ranks` copies of `program`: quiet (no
// banner of its own), oversubscribed, allowed to run as root.
std::string mpirunCommand(int ranks, const std::string& program) {
    std::string command = "env";
    if (geteuid() == 0) command += " OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1";
    // Containers often forbid the cross-memory attach of the shared-memory
    // transport; plain copies work everywhere.
    command += " OMPI_MCA_btl_vader_single_copy_mechanism=none";
    return command + " '" TUBEFLOW_MPIEXEC "' -q --oversubscribe -np " + std::to_string(ranks) + " '" + program + "'";
}

// Runs `ranks` processes of tubeflow with `arguments` in `dir`.
RunResult runUnderMpiIn(const std::string& dir, int ranks, const std::string& arguments = "") {
    const std::string outName = dir + "/.stdout";
    const std::string errName = dir + "/.stderr";
    const std::string command = "cd '" + dir + "' && " + mpirunCommand(ranks, TUBEFLOW_EXECUTABLE) + " " +
                                arguments + " >'" + outName + "' 2>'" + errName + "'";
    const int status = std::system(command.c_str());
    RunResult result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outName);
    result.err = readFile(errName);
    std::filesystem::remove(outName);
    std::filesystem::remove(errName);
    return result;
}

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Ranks, ParameterSetHandedOverKeepsEveryByteAndBit) {
    ParameterSet p;
    p.Path = "out/";
    p.Version = std::string("v\0\n2", 4);
    p.Comment = "";
    p.Names = {"TargetTransmitted", "", "Seed0"};
    p.Values = {0.1, -0.0, std::numeric_limits<double>::quiet_NaN(), 1e308, 4503599627370497.0};
    const ParameterSet q = unpackParameterSet(packParameterSet(p));
    EXPECT_EQ(q.Path, p.Path);
    EXPECT_EQ(q.Version, p.Version);
    EXPECT_EQ(q.Comment, p.Comment);
    EXPECT_EQ(q.Names, p.Names);
    ASSERT_EQ(q.Values.size(), p.Values.size());
    EXPECT_EQ(std::memcmp(q.Values.data(), p.Values.data(), p.Values.size() * sizeof(double)), 0);
    const std::string bytes = packParameterSet(p);
    EXPECT_THROW(unpackParameterSet(bytes.substr(0, bytes.size() - 1)), std::runtime_error);
    EXPECT_THROW(unpackParameterSet(bytes + "x"), std::runtime_error);
}

TEST(Ranks, BroadcastAndSumsOverThreeRanksAreExact) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    const std::string command = "cd '" + dir.path() + "' && " + mpirunCommand(3, TUBEFLOW_RANKS_PROBE) + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the probe's lines above";
}

TEST(Ranks, ReferenceModeOverSeveralRanksIsRefusedWithNothingWritten) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    ParameterFile::sample(100, 1).writeInto(dir.path());
    const RunResult run = runUnderMpiIn(dir.path(), 2);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("reference mode"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

TEST(Ranks, ReferenceModeUnderMpirunOfOneRankIsTheRunOfOneProcess) {
    SKIP_WITHOUT_MPI();
    TempDir alone;
    TempDir underMpirun;
    const ParameterFile parameters = ParameterFile::sample(300, 2);
    parameters.writeInto(alone.path());
    parameters.writeInto(underMpirun.path());
    ASSERT_EQ(runTubeflowIn(alone.path()).exitStatus, 0);
    ASSERT_EQ(runUnderMpiIn(underMpirun.path(), 1).exitStatus, 0);
    const std::set<std::string> names = resultFileNames(alone.file("out"));
    EXPECT_EQ(resultFileNames(underMpirun.file("out")), names);
    for (const std::string& name : names) {
        EXPECT_EQ(firstDifference(comparableLines(underMpirun.file("out/" + name)),
                                  comparableLines(alone.file("out/" + name))),
                  "")
            << name;
    }
}

// A run with every feature: gas collisions under a pressure drop, a hole,
// uptake, a tilted exit and three placements.
ParameterFile everyFeature(int targetTransmitted) {
    ParameterFile file = ParameterFile::sample(targetTransmitted, 3);
    file.set("PlacementAngle2", "20").set("TiltAngle2", "15").set("Distance2", "4");
    file.set("PlacementAngle3", "-30").set("TiltAngle3", "-10").set("Distance3", "7");
    file.set("TubeLength", "6").set("ExitAngle", "12");
    file.set("HoleEnabled", "1").set("HolePosition", "3").set("HoleRadius", "0.4").set("HoleAngle", "20");
    file.set("HoleTransmissionProbability", "0.7");
    file.set("MolecularFlowOnly", "0").set("MeanFreePath", "4");
    file.set("PressureGradientEnabled", "1").set("PressureDropPercent", "40");
    file.set("UptakeProbability", "0.03");
    return file;
}

// "" when the result files of the two output directories are the same
// (clock lines aside); otherwise the first difference.
std::string resultDifference(const std::string& actualDir, const std::string& expectedDir) {
    const std::set<std::string> names = resultFileNames(expectedDir);
    if (resultFileNames(actualDir) != names) return "the sets of files differ";
    for (const std::string& name : names) {
        const std::string difference =
            firstDifference(comparableLines(actualDir + "/" + name), comparableLines(expectedDir + "/" + name));
        if (!difference.empty()) return name + ": " + difference;
    }
    return "";
}

// The console lines of a run without those that tell the time.
std::string consoleWithoutClock(const std::string& out) {
    std::string kept;
    for (const std::string& line : splitAtLineFeeds(out)) {
        if (line.find("finished on") != std::string::npos || line.find("Elapsed time") != std::string::npos ||
            line.find("to go") != std::string::npos) {
            continue;
        }
        kept += line + "\n";
    }
    return kept;
}

// Runs of ranks x threads against one process of one thread, on a run with
// every feature and its continuation: the same molecules, the same files.
TEST(Ranks, ParallelModeOverRanksWritesTheFilesOfOneProcessFreshAndContinued) {
    SKIP_WITHOUT_MPI();
    TempDir single;
    everyFeature(3000).writeInto(single.path());
    const RunResult alone = runTubeflowIn(single.path(), "--threads 1");
    ASSERT_EQ(alone.exitStatus, 0);
    const std::string fresh = single.file("fresh");
    std::filesystem::copy(single.file("out"), fresh);
    everyFeature(2000).writeInto(single.path());
    ASSERT_EQ(runTubeflowIn(single.path(), "--threads 1").exitStatus, 0);

    const struct {
        int ranks;
        int threads;
    } layouts[] = {{1, 1}, {1, 3}, {2, 1}, {2, 3}, {4, 1}, {4, 3}};
    for (const auto& layout : layouts) {
        const std::string what = std::to_string(layout.ranks) + " ranks x " + std::to_string(layout.threads) + " threads";
        TempDir dir;
        everyFeature(3000).writeInto(dir.path());
        const std::string threads = "--threads " + std::to_string(layout.threads);
        const RunResult first = runUnderMpiIn(dir.path(), layout.ranks, threads);
        ASSERT_EQ(first.exitStatus, 0) << what << ": " << first.err;
        EXPECT_EQ(resultDifference(dir.file("out"), fresh), "") << what << ", fresh";
        EXPECT_EQ(consoleWithoutClock(first.out), consoleWithoutClock(alone.out)) << what;
        everyFeature(2000).writeInto(dir.path());
        const RunResult next = runUnderMpiIn(dir.path(), layout.ranks, threads);
        ASSERT_EQ(next.exitStatus, 0) << what << ": " << next.err;
        EXPECT_EQ(resultDifference(dir.file("out"), single.file("out")), "") << what << ", continued";
    }
}

}  // namespace
}  // namespace tubeflow::testing
