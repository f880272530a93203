// The result set of a directory is written by one run at a time, is replaced
// whole even when the run is killed between two renames, and no file of it is
// written through a symbolic link.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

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
// not disturbed, and its lock goes with it.
TEST(ResultSetGuards, SecondRunAndCheckAreRefusedWhileARunWrites) {
    for (const char* mode : {"", "--threads=2"}) {
        TempDir dir;
        ParameterFile::sample(2000000000, 1).writeInto(dir.path());
        const pid_t first = startRun(dir.path(), *mode ? mode : nullptr);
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
// is replaced: the run says which, and the earlier set stays whole.
TEST(ResultSetGuards, DirectoryInTheWayLeavesTheEarlierSet) {
    TempDir dir;
    ParameterFile::sample(50, 2).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    fs::remove(dir.file("out/Statistics_Substrate_Config2.txt"));
    fs::create_directory(dir.file("out/Statistics_Substrate_Config2.txt"));
    const auto before = resultFileNames(dir.file("out"));
    std::map<std::string, std::string> earlier;
    for (const std::string& name : before) earlier[name] = readFile(dir.file("out/" + name));
    ParameterFile::sample(30, 2).set("Seed0", "777").writeInto(dir.path());
    const RunResult run = runTubeflowIn(dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("could not write out/Statistics_Substrate_Config2.txt: a directory stands in its place; "
                           "no result file was replaced"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(resultFileNames(dir.file("out")), before);
    for (const std::string& name : before) EXPECT_EQ(readFile(dir.file("out/" + name)), earlier[name]) << name;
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

}  // namespace
}  // namespace tubeflow::testing
