// Physics of the exit face and of the sampling planes, in both modes:
//  - with gas and a tilted exit face, only flights that cross the face from
//    inside the tube leave through it;
//  - every transmitted molecule crosses the last sampling plane of a
//    straight tube, so the net flux is TR at every plane.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

// Runs tubeflow with `arguments` on `file` in `dir`.
void runIn(const TempDir& dir, const ParameterFile& file, const std::string& arguments) {
    file.writeInto(dir.path());
    const RunResult result = runTubeflowIn(dir.path(), arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
}

// The command lines of the two modes.
const char* const Modes[] = {"", "--threads 2"};

// ---------------------------------------------------------------------------
// A substrate parallel to the exit face (placement (0, 0, 3)) catches every
// molecule that leaves through the face, whose last flight moves away from
// the face by definition: LIS counts the molecules that were taken as
// transmitted while they flew back into the tube. Without gas no flight can
// start inside the tube above the lowest point of the face and move away
// from it; with gas a flight from a collision point near the face can. The
// rows are the cases of the measured fault, which gave LIS / TR of 1 to 5 %
// (about 30 to 150 of the 3000 transmitted here).

struct FaceCase {
    const char* name;
    double meanFreePath;  // 0: molecular flow
    double exitAngle;
};

const FaceCase FaceCases[] = {
    {"no gas, exit 25", 0, 25},       {"gas, straight exit", 4, 0}, {"mean free path 4, exit 25", 4, 25},
    {"mean free path 4, exit -25", 4, -25}, {"mean free path 1, exit 25", 1, 25}, {"mean free path 4, exit 60", 4, 60},
};

TEST(ExitFace, EveryTransmittedMoleculeMovesAwayFromTheFace) {
    for (const char* mode : Modes) {
        for (const FaceCase& c : FaceCases) {
            SCOPED_TRACE(std::string(c.name) + ", mode '" + mode + "'");
            ParameterFile file = ParameterFile::sample(3000, 1);
            file.set("TubeLength", "6").set("ExitAngle", std::to_string(c.exitAngle)).set("Distance1", "3");
            if (c.meanFreePath > 0) file.set("MolecularFlowOnly", "0").set("MeanFreePath", std::to_string(c.meanFreePath));
            TempDir dir;
            ASSERT_NO_FATAL_FAILURE(runIn(dir, file, mode));
            std::string lis;
            for (const std::string& line : readLines(dir.file("out/Statistics_Substrate_Config1.txt"))) {
                if (line.rfind("LIS: ", 0) == 0) lis = line;
            }
            EXPECT_EQ(lis, "LIS: 0");
            if (c.meanFreePath > 0) {
                EXPECT_GT(tubeCounts(dir.file("out"))["MC"], 0.0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// With no uptake and no hole every molecule leaves through the inlet or the
// exit, so across every sampling plane of a straight tube the crossings
// toward the exit exceed those back by exactly the transmitted molecules:
// Netflux = TR at every plane, the last one (z = TubeLength) included, where
// the exit point computed back along the flight can round to just below the
// plane (it was short of TR by 2.3 % at L = 1 and 1.1 % at L = 2).

TEST(SamplingPlanes, NetFluxIsTheTransmissionAtEveryPlane) {
    for (const char* mode : Modes) {
        for (const char* tubeLength : {"1", "2"}) {
            SCOPED_TRACE(std::string("L ") + tubeLength + ", mode '" + mode + "'");
            ParameterFile file = ParameterFile::sample(20000, 0);
            file.set("TubeLength", tubeLength);
            TempDir dir;
            ASSERT_NO_FATAL_FAILURE(runIn(dir, file, mode));
            const std::vector<std::string> lines = readLines(dir.file("out/PressureDistribution.txt"));
            ASSERT_EQ(lines.size(), 12u);
            for (std::size_t j = 1; j < lines.size(); ++j) {
                const std::vector<double> row = fields(lines[j], ' ');
                ASSERT_EQ(row.size(), 9u);
                EXPECT_EQ(row[3], 20000) << "plane at z = " << row[0];
            }
        }
    }
}

}  // namespace
}  // namespace tubeflow::testing
