// Checkpoints of the parallel mode (--checkpoint-every): the forms of the
// option, and a run killed without warning after its second checkpoint,
// whose set the same command with --total finishes to the bytes of one
// straight run, in one process and over MPI ranks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/input/options.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

Options parsed(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "tubeflow");
    return parseOptions(static_cast<int>(arguments.size()), arguments.data());
}

TEST(Checkpoints, TakeADurationWithItsUnit) {
    const struct {
        const char* value;
        double seconds;
    } accepted[] = {{"200ms", 0.2}, {"30s", 30}, {"10m", 600}, {"1.5h", 5400}, {"off", 0}, {"0s", 0}, {"168h", 604800}};
    for (const auto& form : accepted) {
        EXPECT_DOUBLE_EQ(parsed({"--threads", "2", "--checkpoint-every", form.value}).checkpointSeconds, form.seconds)
            << form.value;
    }
    EXPECT_DOUBLE_EQ(parsed({"--threads", "2"}).checkpointSeconds, 600.0);  // the default: 10 min
    for (const char* refused : {"10", "50ms", "169h", "10 m", "-5s", "1.2.3s", "s", "10min", "", "1e3s"}) {
        EXPECT_THROW(parsed({"--threads", "2", "--checkpoint-every", refused}), UsageError) << refused;
    }
    // The reference mode cannot take up a run where a checkpoint left it.
    try {
        parsed({"--checkpoint-every", "10m"});
        ADD_FAILURE() << "the reference mode took --checkpoint-every";
    } catch (const UsageError& error) {
        EXPECT_NE(std::string(error.what()).find("an option of the parallel mode (--threads)"), std::string::npos)
            << error.what();
    }
}

// The processes that run (zombies aside) with their parents' ids.
std::map<pid_t, pid_t> runningProcesses() {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = readFile(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            state != 'Z') {
            parents[static_cast<pid_t>(std::atol(entry.path().filename().c_str()))] = static_cast<pid_t>(parent);
        }
    }
    return parents;
}

// `root` and every process it started, as far as they run.
std::set<pid_t> processTree(pid_t root) {
    const std::map<pid_t, pid_t> parents = runningProcesses();
    std::set<pid_t> tree;
    if (parents.count(root) != 0) tree.insert(root);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [process, parent] : parents) {
            if (tree.count(parent) != 0 && tree.insert(process).second) grew = true;
        }
    }
    return tree;
}

// Whether nobody holds the lock of a result set.
bool lockIsFree(const std::string& lockFile) {
    const int descriptor = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return true;
    const bool free = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    close(descriptor);
    return free;
}

// Starts `command` in `dir` (its output in run.out and run.err there), waits
// until run.out tells checkpoint 2, and kills it and every process it
// started (mpirun's ranks) with SIGKILL, as a job past its limit is killed.
// False when the line did not come.
bool killAfterTheSecondCheckpoint(const std::string& dir, const std::string& command) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        execl("/bin/sh", "sh", "-c", (command + " >run.out 2>run.err").c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    bool told = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!told && std::chrono::steady_clock::now() < giveUp) {
        told = readFile(dir + "/run.out").find("Checkpoint 2 (") != std::string::npos;
        if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::set<pid_t> job = processTree(child);
    for (const pid_t process : job) kill(process, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The lock of the set goes with the last thread of the killed process,
    // which may end after the process shows as ended.
    const std::string lock = dir + "/out/tubeflow.lock";
    for (int i = 0; i < 1000 && !lockIsFree(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return told;
}

// The MolNum a checkpoint line of run.out gives, -1 without the line.
double checkpointMolNum(const std::string& out, int number) {
    const std::string line = "Checkpoint " + std::to_string(number) + " (";
    const std::size_t at = out.find(line);
    if (at == std::string::npos) return -1;
    const std::size_t molNum = out.find("(MolNum ", at);
    return molNum == std::string::npos ? -1 : std::strtod(out.c_str() + molNum + 8, nullptr);
}

double molNumOf(const std::string& outDir) {
    std::map<std::string, double> t = tubeCounts(outDir);
    return t["TR"] + t["TRH"] + t["BS"] + t["UT"];
}

TEST(Checkpoints, ARunKilledAfterItsSecondCheckpointIsFinishedToTheBytesOfOneRun) {
    ParameterFile walking = ParameterFile::sample(2000000000, 2);
    walking.set("TubeLength", "4").set("MolecularFlowOnly", "0").set("MeanFreePath", "6");
    walking.set("ExitAngle", "20").set("HoleEnabled", "1").set("HolePosition", "3").set("HoleRadius", "0.4");
    const struct {
        const char* what;
        ParameterFile file;
        int ranks;  // 0: one process
        std::string options;
    } cases[] = {
        {"threads, region batches", ParameterFile::sample(2000000000, 1), 0, "--threads 4 --centre 3"},
        {"walking copies", walking, 0, "--threads 1 --copies 16"},
        {"MPI ranks", ParameterFile::sample(2000000000, 1), 2, "--threads 1"},
    };
    for (const auto& c : cases) {
        if (c.ranks > 0 && !mpiBuilt()) {
            std::cout << "[  SKIPPED ] " << c.what << ": this build does not run over MPI" << std::endl;
            continue;
        }
        const std::string program = c.ranks > 0 ? mpirunCommand(c.ranks, TUBEFLOW_EXECUTABLE)
                                                : std::string("'") + TUBEFLOW_EXECUTABLE + "'";
        TempDir killed;
        c.file.writeInto(killed.path());
        ASSERT_TRUE(killAfterTheSecondCheckpoint(killed.path(), program + " " + c.options + " --checkpoint-every 100ms"))
            << c.what << ": no second checkpoint\n"
            << readFile(killed.file("run.out")) << readFile(killed.file("run.err"));
        const std::string out = readFile(killed.file("run.out"));
        // A kill in the publish of a later checkpoint leaves its commit
        // record, which the next run completes first: one that has nothing
        // to run (the set holds more than one transmitted molecule).
        const std::size_t rest = c.options.find(' ', sizeof "--threads");  // the options after --threads N
        const std::string finish = rest == std::string::npos ? "" : c.options.substr(rest);
        const RunResult whole = runTubeflowIn(killed.path(), "--threads 1" + finish + " --total 1");
        ASSERT_EQ(whole.exitStatus, 0) << c.what << "\n" << whole.out << whole.err;
        // The set on disk is a checkpoint's, told in the progress log too.
        const double held = molNumOf(killed.file("out"));
        EXPECT_GE(held, checkpointMolNum(out, 2)) << c.what << "\n" << out;
        EXPECT_GT(checkpointMolNum(out, 2), checkpointMolNum(out, 1)) << c.what << "\n" << out;
        EXPECT_NE(readFile(killed.file("out/Progress.txt")).find("Checkpoint 2 ("), std::string::npos) << c.what;

        // Finished with --total on another thread count, against one straight run.
        const std::int64_t total = static_cast<std::int64_t>(tubeCounts(killed.file("out"))["TR"]) + 3000;
        const RunResult continued = runTubeflowIn(killed.path(), "--threads 3" + finish + " --total " +
                                                                     std::to_string(total));
        ASSERT_EQ(continued.exitStatus, 0) << c.what << "\n" << continued.out << continued.err;
        TempDir straight;
        c.file.writeInto(straight.path());
        const RunResult one = runTubeflowIn(straight.path(), "--threads 2" + finish + " --total " +
                                                                  std::to_string(total) + " --checkpoint-every off");
        ASSERT_EQ(one.exitStatus, 0) << c.what << "\n" << one.out << one.err;
        expectSameResultFiles(killed.file("out"), straight.file("out"), {}, c.what);
    }
}

}  // namespace
}  // namespace tubeflow::testing
