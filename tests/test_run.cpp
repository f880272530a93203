// Whole runs of the tubeflow program in a fresh directory: every result file
// present with its layout, the identities a correct run satisfies, the
// console log, and a continued run.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

namespace fs = std::filesystem;

double imageSum(const std::string& fileName) {
    double sum = 0.0;
    for (const std::string& line : readLines(fileName)) {
        const std::vector<double> row = fields(line, '\t');
        sum = std::accumulate(row.begin(), row.end(), sum);
    }
    return sum;
}

// Field `index` (from 0) of line `line` (from 0) of a space-separated file.
double fieldOf(const std::string& fileName, std::size_t line, std::size_t index) {
    return fields(readLines(fileName).at(line), ' ').at(index);
}

const char* const EveryResultFile[] = {
    "Simulation_Summary.txt",
    "Progress.txt",
    "Statistics_Tube.txt",
    "Statistics_Substrate_Config1.txt",
    "Statistics_Substrate_Config2.txt",
    "Statistics_export_Config1.txt",
    "Statistics_export_Config2.txt",
    "Image_Config1.txt",
    "Image_Config2.txt",
    "Profiles_Config1.txt",
    "Profiles_Config2.txt",
    "AngularDistributionHistogram.txt",
    "PressureDistribution.txt",
    "Configuration.txt",
};

// A run with gas-phase collisions, uptake, a hole and a tilted exit, so that
// every count and every last-event class is exercised.
ParameterFile busyRun(int target) {
    ParameterFile file = ParameterFile::sample(target, 2);
    file.set("TubeLength", "4")
        .set("ExitAngle", "20")
        .set("HoleEnabled", "1")
        .set("HolePosition", "2")
        .set("HoleRadius", "0.5")
        .set("HoleTransmissionProbability", "0.5")
        .set("MolecularFlowOnly", "0")
        .set("MeanFreePath", "2")
        .set("UptakeProbability", "0.05")
        .set("PlacementAngle2", "20")
        .set("TiltAngle2", "30")
        .set("Distance2", "3");
    return file;
}

TEST(Run, WritesEveryResultFileWithCountsThatAddUp) {
    TempDir dir;
    busyRun(400).writeInto(dir.path());
    const RunResult run = runTubeflowIn(dir.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(findingsOn(run.err), "");
    const std::string out = dir.file("out");
    for (const char* name : EveryResultFile) EXPECT_TRUE(exists(out + "/" + name)) << name;

    std::map<std::string, double> c = tubeCounts(out);
    EXPECT_EQ(c["TR"], 400);
    EXPECT_EQ(c["MolNum"], c["TR"] + c["TRH"] + c["BS"] + c["UT"]);
    EXPECT_EQ(c["TR"], c["TR_LMC"] + c["TR_LTC"] + c["TR_DFT"]);
    EXPECT_GT(c["TRH"], 0);
    EXPECT_GT(c["UT"], 0);
    EXPECT_GT(c["MC"], 0);
    EXPECT_GT(c["TR_LMC"], 0);
    EXPECT_GT(c["TR_LTC"], 0);

    for (int n = 1; n <= 2; ++n) {
        const std::string N = std::to_string(n);
        const std::string exportFile = out + "/Statistics_export_Config" + N + ".txt";
        const std::vector<std::string> exportLines = readLines(exportFile);
        ASSERT_EQ(exportLines.size(), 2u);
        EXPECT_EQ(exportLines[0], "STATISTICS OF THE SIMULATION");
        EXPECT_NE(readFile(exportFile).back(), '\n');
        const std::vector<double> e = fields(exportLines[1], ' ');
        ASSERT_EQ(e.size(), 13u);
        EXPECT_EQ(e[0], c["TR"]);
        EXPECT_EQ(e[6], c["MolNum"]);
        // Each transmitted molecule missed the plane, landed off the map or on it.
        EXPECT_EQ(e[7] + e[8] + imageSum(out + "/Image_Config" + N + ".txt"), c["TR"]) << "configuration " << n;
        EXPECT_EQ(readLines(out + "/Image_Config" + N + ".txt").size(), 21u);
        EXPECT_EQ(readLines(out + "/Profiles_Config" + N + ".txt").size(), 22u);
        EXPECT_EQ(readLines(out + "/Statistics_Substrate_Config" + N + ".txt").size(), 13u);
    }

    const std::string pressure = out + "/PressureDistribution.txt";
    ASSERT_EQ(readLines(pressure).size(), 12u);
    EXPECT_EQ(fieldOf(pressure, 1, 0), 0.0);
    EXPECT_EQ(fieldOf(pressure, 1, 1), c["MolNum"]);
    EXPECT_EQ(fieldOf(pressure, 1, 2), c["BS"]);
    EXPECT_EQ(readLines(out + "/AngularDistributionHistogram.txt").size(), 37u);
    EXPECT_EQ(readLines(out + "/Configuration.txt").size(), 2u * 37u);
    EXPECT_EQ(readLines(out + "/Statistics_Tube.txt").size(), 29u);
    EXPECT_EQ(readLines(out + "/Simulation_Summary.txt").size(), 6u + 2u * 32u);
}

TEST(Run, ConsoleLogInItsOrder) {
    TempDir dir;
    ParameterFile::sample(10, 1).writeInto(dir.path());
    const RunResult run = runTubeflowIn(dir.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<std::string> expectedInOrder = {
        "Summary of simulation parameters saved to:\nout/Simulation_Summary.txt\n",
        "* * * * * * * * * * *\n\n",
        "5 % done", "10 % done", "50 % done",
        "100 % done\n\nElapsed time: ",
        "\n\nSaved text files:\n"
        "out/Image_Config1.txt\nout/Profiles_Config1.txt\nout/AngularDistributionHistogram.txt\n"
        "out/PressureDistribution.txt\nout/Statistics_Tube.txt\nout/Statistics_Substrate_Config1.txt\n"
        "out/Statistics_export_Config1.txt\n\nC++ simulation finished on ",
        "\n\n***************************************************\n\n",
    };
    std::size_t at = 0;
    for (const std::string& piece : expectedInOrder) {
        const std::size_t found = run.out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\nin:\n" << run.out;
        at = found + piece.size();
    }
    EXPECT_EQ(run.out.find("55 % done"), std::string::npos);
    EXPECT_EQ(run.out.find("is continued"), std::string::npos);
    const std::vector<std::string> progress = readLines(dir.file("out/Progress.txt"));
    ASSERT_EQ(progress.size(), 12u);  // start, 10 reports, end
    EXPECT_EQ(progress.front().rfind("Start time: ", 0), 0u);
    EXPECT_EQ(progress[1].rfind("5 % (", 0), 0u);
    EXPECT_EQ(progress[10].rfind("50 % (", 0), 0u);
    EXPECT_EQ(progress.back().rfind("End time: ", 0), 0u);
}

TEST(Run, NoTargetStillWritesEveryFile) {
    TempDir dir;
    ParameterFile::sample(0, 2).writeInto(dir.path());
    const RunResult run = runTubeflowIn(dir.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (const char* name : EveryResultFile) EXPECT_TRUE(exists(dir.file("out/") + name)) << name;
    EXPECT_EQ(tubeCounts(dir.file("out"))["MolNum"], 0);
    EXPECT_NE(run.out.find("100 % done\n\nElapsed time: "), std::string::npos) << run.out;
    EXPECT_EQ(readLines(dir.file("out/Progress.txt")).size(), 2u);
}

TEST(Run, ContinuationWithTheSameSeedsDoublesEveryCount) {
    TempDir dir;
    const ParameterFile file = busyRun(300);
    file.writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    const std::string out = dir.file("out/");
    std::map<std::string, std::string> first;
    for (const char* name : EveryResultFile) first[name] = readFile(out + name);

    const RunResult second = runTubeflowIn(dir.path());
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_NE(second.out.find("The simulation out/ is continued.\n"), std::string::npos);

    // Every count of the tube, the exports, the maps and the histograms doubles.
    std::map<std::string, double> once;
    {
        TempDir firstDir;
        for (const auto& [name, text] : first) {
            std::filesystem::create_directories(firstDir.file("out"));
            writeFile(firstDir.file("out/") + name, text);
        }
        once = tubeCounts(firstDir.file("out"));
    }
    std::map<std::string, double> twice = tubeCounts(dir.file("out"));
    for (const char* key : {"TR", "TRH", "BS", "UT", "TC", "MC", "MolNum", "TR_LMC", "TR_LTC", "TR_DFT"}) {
        EXPECT_EQ(twice[key], 2 * once[key]) << key;
    }
    const auto doubled = [](const std::string& before, const std::string& after, char delimiter, std::size_t skip) {
        std::stringstream a(before), b(after);
        std::string lineA, lineB;
        for (std::size_t i = 0; i < skip; ++i) {
            std::getline(a, lineA);
            std::getline(b, lineB);
        }
        std::size_t lines = 0;
        while (std::getline(a, lineA)) {
            if (!std::getline(b, lineB)) return ::testing::AssertionFailure() << "fewer lines";
            const std::vector<double> x = fields(lineA, delimiter), y = fields(lineB, delimiter);
            if (x.size() != y.size()) return ::testing::AssertionFailure() << "line " << lines;
            for (std::size_t j = 0; j < x.size(); ++j) {
                if (y[j] != 2 * x[j]) return ::testing::AssertionFailure() << "line " << lines << " field " << j;
            }
            ++lines;
        }
        return ::testing::AssertionSuccess();
    };
    for (const std::string n : {"1", "2"}) {
        const std::string image = "Image_Config" + n + ".txt";
        EXPECT_TRUE(doubled(first[image], readFile(out + image), '\t', 0)) << image;
        const std::string exportFile = "Statistics_export_Config" + n + ".txt";
        EXPECT_TRUE(doubled(first[exportFile], readFile(out + exportFile), ' ', 1)) << exportFile;
    }
    // The angle column stays, the six class columns and the sums double.
    {
        std::stringstream a(first["AngularDistributionHistogram.txt"]);
        std::stringstream b(readFile(out + "AngularDistributionHistogram.txt"));
        std::string x, y;
        std::getline(a, x);
        std::getline(b, y);
        while (std::getline(a, x) && std::getline(b, y)) {
            const std::vector<double> fx = fields(x, ' '), fy = fields(y, ' ');
            ASSERT_EQ(fx.size(), 9u);
            ASSERT_EQ(fy.size(), 9u);
            EXPECT_EQ(fy[0], fx[0]);
            for (std::size_t j = 1; j < 9; ++j) EXPECT_EQ(fy[j], 2 * fx[j]) << x;
        }
    }
    // Crossings double too; the first plane is MolNum again.
    std::stringstream a(first["PressureDistribution.txt"]);
    std::stringstream b(readFile(out + "PressureDistribution.txt"));
    std::string x, y;
    std::getline(a, x);
    std::getline(b, y);
    while (std::getline(a, x) && std::getline(b, y)) {
        const std::vector<double> fx = fields(x, ' '), fy = fields(y, ' ');
        EXPECT_EQ(fy[0], fx[0]);
        EXPECT_EQ(fy[1], 2 * fx[1]);
        EXPECT_EQ(fy[2], 2 * fx[2]);
    }
    // The progress file holds the second run's lines only.
    const std::vector<std::string> progress = readLines(out + "Progress.txt");
    EXPECT_EQ(progress.size(), 21u);  // start, 5 to 95 %, end: 100 % comes only when 100 (N + 1) >= 101 N
}

// A tube with its exit face tilted by +a and by -a is the same tube mirrored
// at the x = 0 plane: the transmission agrees within the standard error.
TEST(Run, MirroredExitFaceTransmitsAlike) {
    double transmission[2];
    double variance = 0.0;
    const char* angles[2] = {"35", "-35"};
    for (int i = 0; i < 2; ++i) {
        TempDir dir;
        ParameterFile::sample(20000, 0).set("TubeLength", "3").set("ExitAngle", angles[i]).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
        std::map<std::string, double> c = tubeCounts(dir.file("out"));
        transmission[i] = c["TR"] / c["MolNum"];
        variance += transmission[i] * (1 - transmission[i]) / c["MolNum"];
    }
    EXPECT_LT(std::fabs(transmission[0] - transmission[1]), 4 * std::sqrt(variance))
        << transmission[0] << " and " << transmission[1];
}

// Only the maps of the configurations in use take memory: one map of 1001 by
// 1001 cells, fresh and continued, stays well under 40 MB.
TEST(Run, OneLargeMapStaysUnderFortyMegabytes) {
#ifdef TUBEFLOW_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory is not the program's";
#endif
    TempDir dir;
    ParameterFile::sample(2000, 1).set("MapCells", "1001").writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 40L * 1024) << "kilobytes at most of one run";
}

// A run without substrate placements writes the marker file too, so that a
// second such run continues it instead of starting afresh over it.
TEST(Run, RunWithoutPlacementsIsContinued) {
    TempDir dir;
    ParameterFile::sample(100, 0).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    EXPECT_EQ(readFile(dir.file("out/Statistics_export_Config1.txt")).substr(0, 33),
              "STATISTICS OF THE SIMULATION\n100 ");
    const std::map<std::string, double> first = tubeCounts(dir.file("out"));
    ParameterFile::sample(100, 0).set("Seed0", "99").writeInto(dir.path());
    const RunResult second = runTubeflowIn(dir.path());
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_NE(second.out.find("is continued."), std::string::npos);
    std::map<std::string, double> both = tubeCounts(dir.file("out"));
    EXPECT_EQ(both["TR"], 200);
    EXPECT_GT(both["MolNum"], first.at("MolNum"));
    EXPECT_EQ(fields(readLines(dir.file("out/PressureDistribution.txt")).at(1), ' ').at(1), both["MolNum"]);
}

// The counts of a continued run are those of the earlier run plus those of
// the new molecules, count for count, also above a million: an earlier run
// with ten million more transmitted molecules (a fixture: the counts of a
// small run raised consistently), continued with the seeds of a fresh run,
// ends with the fixture's counts plus the fresh run's.
TEST(Run, ContinuationAcrossAMillionCountsIsExact) {
    const double K = 10107692;  // transmitted molecules added to the fixture
    TempDir fresh, continued;
    ParameterFile::sample(50, 1).writeInto(fresh.path());
    ASSERT_EQ(runTubeflowIn(fresh.path()).exitStatus, 0);
    ParameterFile::sample(50, 1).set("Seed0", "777").writeInto(continued.path());
    ASSERT_EQ(runTubeflowIn(continued.path()).exitStatus, 0);

    // Each added molecule went straight through the tube past every plane,
    // after three wall collisions, and missed the substrate plane.
    const std::string exportFile = continued.file("out/Statistics_export_Config1.txt");
    std::vector<double> e = fields(readLines(exportFile).at(1), ' ');
    for (const std::size_t k : {0, 6, 7, 10}) e[k] += K;  // TR, MolNum, LIS, TR_LTC
    e[4] += 3 * K;                                        // TC
    std::ostringstream exportText;
    exportText.precision(17);
    exportText << "STATISTICS OF THE SIMULATION\n";
    for (std::size_t k = 0; k < e.size(); ++k) exportText << (k > 0 ? " " : "") << e[k];
    writeFile(exportFile, exportText.str());
    const std::string pressureFile = continued.file("out/PressureDistribution.txt");
    std::vector<std::string> pressure = readLines(pressureFile);
    std::string pressureText = pressure.at(0) + "\n";
    for (std::size_t j = 1; j < pressure.size(); ++j) {
        std::vector<std::string> f;
        std::stringstream line(pressure[j]);
        for (std::string field; std::getline(line, field, ' ');) f.push_back(field);
        f[1] = std::to_string(static_cast<long long>(std::stod(f[1]) + K));  // TRflux
        f[3] = std::to_string(static_cast<long long>(std::stod(f[3]) + K));  // Netflux
        for (std::size_t k = 0; k < f.size(); ++k) pressureText += (k > 0 ? " " : "") + f[k];
        pressureText += "\n";
    }
    writeFile(pressureFile, pressureText);
    const std::vector<std::string> fixturePressure = readLines(pressureFile);
    // A set of a version that kept no run log, whose account would not hold.
    std::filesystem::remove(continued.file("out/Runs.txt"));

    ParameterFile::sample(50, 1).writeInto(continued.path());  // the fresh run's seeds
    const RunResult run = runTubeflowIn(continued.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const std::vector<double> single = fields(readLines(fresh.file("out/Statistics_export_Config1.txt")).at(1), ' ');
    const std::vector<double> both = fields(readLines(exportFile).at(1), ' ');
    ASSERT_EQ(both.size(), 13u);
    for (std::size_t k = 0; k < 13; ++k) EXPECT_EQ(both[k], e[k] + single[k]) << "field " << k + 1;
    EXPECT_EQ(readLines(exportFile).at(1).substr(0, 9), "10107792 ");
    const std::vector<std::string> singlePressure = readLines(fresh.file("out/PressureDistribution.txt"));
    const std::vector<std::string> bothPressure = readLines(pressureFile);
    ASSERT_EQ(bothPressure.size(), singlePressure.size());
    for (std::size_t j = 1; j < bothPressure.size(); ++j) {
        const std::vector<double> x = fields(fixturePressure[j], ' '), y = fields(singlePressure[j], ' '),
                                  z = fields(bothPressure[j], ' ');
        for (const std::size_t k : {1, 2, 3, 6, 7, 8}) {
            EXPECT_EQ(z[k], x[k] + y[k]) << "plane " << j << " field " << k + 1;
        }
    }
}

TEST(Run, MissingParameterFileIsRefused) {
    TempDir dir;
    const RunResult run = runTubeflowIn(dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("SimulationParameters/parameters.txt"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// A study of one's own: the parameter file named on the command line, its
// Path relative to the working directory; a missing file named with its full
// path and the working directory.
TEST(Run, ReadsTheParameterFileItIsGiven) {
    TempDir dir;
    ParameterFile file = ParameterFile::sample(50, 1);
    file.Path = "study-out/";
    fs::create_directories(dir.file("study"));
    fs::create_directories(dir.file("study-out"));
    writeFile(dir.file("study/params.txt"), file.text());
    const RunResult run = runTubeflowIn(dir.path(), "study/params.txt --threads 2");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(tubeCounts(dir.file("study-out"))["TR"], 50);
    EXPECT_FALSE(exists(dir.file("SimulationParameters")));

    const RunResult missing = runTubeflowIn(dir.path(), "study/other.txt");
    EXPECT_EQ(missing.exitStatus, 1);
    const std::string here = fs::canonical(dir.path()).string();
    EXPECT_NE(missing.err.find("cannot open the parameter file " + here + "/study/other.txt (the working directory is " +
                               here + ")"),
              std::string::npos)
        << missing.err;
}

// --total N runs until the set holds N transmitted molecules: a continued
// run adds what is missing (the same files as one run to N), and once the
// set holds N the same command writes nothing. What the set holds is told
// on standard output in the parallel mode, on standard error in the
// reference mode.
TEST(Run, TotalFinishesTheSetAndThenWritesNothing) {
    TempDir continued;
    ParameterFile::sample(1000, 1).writeInto(continued.path());
    ASSERT_EQ(runTubeflowIn(continued.path(), "--threads 2").exitStatus, 0);
    const RunResult finish = runTubeflowIn(continued.path(), "--threads 3 --total 2500");
    ASSERT_EQ(finish.exitStatus, 0) << finish.err;
    EXPECT_EQ(tubeCounts(continued.file("out"))["TR"], 2500);
    EXPECT_NE(finish.out.find(", 1500 of them transmitted through the exit, to the "), std::string::npos) << finish.out;
    EXPECT_NE(finish.out.find("and 2500 transmitted through the exit (TR)."), std::string::npos) << finish.out;
    const auto before = fileSnapshot(continued.file("out"));
    const RunResult again = runTubeflowIn(continued.path(), "--threads 3 --total 2500");
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_NE(again.out.find("already holds 2500 transmitted molecules"), std::string::npos) << again.out;
    EXPECT_EQ(fileSnapshot(continued.file("out")), before);

    TempDir direct;
    ParameterFile::sample(1000, 1).writeInto(direct.path());
    ASSERT_EQ(runTubeflowIn(direct.path(), "--threads 2 --total 2500").exitStatus, 0);
    expectSameResultFiles(continued.file("out"), direct.file("out"), {}, "1000, then --total 2500");

    TempDir reference;
    ParameterFile::sample(1000, 1).writeInto(reference.path());
    const RunResult plain = runTubeflowIn(reference.path(), "--total 300");
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(tubeCounts(reference.file("out"))["TR"], 300);
    EXPECT_EQ(plain.out.find("The result set in"), std::string::npos);
    EXPECT_NE(plain.err.find("The result set in out/ now holds "), std::string::npos) << plain.err;
}

// Path must say where the results go: a missing output directory is refused
// with the command that makes it, and a Path that names a directory but lacks
// the final '/' (whose files would land beside the directory) is refused.
TEST(Run, OutputDirectoryRefusalsSayWhatToDo) {
    const struct {
        const char* Path;
        const char* says;
    } cases[] = {
        {"results/", "the output directory results does not exist (relative to the working directory "},
        {"results/", "; create it with mkdir -p results"},
        {"out", "names the directory out but does not end with '/'"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ParameterFile file = ParameterFile::sample(10, 1);
        file.Path = c.Path;
        file.writeInto(dir.path());
        fs::remove_all(dir.file("results"));
        fs::create_directories(dir.file("out"));
        const auto before = fileSnapshot(dir.path());
        const RunResult run = runTubeflowIn(dir.path());
        EXPECT_EQ(run.exitStatus, 1) << c.Path;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(fileSnapshot(dir.path()), before) << c.Path;
    }
}

}  // namespace
}  // namespace tubeflow::testing
