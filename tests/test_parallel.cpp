// Whole runs of the parallel mode: the same files for any thread count and
// block size, a continued run that neither repeats nor skips a molecule,
// stop requests, the command line and the continuation file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/input/options.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

namespace fs = std::filesystem;

// Summary line 8 (counted from 1) holds TargetTransmitted.
const std::set<std::size_t> TargetLine = {7};

// Gas collisions under a pressure drop, a hole, uptake, a tilted exit and
// three placements.
ParameterFile everyFeature(int targetTransmitted) {
    // The second argument is the number of placements: the names ending in 2 and 3 set below
    // belong to the second and third, while the angles and distance of the first stay as the
    // sample has them.
    ParameterFile file = ParameterFile::sample(targetTransmitted, 3);
    file.set("MolecularFlowOnly", "0").set("MeanFreePath", "4").set("PressureGradientEnabled", "1");
    file.set("PressureDropPercent", "60").set("HoleEnabled", "1").set("HolePosition", "4");
    file.set("HoleRadius", "0.5").set("HoleTransmissionProbability", "0.7").set("UptakeProbability", "0.02");
    file.set("ExitAngle", "15").set("PlacementAngle2", "20").set("TiltAngle2", "-10").set("Distance2", "4");
    file.set("PlacementAngle3", "-30").set("TiltAngle3", "25").set("Distance3", "7");
    return file;
}

// Returns nothing because ASSERT_EQ may only stand in a void function. A failure ends this helper
// alone: the calling test goes on, and its later checks then read whatever files the run left.
void runOk(const std::string& dir, const std::string& arguments) {
    const RunResult result = runTubeflowIn(dir, arguments);
    ASSERT_EQ(result.exitStatus, 0) << arguments << "\n" << result.out << result.err;
}

// The "Next molecule: " of dir/out/Molecules.txt.
std::uint64_t nextMolecule(const std::string& dir) {
    const std::vector<std::string> lines = readLines(dir + "/out/Molecules.txt");
    EXPECT_EQ(lines.size(), 3u);
    // An EXPECT only records the failure, and an ASSERT cannot stand in a function that returns a
    // value. This early return therefore keeps lines[2] from being read past the end.
    if (lines.size() != 3) return 0;
    EXPECT_EQ(lines[0], "Generator: Philox4x32-10");
    // Steps over the fifteen characters of "Next molecule: " by length, without comparing them,
    // and reads decimal digits up to the first other character: "Next molecule: 3120" gives 3120.
    return std::strtoull(lines[2].c_str() + std::string("Next molecule: ").size(), nullptr, 10);
}

TEST(ParallelMode, FilesAreTheSameForAnyThreadCountAndBlockSizeFreshAndContinued) {
    const std::vector<std::string> runs = {"--threads 1", "--threads 2 --block 1", "--threads 7 --block 5",
                                           "--threads 16 --block 64"};
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (const std::string& arguments : runs) {
        dirs.push_back(std::make_unique<TempDir>());
        everyFeature(1500).writeInto(dirs.back()->path());
        runOk(dirs.back()->path(), arguments);
    }
    for (std::size_t i = 1; i < runs.size(); ++i) expectSameResultFiles(dirs[i]->file("out"), dirs[0]->file("out"));
    // Continued, each with another thread count than it started with.
    for (std::size_t i = 0; i < runs.size(); ++i) runOk(dirs[i]->path(), runs[runs.size() - 1 - i]);
    // The continued runs took their options in reverse order: dirs[0] began on 1 thread and went
    // on with 16, dirs[1] began on 2 and went on with 7.
    for (std::size_t i = 1; i < runs.size(); ++i) expectSameResultFiles(dirs[i]->file("out"), dirs[0]->file("out"));
    const std::map<std::string, double> counts = tubeCounts(dirs[0]->file("out"));
    // The target counts per run, not in total: 1500 from the fresh run and 1500 from the continued
    // one make 3000.
    EXPECT_EQ(counts.at("TR"), 3000);
    // Equal files would say little about a feature that no molecule met, so these three counters
    // must have moved.
    EXPECT_GT(counts.at("TRH"), 0);
    EXPECT_GT(counts.at("UT"), 0);
    EXPECT_GT(counts.at("MC"), 0);
    // Both runs were parallel, so the molecules counted so far and the next index agree: after
    // molecules 0 to 3999 both are 4000.
    EXPECT_EQ(nextMolecule(dirs[0]->path()), counts.at("MolNum"));
}

TEST(ParallelMode, TwoRunsOfNGiveTheFilesOfOneRunOf2N) {
    TempDir once;
    TempDir twice;
    everyFeature(2400).writeInto(once.path());
    runOk(once.path(), "--threads 3");
    everyFeature(1200).writeInto(twice.path());
    runOk(twice.path(), "--threads 4");
    const RunResult second = runTubeflowIn(twice.path(), "--threads 2");
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(second.err.find("Seed"), std::string::npos) << "no seed warning in the parallel mode";
    EXPECT_EQ(second.out.find("Seed"), std::string::npos) << second.out;
    // One summary holds the target 2400 and the other 1200, so that line alone is left out of the
    // comparison.
    expectSameResultFiles(twice.file("out"), once.file("out"), TargetLine);
}

// The region's batches (Batches_Region.txt) are a function of the set's
// molecules alone: the same for any thread count and block size, and for
// runs of N and N as for one of 2N, with whole molecules and with copies
// that walk from the tilted exit face. Summed over the batches, the region's
// cells are those of the maps.
TEST(ParallelMode, RegionBatchesAreTheSameForAnyThreadCountAndInContinuations) {
    for (const std::string copies : {"", " --copies 4"}) {
        TempDir once;
        TempDir twice;
        everyFeature(2400).writeInto(once.path());
        runOk(once.path(), "--threads 1 --centre 3" + copies);
        everyFeature(1200).writeInto(twice.path());
        runOk(twice.path(), "--threads 7 --block 5 --centre 3" + copies);
        runOk(twice.path(), "--threads 3 --block 64 --centre 3" + copies);
        expectSameResultFiles(twice.file("out"), once.file("out"), TargetLine);
        const std::vector<std::string> lines = readLines(once.file("out/Batches_Region.txt"));
        ASSERT_GT(lines.size(), 66u) << copies << ": 64 to 128 batches";
        std::istringstream layout(lines[1]);
        std::string span, batches, placements, cellsWord;
        long long spanCount = 0, batchCount = 0, placementCount = 0;
        int r0 = 0, r1 = -1, c0 = 0, c1 = -1;
        layout >> span >> spanCount >> batches >> batchCount >> placements >> placementCount >> cellsWord >> r0 >> r1 >>
            c0 >> c1;
        ASSERT_EQ(cellsWord, "Cells") << lines[1];
        EXPECT_EQ(static_cast<std::size_t>(batchCount), lines.size() - 2);
        const std::size_t cells = static_cast<std::size_t>((r1 - r0 + 1) * (c1 - c0 + 1));
        std::vector<double> sums(2 + 3 * cells, 0.0);
        for (std::size_t b = 2; b < lines.size(); ++b) {
            const std::vector<double> row = fields(lines[b], ' ');
            ASSERT_EQ(row.size(), sums.size()) << "line " << b + 1;
            for (std::size_t j = 0; j < row.size(); ++j) sums[j] += row[j];
        }
        const std::map<std::string, double> counts = tubeCounts(once.file("out"));
        EXPECT_EQ(sums[0], counts.at("MolNum")) << copies;
        EXPECT_EQ(sums[1], counts.at("TR")) << copies;
        for (int k = 0; k < 3; ++k) {
            const std::vector<std::string> map =
                readLines(once.file("out/Image_Config" + std::to_string(k + 1) + ".txt"));
            double inMap = 0.0, inBatches = 0.0;
            for (int r = r0; r <= r1; ++r) {
                const std::vector<double> row = fields(map.at(static_cast<std::size_t>(r)), '\t');
                for (int c = c0; c <= c1; ++c) inMap += row.at(static_cast<std::size_t>(c));
            }
            for (std::size_t j = 0; j < cells; ++j) inBatches += sums[2 + k * cells + j];
            EXPECT_GT(inMap, 0.0);
            EXPECT_EQ(inBatches, inMap) << copies << ", placement " << k + 1;
        }
    }
}

// A set whose earlier molecules were not counted into batches keeps none
// (the note says why), and one continued without the region says so in its
// file, which no longer covers the set.
TEST(ParallelMode, RegionBatchesHoldOnlyForEveryMoleculeOfTheSet) {
    TempDir late;
    everyFeature(500).writeInto(late.path());
    runOk(late.path(), "--threads 2");
    const RunResult continued = runTubeflowIn(late.path(), "--threads 2 --centre 3");
    ASSERT_EQ(continued.exitStatus, 0) << continued.err;
    EXPECT_NE(continued.err.find("keeps no batches"), std::string::npos) << continued.err;
    EXPECT_FALSE(fs::exists(late.file("out/Batches_Region.txt")));

    TempDir dropped;
    everyFeature(500).writeInto(dropped.path());
    runOk(dropped.path(), "--threads 2 --centre 3");
    runOk(dropped.path(), "--threads 2");
    const std::vector<std::string> lines = readLines(dropped.file("out/Batches_Region.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "None");
    const RunResult again = runTubeflowIn(dropped.path(), "--threads 2 --centre 3");
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_NE(again.err.find("a run of the set kept none"), std::string::npos) << again.err;
}

TEST(ParallelMode, InterruptedRunContinuesAsTheMoleculesItKeptPlusTheNextOnes) {
    TempDir cut;
    everyFeature(2000000000).writeInto(cut.path());
    EXPECT_EQ(interruptedRunIn(cut.path(), {"--threads", "4", "--block", "7"}, std::chrono::milliseconds(300)).first,
              130);
    // The export file holds the counts in full (field 1 TR, field 7 MolNum),
    // however many molecules a fast machine ran in the time.
    const std::vector<double> kept =
        fields(readLines(cut.file("out/Statistics_export_Config1.txt")).at(1), ' ');
    const double TR = kept.at(0);
    const double MolNum = kept.at(6);
    ASSERT_GT(TR, 0);
    EXPECT_EQ(nextMolecule(cut.path()), MolNum) << "the kept molecules are 0 .. next - 1";
    everyFeature(500).writeInto(cut.path());
    runOk(cut.path(), "--threads 3");

    TempDir whole;
    everyFeature(static_cast<int>(TR) + 500).writeInto(whole.path());
    runOk(whole.path(), "--threads 5");
    expectSameResultFiles(cut.file("out"), whole.file("out"), TargetLine);
}

// A molecule in a tube of a million radii takes far longer than a run may
// take to stop: the stop request is honoured inside it, the molecule in
// flight is not counted, and in the parallel mode the blocks that threads
// completed beyond the kept prefix are dropped, not run again, so the stop
// does not grow with the time run. Blocks of 64 molecules: the threads, held
// up by the molecule that stalls the prefix, reach the most blocks they may
// keep apart and wait. The set is then one that `--check` accepts and that a
// continuation takes up.
TEST(StopRequests, EndARunOfLongMoleculesAtOnceInBothModes) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--threads", "3", "--block", "64"}}) {
        const std::string mode = arguments.empty() ? "reference mode" : "parallel mode";
        TempDir dir;
        ParameterFile::sample(1000, 1).set("TubeLength", "1e6").writeInto(dir.path());
        const auto [status, seconds] = interruptedRunIn(dir.path(), arguments, std::chrono::milliseconds(1000));
        std::cout << mode << ": " << seconds << " s from SIGINT to the end" << std::endl;
        EXPECT_EQ(status, 130) << mode << ": " << readFile(dir.file("run.err"));
        EXPECT_LT(seconds, 5.0) << mode << ": seconds from SIGINT to the end";
        const std::map<std::string, double> counts = tubeCounts(dir.file("out"));
        EXPECT_GT(counts.at("MolNum"), 0) << mode;
        EXPECT_EQ(counts.at("MolNum"), counts.at("BS") + counts.at("TR")) << mode;
        if (arguments.empty()) continue;
        EXPECT_EQ(nextMolecule(dir.path()), counts.at("MolNum"));
        const RunResult check = runTubeflowIn(dir.path(), "--check --threads 3");
        EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
        // Continued and stopped again: the set grows by a complete prefix.
        EXPECT_EQ(interruptedRunIn(dir.path(), {"--threads", "2"}, std::chrono::milliseconds(300)).first, 130)
            << readFile(dir.file("run.err"));
        const std::map<std::string, double> continued = tubeCounts(dir.file("out"));
        EXPECT_GE(continued.at("MolNum"), counts.at("MolNum"));
        EXPECT_EQ(nextMolecule(dir.path()), continued.at("MolNum"));
    }
}

// The paths of the walk that this processor has, besides the scalar one.
std::vector<std::string> vectorPaths() {
    std::vector<std::string> paths;
    for (const Isa isa : {Isa::Avx2, Isa::Avx512}) {
        if (isaAvailable(isa)) paths.push_back(isaName(isa));
    }
    return paths;
}

// The lanes walk molecular flow and the gas: on every path the files are
// those of the scalar walk, for straight and tilted faces of either sign,
// evenly ascending planes and planes counted one by one, and molecules of
// more flights than a record holds (a tube of 300 radii, or a dense gas), a
// hole and uptake without a gas, a gas under the pressure drop with a hole,
// rotated copies made at the exit with a region of the target error, and
// fewer of them than the lanes of their desorption trials onto three
// placements, copies that walk (in a gas, and for more flights than a record
// holds); and two runs of N on the widest path give one run of 2N on the
// scalar one.
TEST(VectorLanes, EveryPathWritesTheFilesOfTheScalarWalk) {
    const std::vector<std::string> paths = vectorPaths();
    if (paths.empty()) GTEST_SKIP() << "this processor has neither AVX2 nor AVX-512: only the scalar walk runs";
    struct Case {
        const char* name;
        ParameterFile file;
        std::string options = "";
    };
    const Case cases[] = {
        {"straight exit, two placements", ParameterFile::sample(600, 2).set("PlacementAngle2", "25")
                                              .set("TiltAngle2", "-20").set("Distance2", "4")},
        {"exit tilted by 30 degrees", ParameterFile::sample(600, 1).set("ExitAngle", "30").set("TubeLength", "3")},
        {"exit tilted by -50 degrees, its lowest point just above the inlet", ParameterFile::sample(400, 1).set("ExitAngle", "-50")
                                                      .set("TubeLength", "1.2")},
        {"records beyond one check", ParameterFile::sample(3, 1).set("TubeLength", "300")},
        {"a hole and uptake in molecular flow", ParameterFile::sample(300, 1).set("HoleEnabled", "1")
                                                    .set("HoleRadius", "0.5").set("UptakeProbability", "0.02")},
        {"a pressure drop, a hole, a tilted exit", ParameterFile::sample(300, 1).set("MolecularFlowOnly", "0")
                                                       .set("MeanFreePath", "1").set("PressureGradientEnabled", "1")
                                                       .set("PressureDropPercent", "60").set("HoleEnabled", "1")
                                                       .set("ExitAngle", "20")},
        {"a dense gas, records beyond one check", ParameterFile::sample(2, 1).set("MolecularFlowOnly", "0")
                                                      .set("MeanFreePath", "0.2").set("TubeLength", "20")},
        {"33 planes of equal sections", ParameterFile::sample(300, 1).set("TubeLength", "8").set("ProfilePlaneCount", "33")},
        {"40 planes of unequal sections", ParameterFile::sample(300, 1).set("TubeLength", "7").set("ProfilePlaneCount", "40")},
        {"rotated copies, a region", ParameterFile::sample(300, 2).set("PlacementAngle2", "30").set("Distance2", "4"),
         " --copies 16 --target-error 25% --region -1,2,-2,1"},
        {"fewer rotated copies than lanes, three placements",
         ParameterFile::sample(300, 3).set("PlacementAngle2", "30").set("PlacementAngle3", "-40").set("Distance3", "3"),
         " --copies 4"},
        {"copies that walk in a gas with uptake from below a tilted exit",
         ParameterFile::sample(200, 1).set("ExitAngle", "20").set("MolecularFlowOnly", "0").set("MeanFreePath", "1")
             .set("UptakeProbability", "0.02"),
         " --copies 16"},
        {"copies that walk from below a hole, records beyond one check",
         ParameterFile::sample(2, 1).set("TubeLength", "300").set("HoleEnabled", "1").set("HolePosition", "2"),
         " --copies 16"},
    };
    for (const Case& c : cases) {
        TempDir scalar;
        c.file.writeInto(scalar.path());
        runOk(scalar.path(), "--threads 2 --block 16 --isa scalar" + c.options);
        for (const std::string& path : paths) {
            TempDir lanes;
            c.file.writeInto(lanes.path());
            runOk(lanes.path(), "--threads 3 --block 16 --isa " + path + c.options);
            SCOPED_TRACE(std::string(c.name) + ", --isa " + path);
            expectSameResultFiles(lanes.file("out"), scalar.file("out"));
        }
    }
    TempDir once;
    ParameterFile::sample(1600, 1).writeInto(once.path());
    runOk(once.path(), "--threads 2 --isa scalar");
    TempDir twice;
    ParameterFile::sample(800, 1).writeInto(twice.path());
    runOk(twice.path(), "--threads 2 --isa " + paths.back());
    runOk(twice.path(), "--threads 1 --block 7 --isa " + paths.back());
    expectSameResultFiles(twice.file("out"), once.file("out"), TargetLine);
}

TEST(CommandLine, HelpVersionAndBadOptionsTouchNothing) {
    struct Case {
        std::string arguments;
        int exitStatus;
        std::string output;  // in standard output (exit 0) or error (exit 2)
    };
    const Case cases[] = {
        {"--help", 0, "Usage: tubeflow [PARAMETER_FILE] [--threads N | --threads all]"},
        {"--version", 0, "tubeflow "},
        {"--bogus", 2, "unknown option \"--bogus\""},
        {"--threads", 2, "--threads needs a value"},
        {"--threads 0", 2, "not \"0\""},
        {"--threads two", 2, "not \"two\""},
        {"--threads=3x", 2, "not \"3x\""},
        {"--block 8", 2, "--block is an option of the parallel mode"},
        {"--threads 2 --block 0", 2, "--block takes"},
        {"--isa scalar", 2, "--isa is an option of the parallel mode"},
        {"--threads 2 --isa sse2", 2, "--isa takes scalar, avx2, avx512 or auto, not \"sse2\""},
        {"--help=1", 2, "--help takes no value"},
        {"--target-error 1e-2", 2, "--target-error takes a relative error"},
        {"--target-error 0%", 2, "not \"0%\""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile::sample(10, 1).writeInto(dir.path());
        const RunResult result = runTubeflowIn(dir.path(), c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.arguments;
        const std::string& text = c.exitStatus == 0 ? result.out : result.err;
        EXPECT_NE(text.find(c.output), std::string::npos) << c.arguments << ": " << text;
        if (c.exitStatus != 0) {
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        }
        EXPECT_TRUE(fs::is_empty(dir.file("out"))) << c.arguments << " wrote into the output directory";
    }
}

TEST(ParallelMode, ContinuesAReferenceRunFromMoleculeZero) {
    TempDir dir;
    ParameterFile::sample(300, 1).writeInto(dir.path());
    runOk(dir.path(), "");
    const double referenceMolecules = tubeCounts(dir.file("out")).at("MolNum");
    const RunResult parallel = runTubeflowIn(dir.path(), "--threads 2");
    ASSERT_EQ(parallel.exitStatus, 0) << parallel.err;
    EXPECT_NE(parallel.out.find("this run starts at molecule 0"), std::string::npos) << parallel.out;
    // MolNum adds up both runs while the index counts parallel molecules only: with 900 from the
    // reference run and a total of 1780, the next molecule is 880.
    EXPECT_EQ(nextMolecule(dir.path()), tubeCounts(dir.file("out")).at("MolNum") - referenceMolecules);
    // The reference mode ignores the file and leaves it as it was.
    const std::string index = readFile(dir.file("out/Molecules.txt"));
    runOk(dir.path(), "");
    EXPECT_EQ(readFile(dir.file("out/Molecules.txt")), index);
}

TEST(ParallelMode, RefusesADamagedMoleculesFileAndTouchesNothing) {
    const std::pair<std::string, std::string> damages[] = {
        {"Generator: Philox4x32-10\nKey: 0x00000001 0x00000002\nNext molecule: -5\n", "line 3"},
        {"Generator: Philox4x32-10\nKey: 0x00000001 0x00000002\nNext molecule: 99999999999999999999999\n", "line 3"},
        {"Generator: other\nKey: 0x00000001 0x00000002\nNext molecule: 5\n", "line 1"},
        {"Generator: Philox4x32-10\nKey: 1 2\nNext molecule: 5\n", "line 2"},
        {"Generator: Philox4x32-10\nKey: 0x00000001 0x00000002\n", "line 3 is missing"},
    };
    for (const auto& [text, where] : damages) {
        TempDir dir;
        ParameterFile::sample(100, 1).writeInto(dir.path());
        // A good run first leaves a full set of files, so that the refusal has something it could
        // spoil.
        runOk(dir.path(), "--threads 2");
        writeFile(dir.file("out/Molecules.txt"), text);
        std::map<std::string, std::string> before;
        for (const std::string& name : resultFileNames(dir.file("out"))) before[name] = readFile(dir.file("out/" + name));
        const RunResult result = runTubeflowIn(dir.path(), "--threads 2");
        EXPECT_EQ(result.exitStatus, 1) << text;
        EXPECT_NE(result.err.find("Molecules.txt: " + where), std::string::npos) << result.err;
        for (const auto& [name, contents] : before) EXPECT_EQ(readFile(dir.file("out/" + name)), contents) << name;
    }
}

// Per-worker maps of 32-bit cells: sixteen threads with one map of 1001 by
// 1001 cells stay under 150 MB.
TEST(ParallelMode, SixteenThreadsWithOneLargeMapStayUnder150Megabytes) {
#ifdef TUBEFLOW_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory is not the program's";
#endif
    TempDir dir;
    // Sixteen maps of 1001 by 1001 cells take about 64 MB at 4 bytes a cell and 128 MB at 8, so
    // wider cells would leave little of the limit for everything else.
    ParameterFile::sample(2000, 1).set("MapCells", "1001").writeInto(dir.path());
    runOk(dir.path(), "--threads 16");
    // The second run continues the first, so the limit also covers reading earlier results back
    // and adding to them.
    runOk(dir.path(), "--threads 16");
    struct rusage usage {};
    // RUSAGE_CHILDREN reports the largest single child waited for, not a sum, and on Linux in
    // kilobytes. It covers every child this test process has reaped, so a large run in an earlier
    // test of the same process counts too.
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 150L * 1024) << "kilobytes at most of one run";
}


// The reference mode names the limit of its generator: a run whose streams
// drew more than a tenth of their period warns on standard error, and only
// there; a shorter run does not.
TEST(ReferenceMode, WarnsWhenItsStreamsRanBeyondATenthOfTheirPeriod) {
    struct Case {
        int targetTransmitted;
        bool warned;
    };
    for (const Case& c : {Case{100, false}, Case{90000, true}}) {
        TempDir dir;
        ParameterFile::sample(c.targetTransmitted, 0).writeInto(dir.path());
        const RunResult result = runTubeflowIn(dir.path());
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err.find("periods of its generator") != std::string::npos, c.warned) << result.err;
        if (c.warned) {
            EXPECT_NE(result.err.find("--threads"), std::string::npos) << result.err;
            const std::string findings = findingsOn(result.err);
            EXPECT_EQ(std::count(findings.begin(), findings.end(), '\n'), 1) << result.err;
        }
        EXPECT_EQ(result.out.find("period"), std::string::npos);
    }
}


// Threads that cannot be started (here: an address space too small for the
// stacks of 4096 threads) are refused with one line, before anything is
// written.
TEST(ParallelMode, ThreadsThatCannotStartAreRefusedBeforeAnythingIsWritten) {
#ifdef TUBEFLOW_SANITIZED
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    TempDir dir;
    ParameterFile::sample(100, 1).writeInto(dir.path());
    // The limit has to be set in a child, because in this process it would bind the test program
    // and its later tests.
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(99);
        if (freopen("run.err", "w", stderr) == nullptr || freopen("/dev/null", "w", stdout) == nullptr) _exit(97);
        // 1L << 30 is 1 GiB; shared among 4096 threads that leaves 256 KiB of address space each,
        // stack included. The limit stays in force across execl.
        const rlimit limit{1L << 30, 1L << 30};
        setrlimit(RLIMIT_AS, &limit);
        execl(TUBEFLOW_EXECUTABLE, "tubeflow", "--threads", "4096", static_cast<char*>(nullptr));
        _exit(98);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // WEXITSTATUS means something only after a normal exit; a program ended by an uncaught
    // exception would stop by a signal and fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = readFile(dir.file("run.err"));
    EXPECT_NE(err.find("could not start 4096 worker threads"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(fs::is_empty(dir.file("out")));
}

}  // namespace
}  // namespace tubeflow::testing
