// tubeflow over MPI: started by mpirun, its processes make one run. The tests
// run mpirun with --oversubscribe (CI machines may have two cores) and, when
// they run as root, allow Open MPI to run as root in the test's command only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <cstring>
#include <limits>
#include <string>

#include "engine/parallel/handover.h"
#include "engine/parallel/shared_indices.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

#define SKIP_WITHOUT_MPI()                                                                        \
    if (std::string(TUBEFLOW_MPIEXEC).empty()) {                                                  \
        GTEST_SKIP() << "this build has no MPI (TUBEFLOW_MPI off): the tests over MPI are skipped"; \
    }

// Rank 0's messages of the loop from its progress file: received, bytes
// received, sent, bytes sent (empty without the line).
std::vector<double> rankZeroMessages(const std::string& outDir) {
    const std::string said = "Rank 0's messages in ";
    for (std::string line : readLines(outDir + "/Progress.txt")) {
        if (line.rfind(said, 0) != 0) continue;
        line = line.substr(line.find(':') + 1);
        for (char& c : line) {
            if (c != '.' && (c < '0' || c > '9')) c = ' ';
        }
        return fields(line, ' ');
    }
    return {};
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

// srun without an MPI plugin starts its tasks as separate processes that MPI
// does not join: each would be a whole run writing the same files. Every
// build refuses that.
// A lease lasts LeaseSeconds at the speed the rank measured (one block a
// thread before it has measured any), and rank 0 grants at most half a rank's
// share of what is left before the expected end, at least the least lease.
TEST(Ranks, LeasesLastTheirTimeAtTheRankSpeedAndShrinkTowardTheEnd) {
    const std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(leaseToAsk(0.0, 4, 4096), 4096u);
    EXPECT_EQ(leaseToAsk(1e6, 4, 4096), static_cast<std::uint64_t>(4e6 * LeaseSeconds));
    EXPECT_EQ(leaseToAsk(1e12, 64, 1), static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    const struct {
        std::uint64_t unleased, granted;
    } grants[] = {{unknown, 400000}, {2000000, 100000}, {8191 * 20, 8191}, {0, 4096}};
    for (const auto& g : grants) EXPECT_EQ(leaseToGrant(400000, 4096, 10, g.unleased), g.granted) << g.unleased;

    // A lease whose second block was cut short by a stop: its record is the
    // complete part from its first index, and the prefix stops there.
    std::vector<BlockRecord> blocks(3);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        blocks[b].first = 100 + 16 * b;
        blocks[b].count = b == 1 ? 5 : 16;
        blocks[b].transmitted = {0, 3};
    }
    const BlockRecord lease = joinedRecord(100, blocks);
    EXPECT_EQ(lease.count, 21u);
    EXPECT_EQ(lease.transmitted, (std::vector<std::uint32_t>{0, 3, 16, 19}));
    RunPrefix prefix(100, 5);
    prefix.add(lease);
    EXPECT_EQ(prefix.end(), 121u);
    EXPECT_EQ(prefix.transmitted(), 4);
    EXPECT_FALSE(prefix.reachedTarget());

    // Summaries, sent as bytes, join whole while their transmissions stay
    // below the target; the one that would reach it waits for its record in
    // full, which ends the run at the target's molecule.
    BlockRecord below;
    below.first = 0;
    below.count = 10;
    below.transmitted = {1, 2, 9};
    BlockRecord reaching = below;
    reaching.first = 10;
    std::string bytes;
    packBlockRecords(bytes, {summaryOf(below), summaryOf(reaching)});
    std::vector<BlockRecord> summaries = unpackBlockRecords(bytes, 0);
    ASSERT_EQ(summaries.size(), 2u);
    RunPrefix summed(0, 5);
    summed.add(summaries[1]);
    summed.add(summaries[0]);
    EXPECT_EQ(summed.end(), 10u);
    ASSERT_NE(summed.summaryToDetail(), nullptr);
    EXPECT_EQ(summed.summaryToDetail()->first, 10u);
    summed.add(reaching);
    EXPECT_EQ(summed.summaryToDetail(), nullptr);
    EXPECT_TRUE(summed.reachedTarget());
    EXPECT_EQ(summed.end(), 13u);
}

TEST(Ranks, TasksThatMpiDoesNotJoinAreRefusedWithNothingWritten) {
    TempDir dir;
    ParameterFile::sample(100, 1).writeInto(dir.path());
    const std::string command = "cd '" + dir.path() + "' && env SLURM_STEP_NUM_TASKS=4 '" TUBEFLOW_EXECUTABLE
                                "' --threads 1 >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    RunResult run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir.file("out.txt")),
                  readFile(dir.file("err.txt"))};
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("4"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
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

// Rank 0 takes the lock of the result set as one process does: a run over
// ranks into a directory that another run is writing is refused at once,
// naming that run's process, and the other run goes on undisturbed.
TEST(Ranks, RunOverRanksIsRefusedWhileAnotherRunWritesTheSet) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    ParameterFile::sample(2000000000, 1).writeInto(dir.path());
    const pid_t first = fork();
    if (first == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(99);
        if (freopen("first.out", "w", stdout) == nullptr) _exit(97);
        execl(TUBEFLOW_EXECUTABLE, "tubeflow", "--threads=1", static_cast<char*>(nullptr));
        _exit(98);
    }
    for (int i = 0; i < 1000 && readFile(dir.file("out/Progress.txt")).find("Start time") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A short run for the ranks: one that the lock fails to stop ends fast.
    ParameterFile::sample(50, 1).writeInto(dir.path());
    const RunResult run = runUnderMpiIn(dir.path(), 2, "--threads 1");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("another run (process " + std::to_string(first) + ") is writing the result set out/"),
              std::string::npos)
        << run.err;
    kill(first, SIGINT);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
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
// Blocks of 16 molecules and a case of some 200 000 molecules, so that every
// rank runs a good share of them.
TEST(Ranks, ParallelModeOverRanksWritesTheFilesOfOneProcessFreshAndContinued) {
    SKIP_WITHOUT_MPI();
    TempDir single;
    everyFeature(30000).writeInto(single.path());
    const RunResult alone = runTubeflowIn(single.path(), "--threads 1");
    ASSERT_EQ(alone.exitStatus, 0);
    const std::string fresh = single.file("fresh");
    std::filesystem::copy(single.file("out"), fresh);
    everyFeature(20000).writeInto(single.path());
    ASSERT_EQ(runTubeflowIn(single.path(), "--threads 1").exitStatus, 0);

    const struct {
        int ranks;
        int threads;
    } layouts[] = {{1, 1}, {1, 3}, {2, 1}, {2, 3}, {4, 1}, {4, 3}};
    for (const auto& layout : layouts) {
        const std::string what = std::to_string(layout.ranks) + " ranks x " + std::to_string(layout.threads) + " threads";
        TempDir dir;
        everyFeature(30000).writeInto(dir.path());
        const std::string options = "--threads " + std::to_string(layout.threads) + " --block 16";
        const RunResult first = runUnderMpiIn(dir.path(), layout.ranks, options);
        ASSERT_EQ(first.exitStatus, 0) << what << ": " << first.err;
        EXPECT_EQ(resultDifference(dir.file("out"), fresh), "") << what << ", fresh";
        EXPECT_EQ(consoleWithoutClock(first.out), consoleWithoutClock(alone.out)) << what;
        const double freshMolecules = tubeCounts(dir.file("out")).at("MolNum");
        if (layout.ranks > 1) {
            const std::vector<double> shares = moleculesByRank(dir.file("out"));
            EXPECT_EQ(unevenShares(shares, layout.ranks, freshMolecules), "") << what << ", fresh";
            // Every other rank's lease records reached rank 0, each at least
            // a summary (its two indices, its kind and its transmissions), a
            // record a lease, not a block: far fewer messages than the other
            // ranks' blocks of 16; rank 0 told each rank at least to stop.
            const std::vector<double> messages = rankZeroMessages(dir.file("out"));
            ASSERT_EQ(messages.size(), 4u) << what;
            const double othersBlocks = std::floor((freshMolecules - shares.at(0)) / 16);
            EXPECT_GE(messages[0], layout.ranks - 1) << what;
            EXPECT_LT(messages[0], othersBlocks / 10) << what;
            EXPECT_GE(messages[1], 25 * (layout.ranks - 1)) << what;
            EXPECT_GE(messages[2], layout.ranks - 1) << what;
        }
        everyFeature(20000).writeInto(dir.path());
        const RunResult next = runUnderMpiIn(dir.path(), layout.ranks, options);
        ASSERT_EQ(next.exitStatus, 0) << what << ": " << next.err;
        EXPECT_EQ(resultDifference(dir.file("out"), single.file("out")), "") << what << ", continued";
        if (layout.ranks > 1) {
            EXPECT_EQ(unevenShares(moleculesByRank(dir.file("out")), layout.ranks,
                                   tubeCounts(dir.file("out")).at("MolNum") - freshMolecules),
                      "")
                << what << ", continued";
        }
    }
}

// Rank 0 alone counts the region's batches, in index order as the prefix
// grows: over ranks the set is that of one process, its batches too.
TEST(Ranks, RegionBatchesOverRanksAreThoseOfOneProcess) {
    SKIP_WITHOUT_MPI();
    TempDir single;
    everyFeature(6000).writeInto(single.path());
    ASSERT_EQ(runTubeflowIn(single.path(), "--threads 2 --centre 3").exitStatus, 0);
    TempDir over;
    everyFeature(6000).writeInto(over.path());
    const RunResult run = runUnderMpiIn(over.path(), 3, "--threads 2 --block 16 --centre 3");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_TRUE(std::filesystem::exists(over.file("out/Batches_Region.txt")));
    EXPECT_EQ(resultDifference(over.file("out"), single.file("out")), "");
}

// mpirun of `ranks` tubeflow processes with `threads` threads each, started
// in `dir` with its output in dir/run.out and dir/run.err; returns its pid.
// `killAfter`: the seconds mpirun waits after a SIGINT before it sends the
// ranks SIGTERM, and then again before a SIGKILL (its own default is 1).
pid_t startUnderMpi(const std::string& dir, int ranks, int threads, int killAfter = 1) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        if (freopen("run.out", "w", stdout) == nullptr || freopen("run.err", "w", stderr) == nullptr) _exit(97);
        if (geteuid() == 0) {
            setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
            setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
        }
        setenv("OMPI_MCA_btl_vader_single_copy_mechanism", "none", 1);
        setenv("OMPI_MCA_odls_base_sigkill_timeout", std::to_string(killAfter).c_str(), 1);
        const std::string np = std::to_string(ranks);
        const std::string n = std::to_string(threads);
        execl(TUBEFLOW_MPIEXEC, "mpirun", "--oversubscribe", "-np", np.c_str(), TUBEFLOW_EXECUTABLE, "--threads",
              n.c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    return child;
}

// Waits until the file `name` of the run started in `dir` passes `holds`;
// false when it has not within two minutes (a machine busy with other tests
// may take long to start the ranks), and mpirun is then killed so that no
// run is left behind.
template <class Test>
bool awaitFile(pid_t mpirun, const std::string& dir, const std::string& name, Test holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!holds(readFile(dir + "/" + name))) {
        if (std::chrono::steady_clock::now() > until) {
            kill(mpirun, SIGKILL);
            waitpid(mpirun, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until rank 0 has printed its banner, which it does just before the
// molecule loop, and then `milliseconds` more.
bool awaitTheLoop(pid_t mpirun, const std::string& dir, int milliseconds) {
    const auto banner = [](const std::string& text) { return text.find("* * *") != std::string::npos; };
    if (!awaitFile(mpirun, dir, "run.out", banner)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return true;
}

// Waits until rank 0 reports the first 5 % of this run's molecules in its
// progress file (not the finished log of an earlier run, which holds an end
// time): the complete prefix then holds blocks of every rank, each rank
// leasing blocks from the start, so every rank is past its start-up
// whatever the load of the machine. (A rank killed while the ranks still
// connect can leave mpirun hanging with every rank ended.)
bool awaitFirstProgress(pid_t mpirun, const std::string& dir) {
    const auto reported = [](const std::string& text) {
        return text.find("5 % (") != std::string::npos && text.find("End time") == std::string::npos;
    };
    return awaitFile(mpirun, dir, "out/Progress.txt", reported);
}

// The exit status of `child` when it ends within `seconds`; -1 when it ended
// by a signal, -2 when it had not ended (it is then killed).
int awaitExit(pid_t child, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The processes whose parent is `parent`, each with its MPI rank (-1 when it
// has none).
std::map<pid_t, int> childrenWithRanks(pid_t parent) {
    std::map<pid_t, int> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent) continue;
        const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
        const std::string key = std::string("OMPI_COMM_WORLD_RANK=") + '\0';
        const std::size_t at = environment.find("OMPI_COMM_WORLD_RANK=");
        children[pid] = at == std::string::npos ? -1 : std::atoi(environment.c_str() + at + 21);
    }
    closedir(proc);
    return children;
}

// The process of rank `rank` among the children of mpirun, looked for
// during a few seconds (the ranks start one after another); 0 when none.
pid_t childWithRank(pid_t mpirun, int rank) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        for (const auto& [pid, itsRank] : childrenWithRanks(mpirun)) {
            if (itsRank == rank) return pid;
        }
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Whether process `pid` (not a child of this one) is gone, or a zombie,
// within `seconds`.
bool endsWithin(pid_t pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Every file of a directory but Progress.txt and the temporaries of a result
// set not yet published (a process killed while it ran leaves them), with
// its contents.
std::map<std::string, std::string> resultSnapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : resultFileNames(dir)) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) files[name] = readFile(dir + "/" + name);
    }
    return files;
}

// SIGINT to mpirun (which stops every rank with SIGTERM): the ranks keep the
// longest complete prefix and rank 0 writes every file; continued by one
// process, the run is the one-process run of the kept and the added molecules.
TEST(Ranks, InterruptedRunOverRanksKeepsACompletePrefixAndContinues) {
    SKIP_WITHOUT_MPI();
    TempDir interrupted;
    // Stopped after the first 5 %, so that the prefix holds molecules of both
    // ranks however busy the machine. mpirun stops the ranks 4 s after the
    // SIGINT and kills them 4 s later: time enough for rank 0 to write every
    // file on a machine busy with other tests (2 s were not always). A target
    // that two ranks of one thread take far longer than those 4 s to reach
    // (10^7 they reached within them, on a quiet machine).
    ParameterFile::sample(40000000, 1).writeInto(interrupted.path());
    const pid_t mpirun = startUnderMpi(interrupted.path(), 2, 1, 4);
    ASSERT_TRUE(awaitFirstProgress(mpirun, interrupted.path())) << readFile(interrupted.file("run.err"));
    kill(mpirun, SIGINT);
    ASSERT_GE(awaitExit(mpirun, 60), 0) << readFile(interrupted.file("run.err"));
    const std::string out = readFile(interrupted.file("run.out"));
    const std::string said = "The run was interrupted after ";
    const std::size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out << readFile(interrupted.file("run.err"));
    const long kept = std::atol(out.c_str() + at + said.size());
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, 40000000) << "the run ended before the interruption";

    // One process of any thread count runs the same molecules as one thread.
    ParameterFile::sample(1000, 1).writeInto(interrupted.path());
    ASSERT_EQ(runTubeflowIn(interrupted.path(), "--threads 4").exitStatus, 0);
    TempDir whole;
    ParameterFile::sample(static_cast<int>(kept) + 1000, 1).writeInto(whole.path());
    ASSERT_EQ(runTubeflowIn(whole.path(), "--threads 4").exitStatus, 0);
    // Line 8 of the summary is TargetTransmitted, which differs.
    expectSameResultFiles(interrupted.file("out"), whole.file("out"), {7});
}

// Ctrl-C on a run over ranks of molecules that take far longer than
// mpirun's grace (SIGTERM to the ranks 1 s after the SIGINT, SIGKILL 1 s
// later): the ranks drop the blocks they completed beyond the kept prefix
// instead of running them again, so rank 0 writes every file in time, a set
// that --check accepts.
TEST(Ranks, StopOfLongMoleculesOverRanksWritesTheSetInTime) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    ParameterFile::sample(1000, 1).set("TubeLength", "1e6").writeInto(dir.path());
    const pid_t mpirun = startUnderMpi(dir.path(), 2, 2);
    ASSERT_TRUE(awaitTheLoop(mpirun, dir.path(), 1000)) << readFile(dir.file("run.err"));
    kill(mpirun, SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_GE(awaitExit(mpirun, 30), 0) << readFile(dir.file("run.err"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::cout << seconds << " s from SIGINT to the end of mpirun" << std::endl;
    EXPECT_LT(seconds, 5.0);
    EXPECT_NE(readFile(dir.file("run.out")).find("The run was interrupted after "), std::string::npos)
        << readFile(dir.file("run.out")) << readFile(dir.file("run.err"));
    const std::map<std::string, double> counts = tubeCounts(dir.file("out"));
    EXPECT_GT(counts.at("MolNum"), 0);
    EXPECT_EQ(counts.at("MolNum"), counts.at("BS") + counts.at("TR"));
    const RunResult check = runTubeflowIn(dir.path(), "--check --threads 2");
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
}

// A stop signal that reaches one rank only (here rank 1): rank 0 stops every
// rank, writes every file, and every rank exits 128 + the signal.
TEST(Ranks, StopSignalAtOneRankStopsEveryRank) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    ParameterFile::sample(50000000, 1).writeInto(dir.path());
    const pid_t mpirun = startUnderMpi(dir.path(), 2, 1);
    ASSERT_TRUE(awaitTheLoop(mpirun, dir.path(), 200)) << readFile(dir.file("run.err"));
    const pid_t rankOne = childWithRank(mpirun, 1);
    if (rankOne == 0) {
        kill(mpirun, SIGKILL);
        waitpid(mpirun, nullptr, 0);
        FAIL() << "rank 1 of mpirun " << mpirun << " not found";
    }
    kill(rankOne, SIGTERM);
    EXPECT_EQ(awaitExit(mpirun, 30), 128 + SIGTERM) << readFile(dir.file("run.err"));
    EXPECT_NE(readFile(dir.file("run.out")).find("The run was interrupted after "), std::string::npos);
    for (const char* name : {"Statistics_Tube.txt", "Statistics_export_Config1.txt", "Molecules.txt"}) {
        EXPECT_TRUE(exists(dir.file(std::string("out/") + name))) << name;
    }
}

// A stop request that reaches rank 0 before the loop (held back and pending
// when it starts, as python3 arranges it here): no rank runs a molecule and
// every earlier file stays as it was, as in one process.
TEST(Ranks, StopBeforeTheLoopOverRanksLeavesEveryFile) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    ParameterFile::sample(300, 1).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path(), "--threads 1").exitStatus, 0);
    const std::map<std::string, std::string> before = resultSnapshot(dir.file("out"));
    ParameterFile::sample(1000000, 1).writeInto(dir.path());
    const std::string heldTerm =
        "python3 -c 'import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]); "
        "os.kill(os.getpid(), signal.SIGTERM); os.execv(sys.argv[1], sys.argv[1:])' ";
    const std::string command = "cd '" + dir.path() + "' && " + mpirunCommand(1, "/usr/bin/env") + " " + heldTerm +
                                "'" TUBEFLOW_EXECUTABLE "' --threads 1 : -np 1 '" TUBEFLOW_EXECUTABLE
                                "' --threads 1 >run.out 2>run.err";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 128 + SIGTERM) << readFile(dir.file("run.err"));
    EXPECT_NE(readFile(dir.file("run.err")).find("before the first molecule"), std::string::npos)
        << readFile(dir.file("run.err"));
    EXPECT_EQ(resultSnapshot(dir.file("out")), before);
}

// A rank killed in the middle of a continued run: mpirun ends the job
// within seconds, no rank stays behind, and the earlier files are as they
// were.
TEST(Ranks, KilledRankEndsTheJobAndLeavesTheEarlierFiles) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    ParameterFile::sample(500, 1).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path(), "--threads 1").exitStatus, 0);
    const std::map<std::string, std::string> before = resultSnapshot(dir.file("out"));
    ParameterFile::sample(10000000, 1).writeInto(dir.path());
    const pid_t mpirun = startUnderMpi(dir.path(), 3, 1);
    // Killed once every rank runs molecules, not while the ranks still start.
    ASSERT_TRUE(awaitFirstProgress(mpirun, dir.path())) << readFile(dir.file("run.err"));
    const pid_t victim = childWithRank(mpirun, 1);
    std::map<pid_t, int> ranks = childrenWithRanks(mpirun);
    if (victim == 0) {
        kill(mpirun, SIGKILL);
        waitpid(mpirun, nullptr, 0);
        FAIL() << "rank 1 of mpirun " << mpirun << " not found";
    }
    kill(victim, SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    const int status = awaitExit(mpirun, 20);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(status, -2) << "the job did not end within 20 s";
    EXPECT_NE(status, 0);
    EXPECT_LT(seconds, 10.0);
    for (const auto& [pid, rank] : ranks) EXPECT_TRUE(endsWithin(pid, 5.0)) << "rank " << rank << " still runs";
    EXPECT_NE(readFile(dir.file("run.err")), "");
    EXPECT_EQ(resultSnapshot(dir.file("out")), before);
}

// Bad parameters: rank 0 says so in one line, every rank exits 1, nothing is
// written.
TEST(Ranks, BadParametersAreRefusedByRankZeroAndEveryRankExits) {
    SKIP_WITHOUT_MPI();
    TempDir dir;
    ParameterFile::sample(100, 1).set("MapCells", "-3").writeInto(dir.path());
    const RunResult run = runUnderMpiIn(dir.path(), 3, "--threads 2");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("MapCells"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

}  // namespace
}  // namespace tubeflow::testing

namespace tubeflow::testing {
namespace {

// The check points of --target-error are places in the molecule order, which
// rank 0 finds from every rank's block records: the run ends at the same
// molecule as in one process of one thread.
TEST(Ranks, TargetErrorOverRanksEndsWhereOneProcessEnds) {
    SKIP_WITHOUT_MPI();
    ParameterFile file = ParameterFile::sample(20000, 2);
    file.set("PlacementAngle2", "20").set("Distance2", "4");
    TempDir single;
    file.writeInto(single.path());
    ASSERT_EQ(runTubeflowIn(single.path(), "--threads 1 --target-error 5%").exitStatus, 0);
    ASSERT_LT(tubeCounts(single.file("out")).at("TR"), 20000);
    TempDir dir;
    file.writeInto(dir.path());
    const RunResult over = runUnderMpiIn(dir.path(), 3, "--threads 2 --target-error 5%");
    ASSERT_EQ(over.exitStatus, 0) << over.err;
    EXPECT_NE(over.out.find("The target error of 5 % ended the run"), std::string::npos) << over.out;
    EXPECT_EQ(resultDifference(dir.file("out"), single.file("out")), "");
}

}  // namespace
}  // namespace tubeflow::testing
