// Regression pins: each case runs tubeflow on a checked-in parameter file
// and compares every result file with the expected one checked in beside it,
// byte for byte, except Progress.txt (all time stamps), line 1 of
// Simulation_Summary.txt (the start time) and the "Elapsed Time = " lines.
//
// With the environment variable TUBEFLOW_REGENERATE=1 the test writes the
// files of this run as the new expected files instead (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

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

// The cases: a parameter file cases/<name>.txt (its Path is out/) and the
// expected result files expected/<name>/.
const char* const Cases[] = {
    "gas_phase",              // uniform gas, uptake
    "hole",                   // inclined hole in the wall
    "tilted_exit",            // exit face at 30 degrees, two substrates
    "several_configurations", // four placements, an off-centre angular window
    "pressure_gradient",      // gas with a 50 percent pressure drop
};

class RegressionPin : public ::testing::TestWithParam<const char*> {};

TEST_P(RegressionPin, ResultFilesAreUnchanged) {
    const std::string name = GetParam();
    const std::string expectedDir = RegressionDir + "/expected/" + name;
    TempDir dir;
    fs::create_directories(dir.file("SimulationParameters"));
    fs::copy_file(RegressionDir + "/cases/" + name + ".txt", dir.file("SimulationParameters/parameters.txt"));
    fs::create_directories(dir.file("out"));
    const RunResult result = runTubeflowIn(dir.path());
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    const std::set<std::string> produced = resultFileNames(dir.file("out"));

    if (regenerating()) {
        fs::remove_all(expectedDir);
        fs::create_directories(expectedDir);
        for (const std::string& file : produced) fs::copy_file(dir.file("out/" + file), expectedDir + "/" + file);
        GTEST_SKIP() << "wrote the expected files of " << name << " into " << expectedDir;
    }

    ASSERT_TRUE(fs::is_directory(expectedDir)) << "no expected files for " << name;
    ASSERT_EQ(produced, resultFileNames(expectedDir));
    for (const std::string& file : produced) {
        EXPECT_EQ(firstDifference(comparableLines(dir.file("out/" + file)), comparableLines(expectedDir + "/" + file)),
                  "")
            << name << ": " << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegressionPin, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace tubeflow::testing
