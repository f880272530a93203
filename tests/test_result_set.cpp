// The result set of a directory is written by one run at a time, is replaced
// whole even when the run is killed between two renames, and no file of it is
// written through a symbolic link.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "results/format.h"
#include "results/read_back.h"
#include "results/result_set_names.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

namespace fs = std::filesystem;

// Starts tubeflow in `dir` with `argument` (or none), standard output and
// error in dir/run.out and dir/run.err; returns once the molecule loop runs.
pid_t startRun(const std::string& dir, const char* argument = nullptr) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        if (freopen("run.out", "w", stdout) == nullptr || freopen("run.err", "w", stderr) == nullptr) _exit(97);
        execl(TUBEFLOW_EXECUTABLE, "tubeflow", argument, static_cast<char*>(nullptr));
        _exit(98);
    }
    for (int i = 0; i < 1000 && readFile(dir + "/out/Progress.txt").find("Start time") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
}

int exitStatusOf(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// TR of the set in dir/out, as its tube statistics give it.
double transmittedIn(const std::string& dir) { return tubeCounts(dir + "/out")["TR"]; }

// While a run writes a set, a second run and a --check of the same directory
// are refused at once and name the process of the first; the first run is
// not disturbed, and its lock goes with it. The second run is given a short
// run of its own, so that one the lock fails to stop ends in a second and
// fails the test, instead of running as long as the first.
TEST(ResultSetGuards, SecondRunAndCheckAreRefusedWhileARunWrites) {
    for (const char* mode : {"", "--threads=2"}) {
        TempDir dir;
        ParameterFile::sample(2000000000, 1).writeInto(dir.path());
        const pid_t first = startRun(dir.path(), *mode ? mode : nullptr);
        ParameterFile::sample(50, 1).writeInto(dir.path());
        const std::string holder = "another run (process " + std::to_string(first) + ") is writing the result set out/";
        for (const std::string& arguments : {std::string(mode), std::string(mode) + " --check"}) {
            const RunResult second = runTubeflowIn(dir.path(), arguments);
            EXPECT_EQ(second.exitStatus, 1) << arguments;
            EXPECT_NE(second.err.find(holder), std::string::npos) << arguments << ": " << second.err;
            EXPECT_EQ(second.out.find("is continued"), std::string::npos) << arguments << ": " << second.out;
        }
        kill(first, SIGINT);
        EXPECT_EQ(exitStatusOf(first), 130) << readFile(dir.file("run.err"));
        EXPECT_FALSE(exists(dir.file("out/tubeflow.lock")));
        ParameterFile::sample(0, 1).writeInto(dir.path());
        const RunResult after = runTubeflowIn(dir.path(), mode);
        EXPECT_EQ(after.exitStatus, 0) << mode << after.err;
    }
}

// A run killed after any one rename of its publish leaves a set that the
// next run takes up: the earlier set whole before the commit record, the new
// one whole after it (completed by that next run, which says so).
TEST(ResultSetGuards, RunKilledAtEveryRenameLeavesOneWholeSet) {
    bool completedOne = false;
    for (int rename = 1;; ++rename) {
        ASSERT_LT(rename, 40) << "the run was never left to finish";
        TempDir dir;
        ParameterFile::sample(50, 2).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
        // A continuation of 30 molecules, killed after this rename.
        ParameterFile::sample(30, 2).set("Seed0", "777").writeInto(dir.path());
        const std::string killedRun = "cd '" + dir.path() + "' && env LD_PRELOAD='" KILL_AT_RENAME
                                      "' TUBEFLOW_TEST_KILL_AT_RENAME=" + std::to_string(rename) +
                                      " '" TUBEFLOW_EXECUTABLE "' >/dev/null 2>&1";
        const int status = std::system(killedRun.c_str());
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ParameterFile::sample(0, 2).set("Seed0", "778").writeInto(dir.path());
        const RunResult next = runTubeflowIn(dir.path());
        ASSERT_EQ(next.exitStatus, 0) << "killed at rename " << rename << ": " << next.err;
        const double TR = transmittedIn(dir.path());
        EXPECT_TRUE(TR == 50 || TR == 80) << "killed at rename " << rename << ": TR = " << TR;
        const bool completed = next.err.find("its new set is completed now") != std::string::npos;
        if (completed) {
            EXPECT_EQ(TR, 80) << "killed at rename " << rename;
        }
        completedOne = completedOne || completed;
        for (const auto& [name, text] : fileSnapshot(dir.file("out"))) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << "killed at rename " << rename << ": " << name;
            EXPECT_NE(name, "tubeflow.commit") << "killed at rename " << rename;
        }
        if (finished) break;
    }
    EXPECT_TRUE(completedOne);
}

// A directory where a result file belongs stops the publish before anything
// is replaced: the run says which, the earlier set stays whole, and the
// end-of-run lines say that this run's molecules were not added and what the
// set on disk holds, in both modes.
TEST(ResultSetGuards, DirectoryInTheWayLeavesTheEarlierSet) {
    for (const std::string mode : {"", "--threads 2"}) {
        TempDir dir;
        ParameterFile::sample(50, 2).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path(), mode).exitStatus, 0);
        const std::map<std::string, double> set = tubeCounts(dir.file("out"));
        fs::remove(dir.file("out/Statistics_Substrate_Config2.txt"));
        fs::create_directory(dir.file("out/Statistics_Substrate_Config2.txt"));
        const auto before = resultFileNames(dir.file("out"));
        std::map<std::string, std::string> earlier;
        for (const std::string& name : before) earlier[name] = readFile(dir.file("out/" + name));
        ParameterFile::sample(30, 2).set("Seed0", "777").writeInto(dir.path());
        const RunResult run = runTubeflowIn(dir.path(), mode);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find("could not write out/Statistics_Substrate_Config2.txt: a directory stands in its place; "
                               "no result file was replaced"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(resultFileNames(dir.file("out")), before);
        for (const std::string& name : before) EXPECT_EQ(readFile(dir.file("out/" + name)), earlier[name]) << name;
        // The reference mode's standard output stays as it always was: its
        // end-of-run lines go to standard error.
        const std::string& lines = mode.empty() ? run.err : run.out;
        const std::string told = "30 of them transmitted through the exit, were not added to the result set: no "
                                 "result file was replaced, and out/ holds, as before, " +
                                 std::to_string(static_cast<long>(set.at("MolNum"))) +
                                 " molecules entered into the tube (MolNum) and 50 transmitted through the exit (TR).";
        EXPECT_NE(lines.find(told), std::string::npos) << mode << ": " << lines;
        EXPECT_EQ(lines.find("now holds"), std::string::npos) << mode << ": " << lines;
    }
}

// A run whose checkpoint published its set, and whose publish at the end is
// refused (a directory put in a file's place after the checkpoint): its
// end-of-run lines say what the checkpoint left on disk, not the earlier
// runs' set, and that the molecules after it were not added.
TEST(ResultSetGuards, AFailedPublishAfterACheckpointTellsWhatTheCheckpointLeft) {
    TempDir dir;
    ParameterFile::sample(2000000000, 2).writeInto(dir.path());
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(99);
        if (freopen("run.out", "w", stdout) == nullptr || freopen("run.err", "w", stderr) == nullptr) _exit(97);
        execl(TUBEFLOW_EXECUTABLE, "tubeflow", "--threads", "2", "--checkpoint-every", "100ms",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    for (int i = 0; i < 6000 && readFile(dir.file("run.out")).find("Checkpoint 1 (") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A later checkpoint may be renaming its files into place meanwhile.
    const std::string blocked = dir.file("out/Statistics_Substrate_Config2.txt");
    std::error_code error;
    for (int i = 0; i < 100 && !fs::is_directory(blocked); ++i) {
        fs::remove(blocked, error);
        fs::create_directory(blocked, error);
    }
    ASSERT_TRUE(fs::is_directory(blocked));
    kill(child, SIGINT);
    EXPECT_EQ(exitStatusOf(child), 1) << readFile(dir.file("run.err"));
    const std::string out = readFile(dir.file("run.out"));
    const std::string told = "after its last checkpoint were not added to the result set: no result file was "
                             "replaced, and out/ holds, as that checkpoint wrote it, " +
                             countText(tubeCounts(dir.file("out")).at("MolNum")) + " molecules entered into the tube";
    EXPECT_NE(out.find(told), std::string::npos) << out;
    EXPECT_EQ(out.find("now holds"), std::string::npos) << out;
}

// A symbolic link in the output directory is replaced or refused, never
// written through, in both modes: the progress file, a result file, the
// lock file.
TEST(ResultSetGuards, NoSymbolicLinkIsFollowed) {
    struct Case {
        const char* link;
        int exitStatus;
    };
    for (const char* mode : {"", "--threads 2"}) {
        for (const Case& c : {Case{"Progress.txt", 0}, Case{"Statistics_Tube.txt", 0}, Case{"tubeflow.lock", 1}}) {
            TempDir dir;
            ParameterFile::sample(20, 1).writeInto(dir.path());
            ASSERT_EQ(runTubeflowIn(dir.path(), mode).exitStatus, 0);
            writeFile(dir.file("outside.txt"), "not the run's");
            fs::remove(dir.file(std::string("out/") + c.link));
            fs::create_symlink(dir.file("outside.txt"), dir.file(std::string("out/") + c.link));
            ParameterFile::sample(20, 1).set("Seed0", "777").writeInto(dir.path());
            const RunResult run = runTubeflowIn(dir.path(), mode);
            EXPECT_EQ(run.exitStatus, c.exitStatus) << mode << " " << c.link << ": " << run.err;
            EXPECT_EQ(readFile(dir.file("outside.txt")), "not the run's") << mode << " " << c.link;
            if (c.exitStatus != 0) {
                EXPECT_NE(run.err.find("it is a symbolic link, which a run never follows"), std::string::npos)
                    << run.err;
            }
        }
    }
}


// The lines of out/Runs.txt after its heading, each cut at its tabs.
std::vector<std::vector<std::string>> runLog(const std::string& dir) {
    std::vector<std::vector<std::string>> lines;
    const std::vector<std::string> text = readLines(dir + "/out/Runs.txt");
    for (std::size_t k = 1; k < text.size(); ++k) {
        std::vector<std::string> f;
        std::stringstream line(text[k]);
        for (std::string field; std::getline(line, field, '\t');) f.push_back(field);
        lines.push_back(f);
    }
    return lines;
}

// A parallel set whose Molecules.txt or run log does not agree with its
// counts is refused by a parallel continuation and by --check, naming both
// numbers, with every file as it was; a set whose origin cannot be told is
// continued only deliberately, after all of its molecules.
TEST(SetOrigin, MoleculeIndexBoundToTheCountsAndTheLog) {
    struct Case {
        const char* what;
        void (*mutate)(const std::string& out, const std::string& other);
        const char* refusal;
    };
    const auto replaceLine3 = [](const std::string& out, const std::string& next) {
        std::vector<std::string> lines = readLines(out + "/Molecules.txt");
        writeFile(out + "/Molecules.txt", lines.at(0) + "\n" + lines.at(1) + "\nNext molecule: " + next + "\n");
    };
    static const auto& replace = replaceLine3;
    const Case cases[] = {
        {"Molecules.txt deleted", [](const std::string& out, const std::string&) { fs::remove(out + "/Molecules.txt"); },
         "out/Molecules.txt is missing, but out/Runs.txt line 2 records a run of the parallel mode up to molecule "},
        {"the next molecule made smaller",
         [](const std::string& out, const std::string&) { replace(out, "7"); },
         "out/Molecules.txt gives the next molecule 7 (key "},
        {"the next molecule made larger",
         [](const std::string& out, const std::string&) { replace(out, "99999999"); },
         "out/Molecules.txt gives the next molecule 99999999 (key "},
        {"another run's Molecules.txt",
         [](const std::string& out, const std::string& other) {
             fs::copy_file(other + "/Molecules.txt", out + "/Molecules.txt", fs::copy_options::overwrite_existing);
         },
         "ends the set's parallel molecules at "},
        {"the run log deleted, the index edited",
         [](const std::string& out, const std::string&) {
             fs::remove(out + "/Runs.txt");
             replace(out, "7");
         },
         "out/Molecules.txt gives the next molecule 7 but the set counts MolNum = TR + TRH + BS + UT = "},
        {"the run log deleted, another run's key in the index",
         [](const std::string& out, const std::string&) {
             fs::remove(out + "/Runs.txt");
             std::vector<std::string> lines = readLines(out + "/Molecules.txt");
             writeFile(out + "/Molecules.txt", lines.at(0) + "\nKey: 0x00000001 0x00000002\n" + lines.at(2) + "\n");
         },
         "out/Molecules.txt names the key 0x00000001 0x00000002, but the seeds that out/Simulation_Summary.txt "
         "records for the set's last run give 0x"},
        // Named in full, as a sum of copy weights would be (before: "40
        // transmitted, but the set counts ... TR = 40").
        {"the log's transmitted molecules off by half a molecule",
         [](const std::string& out, const std::string&) {
             std::vector<std::string> lines = readLines(out + "/Runs.txt");
             std::vector<std::string> f = splitFields(lines.at(1), '\t');
             f.at(10) += ".5";
             std::string text = lines[0] + "\n" + f[0];
             for (std::size_t j = 1; j < f.size(); ++j) text += "\t" + f[j];
             writeFile(out + "/Runs.txt", text + "\n");
         },
         "40.5 transmitted, but the set counts MolNum = "},
        {"the log's first molecule edited",
         [](const std::string& out, const std::string&) {
             std::vector<std::string> lines = readLines(out + "/Runs.txt");
             std::vector<std::string> f = splitFields(lines.at(1), '\t');
             f.at(7) = "1";  // FirstMolecule, from 0
             std::string text = lines[0] + "\n" + f[0];
             for (std::size_t j = 1; j < f.size(); ++j) text += "\t" + f[j];
             writeFile(out + "/Runs.txt", text + "\n");
         },
         "out/Runs.txt line 2 fields 8 to 10 do not agree: molecules 1 to "},
        {"a run of the log given twice",
         [](const std::string& out, const std::string&) {
             const std::vector<std::string> lines = readLines(out + "/Runs.txt");
             writeFile(out + "/Runs.txt", lines.at(0) + "\n" + lines.at(1) + "\n" + lines.at(1) + "\n");
         },
         "out/Runs.txt line 3 draws molecules 0 to "},
        // Before, taken for a fresh directory: the run replaced the set.
        {"the export file of placement 1 deleted",
         [](const std::string& out, const std::string&) { fs::remove(out + "/Statistics_export_Config1.txt"); },
         "out/Statistics_export_Config1.txt is missing, but out/Runs.txt belongs to a result set there"},
        {"an empty run log", [](const std::string& out, const std::string&) { writeFile(out + "/Runs.txt", ""); },
         "out/Runs.txt is empty: it holds not even the heading of a run log"},
        {"a word for a number in the run log",
         [](const std::string& out, const std::string&) {
             std::string log = readFile(out + "/Runs.txt");
             writeFile(out + "/Runs.txt", log.substr(0, log.rfind('\t') + 1) + "nan\n");
         },
         "out/Runs.txt line 2 field 12 is not a version number"},
        {"both deleted",
         [](const std::string& out, const std::string&) {
             fs::remove(out + "/Runs.txt");
             fs::remove(out + "/Molecules.txt");
         },
         "has neither Runs.txt nor Molecules.txt, so which generator made its molecules cannot be told"},
    };
    TempDir other;
    ParameterFile::sample(30, 1).set("Seed0", "4242").writeInto(other.path());
    ASSERT_EQ(runTubeflowIn(other.path(), "--threads 2").exitStatus, 0);
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile::sample(40, 1).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path(), "--threads 2").exitStatus, 0);
        c.mutate(dir.file("out"), other.file("out"));
        const auto before = fileSnapshot(dir.file("out"));
        for (const char* arguments : {"--threads 2", "--threads 2 --check"}) {
            const RunResult run = runTubeflowIn(dir.path(), arguments);
            EXPECT_EQ(run.exitStatus, 1) << c.what << ", " << arguments;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.what << ", " << arguments << ": " << run.err;
            EXPECT_EQ(fileSnapshot(dir.file("out")), before) << c.what << ", " << arguments;
        }
    }
    // Deliberately: the parallel streams start at MolNum.
    TempDir dir;
    ParameterFile::sample(40, 1).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path(), "--threads 2").exitStatus, 0);
    const double MolNum = tubeCounts(dir.file("out"))["MolNum"];
    fs::remove(dir.file("out/Runs.txt"));
    fs::remove(dir.file("out/Molecules.txt"));
    const RunResult run = runTubeflowIn(dir.path(), "--threads 2 --start-after-set");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto log = runLog(dir.path());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][1], "earlier");
    EXPECT_EQ(std::stod(log[0][9]), MolNum);
    EXPECT_EQ(log[1][1], "parallel");
    EXPECT_EQ(std::stod(log[1][7]), MolNum);  // FirstMolecule
}

// Runs of both modes in turn: the log holds one line per run, the parallel
// molecules follow on from each other across a run of the reference mode,
// and the log accounts for every molecule of the set.
TEST(SetOrigin, RunLogFollowsRunsOfBothModes) {
    TempDir dir;
    const char* const modes[] = {"", "--threads 2", "", "--threads 3"};
    for (int k = 0; k < 4; ++k) {
        ParameterFile::sample(25, 1).set("Seed0", std::to_string(100 + k)).writeInto(dir.path());
        const RunResult run = runTubeflowIn(dir.path(), modes[k]);
        ASSERT_EQ(run.exitStatus, 0) << k << ": " << run.err;
    }
    const auto log = runLog(dir.path());
    ASSERT_EQ(log.size(), 4u);
    double molecules = 0;
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(log[k].size(), 12u);
        EXPECT_EQ(log[k][1], *modes[k] ? "parallel" : "reference") << k;
        EXPECT_EQ(log[k][2], std::to_string(100 + k)) << k;  // Seed0
        EXPECT_EQ(std::stod(log[k][10]), 25) << k;            // transmitted
        molecules += std::stod(log[k][9]);
    }
    EXPECT_EQ(log[1][7], "0");
    EXPECT_EQ(log[3][7], log[1][8]);  // the second parallel run starts where the first ended
    EXPECT_EQ(std::stod(log[1][8]), std::stod(log[1][9]));
    EXPECT_EQ(molecules, tubeCounts(dir.file("out"))["MolNum"]);
    EXPECT_NE(readFile(dir.file("out/Molecules.txt")).find("Next molecule: " + log[3][8] + "\n"), std::string::npos);
}

// Seeds of the reference mode used again by any earlier run of the set, not
// only by the last one, are warned of with the line of that run.
TEST(SetOrigin, SeedsOfAnyEarlierReferenceRunAreWarnedOf) {
    TempDir dir;
    std::string out;
    for (const char* seed0 : {"11", "12", "11"}) {
        ParameterFile::sample(20, 1).set("Seed0", seed0).writeInto(dir.path());
        const RunResult run = runTubeflowIn(dir.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        out = run.out;
    }
    EXPECT_NE(out.find("Warning: Seed0 to Seed3 are those of the run on line 2 of Runs.txt (started "),
              std::string::npos)
        << out;
}


// Field j (from 0) of line `line` (from 0) of a file cut at spaces, replaced.
void replaceField(const std::string& fileName, std::size_t line, std::size_t j, const std::string& value) {
    std::vector<std::string> lines = readLines(fileName);
    std::vector<std::string> f;
    std::stringstream in(lines.at(line));
    for (std::string field; std::getline(in, field, ' ');) f.push_back(field);
    f.at(j) = value;
    std::string text;
    for (std::size_t k = 0; k < f.size(); ++k) text += (k > 0 ? " " : "") + f[k];
    lines[line] = text;
    std::string all;
    for (std::size_t k = 0; k < lines.size(); ++k) all += lines[k] + (k + 1 < lines.size() ? "\n" : "");
    const bool lineEnd = readFile(fileName).back() == '\n';
    writeFile(fileName, all + (lineEnd ? "\n" : ""));
}

// Short tubes whose exit face reaches down to the inlet plane on the wall (a
// face that dips below it is refused, test_tube_geometry.cpp): a face tilted
// back to it puts every sampling plane at z = 0, a tube of length 0 is an
// orifice. Every set such a run writes continues, in both modes; an edited
// net flux is still refused.
TEST(SetOrigin, FaceDownToTheInletPlaneContinues) {
    struct Geometry {
        const char *TubeLength, *ExitAngle, *MeanFreePath;  // "" for molecular flow
    };
    const Geometry geometries[] = {
        {"0.1", "5.7", "0.05"}, {"1", "45", ""}, {"0.9999999999999999", "-45", ""}, {"0", "0", ""},
        {"0.5", "-26.565", ""},
    };
    for (const Geometry& g : geometries) {
        for (const char* mode : {"", "--threads 2"}) {
            const std::string what = std::string("TubeLength ") + g.TubeLength + " ExitAngle " + g.ExitAngle + " " +
                                     mode;
            TempDir dir;
            ParameterFile file = ParameterFile::sample(300, 1);
            file.set("TubeLength", g.TubeLength).set("ExitAngle", g.ExitAngle).set("ProfilePlaneCount", "7");
            if (*g.MeanFreePath) file.set("MolecularFlowOnly", "0").set("MeanFreePath", g.MeanFreePath);
            file.writeInto(dir.path());
            const RunResult first = runTubeflowIn(dir.path(), mode);
            ASSERT_EQ(first.exitStatus, 0) << what << ": " << first.err;
            file.set("Seed0", "99").writeInto(dir.path());
            const RunResult second = runTubeflowIn(dir.path(), mode);
            EXPECT_EQ(second.exitStatus, 0) << what << ": " << findingsOn(second.err);
            // Netflux = TRflux - BSflux holds for every geometry.
            replaceField(dir.file("out/PressureDistribution.txt"), 3, 3, "-99000");
            file.set("Seed0", "98").writeInto(dir.path());
            const RunResult edited = runTubeflowIn(dir.path(), mode);
            EXPECT_EQ(edited.exitStatus, 1) << what;
            EXPECT_NE(edited.err.find("PressureDistribution.txt line 4 has Netflux -99000 but TRflux - BSflux"),
                      std::string::npos)
                << what << ": " << edited.err;
        }
    }
}

// The pressure profile is checked against the counts of the export files, and
// a set whose counts could pass 2^53 in this run is refused before the loop.
TEST(SetOrigin, PressureProfileAndCountRangeCheckedBeforeTheLoop) {
    struct Case {
        const char* what;
        void (*mutate)(const std::string& out, const std::string& other);
        const char* refusal;
    };
    const Case cases[] = {
        {"a net flux edited", [](const std::string& out, const std::string&) {
             replaceField(out + "/PressureDistribution.txt", 3, 3, "-99000");
         }, "PressureDistribution.txt line 4 has Netflux -99000 but TRflux - BSflux = "},
        {"another run's profile", [](const std::string& out, const std::string& other) {
             fs::copy_file(other + "/PressureDistribution.txt", out + "/PressureDistribution.txt",
                           fs::copy_options::overwrite_existing);
         }, "PressureDistribution.txt line 2 (the inlet plane) has TRflux "},
        {"crossings raised along the tube", [](const std::string& out, const std::string&) {
             const std::string name = out + "/PressureDistribution.txt";
             const std::vector<std::string> lines = readLines(name);
             std::stringstream line(lines.at(5));
             std::vector<double> f;
             for (std::string field; std::getline(line, field, ' ');) f.push_back(std::stod(field));
             replaceField(name, 5, 1, std::to_string(static_cast<long long>(f[1] + 5000)));
             replaceField(name, 5, 3, std::to_string(static_cast<long long>(f[3] + 5000)));
         }, "PressureDistribution.txt line 6 has Netflux "},
        {"wall collisions just below 2^53", [](const std::string& out, const std::string&) {
             replaceField(out + "/Statistics_export_Config1.txt", 1, 4, "9007199254740000");
         }, "out/Statistics_export_Config1.txt: TC = 9007199254740000 of the set could pass 2^53 = "
            "9007199254740992"},
    };
    TempDir other;
    ParameterFile::sample(30, 1).set("Seed0", "4242").writeInto(other.path());
    ASSERT_EQ(runTubeflowIn(other.path()).exitStatus, 0);
    for (const Case& c : cases) {
        for (const char* mode : {"", "--threads 2"}) {
            TempDir dir;
            ParameterFile::sample(40, 1).writeInto(dir.path());
            ASSERT_EQ(runTubeflowIn(dir.path(), mode).exitStatus, 0);
            c.mutate(dir.file("out"), other.file("out"));
            ParameterFile::sample(40, 1).set("Seed0", "99").writeInto(dir.path());
            const auto before = fileSnapshot(dir.file("out"));
            const RunResult run = runTubeflowIn(dir.path(), mode);
            EXPECT_EQ(run.exitStatus, 1) << c.what << " " << mode;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.what << " " << mode << ": " << run.err;
            EXPECT_EQ(fileSnapshot(dir.file("out")), before) << c.what << " " << mode;
        }
    }
}

// The regular files of a directory but `odd`, with their contents.
std::map<std::string, std::string> regularFiles(const std::string& dir, const std::string& odd) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != odd && entry.is_regular_file()) files[name] = readFile(entry.path().string());
    }
    return files;
}

// Whatever stands at a name that a run of either mode or the check reads
// back (a named pipe, a device, a file without line ends, a sparse file of
// NUL bytes) is refused at once with one line naming it, within a bound of
// memory, with every file as it was: never a wait on the pipe while the lock
// is held, never an attempt to hold the whole file.
TEST(ResultSetGuards, WhatStandsAtAReadBackNameIsTakenOrRefusedAtOnce) {
    const auto pipe = [](const std::string& name) { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0) << name; };
    const auto zeroDevice = [](const std::string& name) { fs::create_symlink("/dev/zero", name); };
    const auto sparseNulBytes = [](const std::string& name) {
        writeFile(name, "");
        fs::resize_file(name, std::uintmax_t{1} << 36);
    };
    const auto noLineEnd = [](const std::string& name) { writeFile(name, std::string(std::size_t{1} << 23, 'x')); };
    struct Case {
        const char* name;
        void (*make)(const std::string&);
        const char* refusal;
    };
    const Case cases[] = {
        {"tubeflow.commit", pipe, "(it is a named pipe (FIFO), not a regular file)"},
        {"Statistics_export_Config1.txt", pipe, "is a named pipe (FIFO), not a regular file"},
        {"Image_Config1.txt", pipe, "is a named pipe (FIFO), not a regular file"},
        {"Runs.txt", pipe, "is a named pipe (FIFO), not a regular file"},
        {"Molecules.txt", pipe, "is a named pipe (FIFO), not a regular file"},
        {"Simulation_Summary.txt", pipe, "is a named pipe (FIFO), not a regular file"},
        {"PressureDistribution.txt", zeroDevice, "is a character device, not a regular file"},
        {"Image_Config1.txt", sparseNulBytes, "holds 68719476736 bytes, more than the"},
        {"Runs.txt", noLineEnd, "line 1 is longer than the 1024 characters"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile::sample(20, 1).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
        const std::string odd = dir.file(std::string("out/") + c.name);
        fs::remove(odd);
        c.make(odd);
        ParameterFile::sample(20, 1).set("Seed0", "777").writeInto(dir.path());
        const auto before = regularFiles(dir.file("out"), c.name);
        for (const char* arguments : {"", "--check", "--threads 2"}) {
            const std::string what = std::string(c.name) + " " + c.refusal + " " + arguments;
            const RunResult run = runBoundedTubeflowIn(dir.path(), arguments);
            EXPECT_EQ(run.exitStatus, 1) << what << ": " << run.err;
            // On the first line: the summary's refusal adds what to do.
            const std::string line = run.err.substr(0, run.err.find('\n'));
            EXPECT_NE(line.find(std::string("out/") + c.name), std::string::npos) << what << ": " << run.err;
            // The check does not complete a publish: it names the record.
            if (std::string(arguments) != "--check" || c.name != std::string("tubeflow.commit")) {
                EXPECT_NE(line.find(c.refusal), std::string::npos) << what << ": " << run.err;
            }
            EXPECT_EQ(regularFiles(dir.file("out"), c.name), before) << what;
        }
    }
}

// A commit record renames only the set's own files, each from its own
// temporary: a forged or damaged record that names any other entry (a user's
// file, the lock file, one result file over another, a name outside the
// directory) is refused naming its line, and nothing is renamed. Every file
// that runs of every kind write is one of the names it takes.
TEST(ResultSetGuards, CommitRecordRenamesOnlyTheSetsOwnFiles) {
    struct Case {
        const char* temporary;
        const char* target;
        const char* refusal;
    };
    const Case cases[] = {
        {"Runs.txt", "Image_Config1.txt", "line 4 (\"Runs.txt\") is not the temporary of Image_Config1.txt"},
        {"notes.txt", "Statistics_Tube.txt", "line 4 (\"notes.txt\") is not the temporary of Statistics_Tube.txt"},
        {"Statistics_Tube.txt.tmp", "notes.txt", "line 5 (\"notes.txt\") is not the name of a result file"},
        {"tubeflow.lock.tmp", "tubeflow.lock", "line 5 (\"tubeflow.lock\") is not the name of a result file"},
        {"Runs.txt.tmp", "../Runs.txt", "line 5 (\"../Runs.txt\") is not the name of a result file"},
    };
    const std::string header = "tubeflow commit record: rename each temporary over the file below it\n";
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile::sample(20, 1).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
        writeFile(dir.file("out/notes.txt"), "the user's own");
        writeFile(dir.file("out/Statistics_Tube.txt.tmp"), "staged");
        writeFile(dir.file("out/Runs.txt.tmp"), "staged");
        // A good pair first: nothing of a refused record is renamed.
        writeFile(dir.file("out/tubeflow.commit"), header + "Runs.txt.tmp\nRuns.txt\n" + c.temporary + "\n" +
                                                       c.target + "\nend\n");
        const auto before = fileSnapshot(dir.file("out"));
        ParameterFile::sample(20, 1).set("Seed0", "777").writeInto(dir.path());
        const RunResult run = runBoundedTubeflowIn(dir.path());
        EXPECT_EQ(run.exitStatus, 1) << c.target;
        EXPECT_NE(run.err.find("out/tubeflow.commit records a publish"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        EXPECT_EQ(fileSnapshot(dir.file("out")), before) << c.target;
    }
    // The names runs of every kind write: placements, copies that walk from
    // a tilted face, the region's batches, the parallel mode's index.
    TempDir dir;
    ParameterFile::sample(40, 2).set("ExitAngle", "20").writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path(), "--threads 2 --copies 4 --centre 1").exitStatus, 0);
    const std::vector<std::string> own = resultSetEntryNames(2);
    for (const auto& [name, text] : fileSnapshot(dir.file("out"))) {
        if (name == "Progress.txt") continue;
        EXPECT_NE(std::find(own.begin(), own.end(), name), own.end()) << name;
    }
    for (const char* name : {"Squares_Tube.txt", "Batches_Region.txt", "Molecules.txt", "Squares_Config2.txt"}) {
        EXPECT_TRUE(exists(dir.file(std::string("out/") + name))) << name;
    }
}

}  // namespace
}  // namespace tubeflow::testing
