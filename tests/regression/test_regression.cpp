// Regression pins: each case runs tubeflow on a checked-in parameter file
// and compares every result file with the expected one checked in beside it,
// byte for byte, except Progress.txt (all time stamps), line 1 of
// Simulation_Summary.txt (the start time) and the "Elapsed Time = " lines.
// The reference mode's cases run without options; the parallel mode's at
// --threads 2 in small blocks, so that both threads run molecules, and one
// case over 2 MPI ranks (skipped with a message in a build without MPI).
//
// With the environment variable TUBEFLOW_REGENERATE=1 the test writes the
// files of this run as the new expected files instead (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <set>
#include <string>

#include "engine/input/options.h"
#include "tests/test_support.h"
#include "tests/result_files.h"

namespace tubeflow::testing {
namespace {

namespace fs = std::filesystem;

const std::string RegressionDir = std::string(TUBEFLOW_SOURCE_DIR) + "/tests/regression";

bool regenerating() {
    const char* value = std::getenv("TUBEFLOW_REGENERATE");
    return value != nullptr && std::string(value) == "1";
}

// A case: a parameter file cases/<name>.txt (its Path is out/), the expected
// result files expected/<name>/, the options of the run and the number of MPI
// ranks that run it (0: one process started on its own).
struct PinCase {
    const char* name;
    const char* options;
    int ranks;
};

void PrintTo(const PinCase& pin, std::ostream* out) { *out << pin.name << " " << pin.options; }

const PinCase ReferenceCases[] = {
    {"gas_phase", "", 0},               // uniform gas, uptake
    {"hole", "", 0},                    // inclined hole in the wall
    {"tilted_exit", "", 0},             // exit face at 30 degrees, two substrates
    {"several_configurations", "", 0},  // four placements, an off-centre angular window
    {"pressure_gradient", "", 0},       // gas with a 50 percent pressure drop
};

const PinCase ParallelCases[] = {
    // gas, uptake, a tilted exit, an inclined hole, three placements, an off-centre window
    {"parallel_every_feature", "--threads 2 --block 16", 0},
    // a pressure drop; the run ends at a check point of the target error
    {"parallel_pressure_gradient", "--threads 2 --block 16 --target-error 10%", 0},
    // molecular flow, which the vector paths walk in lanes: a tilted exit, two placements
    {"parallel_molecular_flow", "--threads 2 --block 16 --isa scalar", 0},
    // 16 rotated copies made at the exit of a straight tube: gas, uptake, a
    // placement close to the exit (every second copy makes the desorption
    // trial, standing for two), an off-centre window
    {"parallel_exit_copies", "--threads 2 --block 16 --copies 16", 0},
    // 16 rotated copies that walk from below a tilted exit face and a hole:
    // the tube's counts are sums of copy weights, with Squares_Tube.txt
    {"parallel_walking_copies", "--threads 2 --block 16 --copies 16", 0},
};

// Leases of 4 blocks of 16 molecules per thread, 128 molecules, against about
// 2700 in the run: there are leases for the second rank to take.
const PinCase RanksCases[] = {
    {"ranks_molecular_flow", "--threads 2 --block 16", 2},
};

class RegressionPin : public ::testing::TestWithParam<PinCase> {};

// Runs the case in a fresh directory `dir` with `options`, over `ranks` MPI
// ranks (0: one process).
void runPinCase(const TempDir& dir, const std::string& name, const std::string& options, int ranks) {
    fs::create_directories(dir.file("SimulationParameters"));
    fs::copy_file(RegressionDir + "/cases/" + name + ".txt", dir.file("SimulationParameters/parameters.txt"));
    fs::create_directories(dir.file("out"));
    const RunResult result = ranks > 0 ? runUnderMpiIn(dir.path(), ranks, options) : runTubeflowIn(dir.path(), options);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
}

// Every result file of `dir` against the pin of case `name`.
void expectPinnedFiles(const TempDir& dir, const std::string& name) {
    const std::string expectedDir = RegressionDir + "/expected/" + name;
    const std::set<std::string> produced = resultFileNames(dir.file("out"));
    ASSERT_TRUE(fs::is_directory(expectedDir)) << "no expected files for " << name;
    ASSERT_EQ(produced, resultFileNames(expectedDir));
    for (const std::string& file : produced) {
        EXPECT_EQ(firstDifference(comparableLines(dir.file("out/" + file)), comparableLines(expectedDir + "/" + file)),
                  "")
            << name << ": " << file;
    }
}

// The parallel mode's pins on every path of its walk that this processor
// has (--isa), one process: the files over ranks are those of one process.
TEST(RegressionPins, EveryPathOfTheWalkWritesThePinnedFiles) {
    for (const Isa path : {Isa::Scalar, Isa::Avx2, Isa::Avx512, Isa::Auto}) {
        const std::string isa = isaName(path);
        if (!isaAvailable(path)) {
            std::cout << "--isa " << isa << ": not on this processor, not run" << std::endl;
            continue;
        }
        TempDir ranks;
        runPinCase(ranks, "ranks_molecular_flow", "--threads 1 --isa " + isa, 0);
        expectPinnedFiles(ranks, "ranks_molecular_flow");
        for (const PinCase& pin : ParallelCases) {
            std::string options = pin.options;
            options = options.substr(0, options.find(" --isa")) + " --isa " + isa;
            TempDir dir;
            runPinCase(dir, pin.name, options, 0);
            SCOPED_TRACE(std::string(pin.name) + " --isa " + isa);
            expectPinnedFiles(dir, pin.name);
        }
    }
}

TEST_P(RegressionPin, ResultFilesAreUnchanged) {
    const PinCase& pin = GetParam();
    if (pin.ranks > 0 && !mpiBuilt()) {
        GTEST_SKIP() << "this build has no MPI (TUBEFLOW_MPI off): the pin over ranks is skipped";
    }
    const std::string name = pin.name;
    const std::string expectedDir = RegressionDir + "/expected/" + name;
    TempDir dir;
    runPinCase(dir, name, pin.options, pin.ranks);
    if (HasFatalFailure()) return;
    const std::set<std::string> produced = resultFileNames(dir.file("out"));

    if (regenerating()) {
        fs::remove_all(expectedDir);
        fs::create_directories(expectedDir);
        for (const std::string& file : produced) fs::copy_file(dir.file("out/" + file), expectedDir + "/" + file);
        GTEST_SKIP() << "wrote the expected files of " << name << " into " << expectedDir;
    }
    expectPinnedFiles(dir, name);
}

std::string caseName(const ::testing::TestParamInfo<PinCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Reference, RegressionPin, ::testing::ValuesIn(ReferenceCases), caseName);
INSTANTIATE_TEST_SUITE_P(Parallel, RegressionPin, ::testing::ValuesIn(ParallelCases), caseName);
INSTANTIATE_TEST_SUITE_P(Ranks, RegressionPin, ::testing::ValuesIn(RanksCases), caseName);

}  // namespace
}  // namespace tubeflow::testing
