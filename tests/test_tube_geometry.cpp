// The tube the input accepts: an exit face that stays at or above the inlet
// plane on the wall. A face that dips below it is refused before anything is
// written, in every mode, and a set of such a tube that an earlier version
// wrote gets the same line instead of a run that may not end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace tubeflow::testing {
namespace {

struct Geometry {
    const char* TubeLength;
    const char* ExitAngle;
};

ParameterFile tubeOf(const Geometry& g, int targetTransmitted) {
    ParameterFile file = ParameterFile::sample(targetTransmitted, 1);
    file.set("TubeLength", g.TubeLength).set("ExitAngle", g.ExitAngle);
    return file;
}

const char* const Modes[] = {"", "--threads 2", "--check", "--check --threads 2"};

// A molecule that starts on the part of the inlet disc beyond such a face
// walks a wall the tube does not have: in the parallel mode the first of
// these ran for minutes, one molecule holding its block.
TEST(TubeGeometry, AFaceBelowTheInletPlaneIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        Geometry g;
        const char* bound;  // the suggestions of the line
    };
    const Case cases[] = {
        {{"0.001", "-60"}, "make TubeLength at least 1.732051 or |ExitAngle| at most 0.0572 degrees"},
        {{"0.1", "44"}, "make TubeLength at least 0.965689 or |ExitAngle| at most 5.7105 degrees"},
        {{"0", "30"}, "make TubeLength at least 0.577351 or |ExitAngle| at most 0 degrees"},
        {{"1", "45.001"}, "make TubeLength at least 1.000035 or |ExitAngle| at most 45 degrees"},
    };
    for (const Case& c : cases) {
        for (const char* mode : Modes) {
            const std::string what = std::string("TubeLength ") + c.g.TubeLength + " ExitAngle " + c.g.ExitAngle +
                                     " " + mode;
            TempDir dir;
            std::filesystem::create_directories(dir.file("out"));
            tubeOf(c.g, 2000).writeInto(dir.path());
            const RunResult run = runTubeflowIn(dir.path(), mode);
            EXPECT_EQ(run.exitStatus, 1) << what << ": " << run.err;
            EXPECT_NE(run.err.find(std::string("ExitAngle (value 3 + 3n = 6) is ") + c.g.ExitAngle +
                                   ", whose exit face dips below the inlet plane inside the tube: with TubeLength " +
                                   c.g.TubeLength),
                      std::string::npos)
                << what << ": " << run.err;
            EXPECT_NE(run.err.find("a tube needs |tan ExitAngle| <= TubeLength"), std::string::npos) << what;
            EXPECT_NE(run.err.find(c.bound), std::string::npos) << what << ": " << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << what << ": " << run.err;
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("out"))) << what;
        }
    }
}

// The suggestions are accepted, and so are the faces that reach the inlet
// plane on the wall and no further (tan 45 degrees rounds below 1), and an
// orifice: each run ends in a second.
TEST(TubeGeometry, AFaceAtOrAboveTheInletPlaneRuns) {
    const Geometry accepted[] = {
        {"1.732051", "-60"}, {"0.001", "0.0572"}, {"1", "45"}, {"1", "-45"}, {"0", "0"}, {"0.5", "26.565"},
    };
    for (const Geometry& g : accepted) {
        for (const char* mode : {"", "--threads 2"}) {
            const std::string what = std::string("TubeLength ") + g.TubeLength + " ExitAngle " + g.ExitAngle + " " +
                                     mode;
            TempDir dir;
            std::filesystem::create_directories(dir.file("out"));
            tubeOf(g, 300).writeInto(dir.path());
            const RunResult run = runTubeflowIn(dir.path(), mode);
            EXPECT_EQ(run.exitStatus, 0) << what << ": " << run.err;
        }
    }
}

// A set of a dipping face that an earlier version wrote (here a set whose
// file is then given such a face) is left as it is, with the same line from
// --check and from a run, in both modes.
TEST(TubeGeometry, ASetOfAFaceBelowTheInletPlaneGetsTheSameLine) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    tubeOf({"0.5", "20"}, 100).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path(), "--threads 2").exitStatus, 0);
    const std::string before = readFile(dir.file("out/Statistics_export_Config1.txt"));
    tubeOf({"0.5", "-60"}, 100).writeInto(dir.path());
    for (const char* mode : Modes) {
        const RunResult run = runTubeflowIn(dir.path(), mode);
        EXPECT_EQ(run.exitStatus, 1) << mode;
        EXPECT_NE(run.err.find("ExitAngle (value 3 + 3n = 6) is -60, whose exit face dips below the inlet plane"),
                  std::string::npos)
            << mode << ": " << run.err;
        EXPECT_EQ(readFile(dir.file("out/Statistics_export_Config1.txt")), before) << mode;
    }
}

}  // namespace
}  // namespace tubeflow::testing
