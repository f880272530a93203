// Runs that must keep the user's results: an interrupted run, an output
// directory that is missing, a continuation whose earlier files do not fit,
// and a continuation that would repeat the earlier run's molecules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

namespace fs = std::filesystem;

// Runs tubeflow in `dir` after `prepare` has run in the child process (a
// resource limit, a signal held back), standard output and error in
// dir/run.out and dir/run.err; the exit status, or -1 when a signal ended it.
int runPrepared(const std::string& dir, const std::function<void()>& prepare,
                const std::vector<std::string>& arguments = {}) {
    std::vector<char*> argv{const_cast<char*>("tubeflow")};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        if (freopen("run.out", "w", stdout) == nullptr || freopen("run.err", "w", stderr) == nullptr) _exit(97);
        prepare();
        execv(TUBEFLOW_EXECUTABLE, argv.data());
        _exit(98);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A small file system of its own at `dir`, for as long as the object lives;
// empty() when it cannot be had (no privilege to mount).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
        mounted_ = mount("tubeflow-test", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool empty() const { return !mounted_; }

    // Writes `filler` until no byte more fits.
    void fill(const std::string& filler) const {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

std::map<std::string, std::string> withoutTheFiller(std::map<std::string, std::string> files) {
    files.erase("filler");
    return files;
}

// Starts tubeflow in `dir`, sends `signalNumber` once the loop runs, and
// returns the exit status.
int interruptedRun(const std::string& dir, int signalNumber) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        if (freopen("run.out", "w", stdout) == nullptr) _exit(97);
        execl(TUBEFLOW_EXECUTABLE, "tubeflow", static_cast<char*>(nullptr));
        _exit(98);
    }
    // The loop has started once the progress file holds its start line.
    for (int i = 0; i < 500 && readFile(dir + "/out/Progress.txt").find("Start time") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, signalNumber);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SafeRuns, InterruptedRunWritesEveryFileAndContinues) {
    struct Case {
        int signalNumber;
        int exitStatus;
    };
    for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        TempDir dir;
        ParameterFile::sample(2000000000, 1).writeInto(dir.path());
        EXPECT_EQ(interruptedRun(dir.path(), c.signalNumber), c.exitStatus);
        const std::string out = readFile(dir.file("run.out"));
        EXPECT_NE(out.find("The run was interrupted after "), std::string::npos) << out;
        EXPECT_NE(out.find(" of 2000000000 transmitted molecules.\n"), std::string::npos) << out;
        EXPECT_NE(out.find("***************************************************"), std::string::npos);
        const auto files = fileSnapshot(dir.file("out"));
        EXPECT_EQ(files.size(), 11u);  // summary, progress, run log and eight result files
        for (const auto& [name, text] : files) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_EQ(out.find("100 % done"), std::string::npos) << out;
        const std::vector<std::string> progress = readLines(dir.file("out/Progress.txt"));
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.back().rfind("End time: ", 0), 0u);
        EXPECT_EQ(progress[progress.size() - 2].rfind("Interrupted after ", 0), 0u) << progress[progress.size() - 2];
        EXPECT_NE(progress[progress.size() - 2].find(" of 2000000000 transmitted molecules"), std::string::npos);

        // The files are a valid earlier run: a later run continues from them.
        ParameterFile::sample(10, 1).set("Seed0", "777").writeInto(dir.path());
        const RunResult next = runTubeflowIn(dir.path());
        EXPECT_EQ(next.exitStatus, 0) << next.err;
        EXPECT_NE(next.out.find("is continued."), std::string::npos);
    }
}

// An output directory where the results cannot be written is refused in one
// line before anything is written.
TEST(SafeRuns, OutputDirectoryThatCannotTakeTheResultsIsRefused) {
    struct Case {
        const char* what;
        const char* Path;
        bool makeFile;  // Path without its '/' is made as a regular file
        const char* reason;
    };
    const Case cases[] = {
        {"a missing directory", "nowhere/", false, "the output directory nowhere does not exist"},
        {"a regular file", "results.txt/", true, "results.txt is not a directory"},
        // /proc passes an access test as root, but no file can be made in it.
        {"a directory that takes no file", "/proc/", false, "no file can be made in the output directory /proc"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile file = ParameterFile::sample(10, 1);
        file.Path = c.Path;
        file.writeInto(dir.path());
        if (c.Path[0] != '/') fs::remove(dir.file(c.Path));
        if (c.makeFile) writeFile(dir.file(std::string(c.Path, std::strlen(c.Path) - 1)), "earlier results");
        const auto before = fileSnapshot(dir.path());
        const RunResult run = runTubeflowIn(dir.path());
        EXPECT_EQ(run.exitStatus, 1) << c.what;
        EXPECT_EQ(run.err.rfind(std::string("SimulationParameters/parameters.txt line 1: Path \"") + c.Path, 0), 0u)
            << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(fileSnapshot(dir.path()), before) << c.what;
    }
}

// The progress file is a report: a failed write is said once and the run
// goes on to write its results.
TEST(SafeRuns, ProgressFileThatCannotBeWrittenWarnsOnce) {
    TempDir dir;
    ParameterFile::sample(100, 1).writeInto(dir.path());
    fs::create_directory(dir.file("out/Progress.txt"));
    const RunResult run = runTubeflowIn(dir.path());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.rfind("Warning: cannot write the progress file out/Progress.txt", 0), 0u) << run.err;
    const std::string findings = findingsOn(run.err);
    EXPECT_EQ(findings.find('\n'), findings.size() - 1) << run.err;
    EXPECT_TRUE(exists(dir.file("out/Statistics_export_Config1.txt")));
}

// Maps that fit the machine but not the address-space limit of the process:
// the refusal names that limit, not the machine's memory, and what the run
// needs, with --copies the maps of the copies' second moments too (a second
// map of 8 bytes a cell per placement).
TEST(SafeRuns, MemoryRefusalNamesTheLimitThatRefusedIt) {
    double needed[2] = {0, 0};
    for (const bool copies : {false, true}) {
        TempDir dir;
        ParameterFile::sample(10, 1).set("MapCells", "20000").writeInto(dir.path());
        const int status = runPrepared(
            dir.path(),
            [] {
                const struct rlimit limit {1u << 30, 1u << 30};
                setrlimit(RLIMIT_AS, &limit);
            },
            copies ? std::vector<std::string>{"--threads", "1", "--copies", "16"} : std::vector<std::string>{});
        EXPECT_EQ(status, 1) << copies;
        const std::string err = readFile(dir.file("run.err"));
        const std::size_t at = err.find(" GB needed, the address-space limit of this process (ulimit -v) is 1.07 GB");
        ASSERT_NE(at, std::string::npos) << err;
        needed[copies] = std::strtod(err.c_str() + err.rfind('(', at) + 1, nullptr);
        EXPECT_EQ(err.find("(--copies)") != std::string::npos, copies) << err;
    }
    EXPECT_NEAR(needed[1], 2 * needed[0], 0.01 * needed[0]) << needed[0] << " GB without copies";
}

TEST(SafeRuns, MapsTooLargeForMemoryAreRefusedWithNothingWritten) {
    TempDir dir;
    ParameterFile::sample(10, 1).set("MapCells", "2000000000").writeInto(dir.path());
    const RunResult run = runTubeflowIn(dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("not enough memory"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::is_empty(dir.file("out")));
}

// A continuation with any parameter other than the earlier run's, or of an
// earlier run whose files are damaged, is refused with every file left as it
// was; TargetTransmitted, the seeds, the version and the comment may change.
TEST(SafeRuns, ContinuationOfAnotherSimulationIsRefusedAndLeavesEveryFile) {
    TempDir dir;
    ParameterFile::sample(50, 2).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    const auto before = fileSnapshot(dir.file("out"));
    const std::string summary = "in the earlier run recorded in out/Simulation_Summary.txt\n";

    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> changes;
        int configurations;
        const char* damagedFile;  // cut short, or removed when it is the summary; or nullptr
        std::string expectedInMessage;
    };
    const Case cases[] = {
        {"a length", {{"TubeLength", "5"}}, 2, nullptr, "TubeLength is 5 here but 10 " + summary},
        {"a length below the recorded digits", {{"TubeLength", "10.0000001"}}, 2, nullptr, ""},
        {"a map", {{"MapCells", "31"}, {"MapSize", "8"}}, 2, nullptr,
         "MapCells is 31 here but 21 " + summary + "MapSize is 8 here but 10 " + summary},
        {"a flag", {{"MolecularFlowOnly", "0"}}, 2, nullptr, "MolecularFlowOnly is 0 here but 1 " + summary},
        {"a flag off either way", {{"HoleEnabled", "2"}}, 2, nullptr, ""},
        {"a placement", {{"Distance2", "7"}}, 2, nullptr, "Distance2 is 7 here but 5 " + summary},
        {"the angle bins", {{"AngleBinWidth", "5"}}, 2, nullptr, "AngleBinWidth is 5 here but 10 " + summary},
        {"the sampling planes", {{"ProfilePlaneCount", "10"}}, 2, nullptr, "ProfilePlaneCount is 10 here but 11 "},
        {"one placement more", {}, 3, nullptr, "ConfigurationCount is 3 here but 2 " + summary},
        {"one placement less", {{"TubeLength", "9"}}, 1, nullptr,
         "ConfigurationCount is 1 here but 2 " + summary + "TubeLength is 9 here but 10 " + summary},
        {"no summary", {}, 2, "Simulation_Summary.txt",
         "cannot check that this run continues the same simulation: out/Simulation_Summary.txt is missing\n"},
        {"a summary cut short", {}, 2, "Simulation_Summary.txt*", "out/Simulation_Summary.txt line"},
        {"an image cut short", {}, 2, "Image_Config2.txt", "Image_Config2.txt line"},
        {"an export file cut short", {}, 2, "Statistics_export_Config2.txt", "Statistics_export_Config2"},
    };
    for (const Case& c : cases) {
        ParameterFile file = ParameterFile::sample(50, c.configurations);
        for (const auto& [name, value] : c.changes) file.set(name, value);
        file.writeInto(dir.path());
        const std::string damaged = c.damagedFile == nullptr ? "" : c.damagedFile;
        const bool removed = damaged == "Simulation_Summary.txt";
        const std::string damagedName = damaged.substr(0, damaged.find('*'));
        if (removed) {
            fs::remove(dir.file("out/") + damagedName);
        } else if (!damaged.empty()) {
            const std::string text = before.at(damagedName);
            writeFile(dir.file("out/") + damagedName, text.substr(0, text.size() / 2));
        }
        const RunResult run = runTubeflowIn(dir.path());
        auto after = fileSnapshot(dir.file("out"));
        if (!damaged.empty()) {
            after.erase(damagedName);
            writeFile(dir.file("out/") + damagedName, before.at(damagedName));
        }
        if (c.expectedInMessage.empty()) {
            // Within the recorded precision: the same simulation, continued.
            EXPECT_EQ(run.exitStatus, 0) << c.what << ": " << run.err;
            for (const auto& [name, text] : before) writeFile(dir.file("out/") + name, text);
            continue;
        }
        EXPECT_EQ(run.exitStatus, 1) << c.what;
        EXPECT_NE(run.err.find(c.expectedInMessage), std::string::npos) << c.what << ": " << run.err;
        if (damaged.empty()) {
            EXPECT_NE(run.err.find("to continue the earlier one use its values.\n"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.out, "") << c.what;
        for (const auto& [name, text] : after) EXPECT_EQ(text, before.at(name)) << c.what << ": " << name;
        EXPECT_EQ(after.size(), before.size() - (damaged.empty() ? 0 : 1)) << c.what;  // no file more
    }
    // What may change: how many molecules to add, the seeds, the header texts.
    ParameterFile next = ParameterFile::sample(80, 2).set("Seed1", "1");
    next.Version = "test 2";
    next.Comment = "another comment";
    next.writeInto(dir.path());
    const RunResult run = runTubeflowIn(dir.path());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(tubeCounts(dir.file("out"))["TR"], 130);
}

TEST(SafeRuns, WarnsOnlyWhenTheContinuationRepeatsTheSeeds) {
    const std::string warning = "change Seed0 to Seed3 to add new molecules";
    const std::string rounded = "as far as its Simulation_Summary.txt records them";
    struct Case {
        const char* what;
        const char* earlierSeed3;
        const char* seed3;
        bool warns;
        bool roundedRecord;
    };
    const Case cases[] = {
        {"the same seeds", "45678", "45678", true, false},
        {"a seed truncated to the same integer", "45678", "45678.9", true, false},
        {"a seed changed", "45678", "1", false, false},
        {"large seeds, the same", "12345678", "12345678", true, false},  // recorded exactly
        {"large seeds that differ in the last digit", "12345678", "12345679", false, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile::sample(20, 1).set("Seed3", c.earlierSeed3).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0) << c.what;
        ParameterFile::sample(20, 1).set("Seed3", c.seed3).writeInto(dir.path());
        const RunResult next = runTubeflowIn(dir.path());
        EXPECT_EQ(next.exitStatus, 0) << c.what;
        EXPECT_EQ(next.out.find(warning) != std::string::npos, c.warns) << c.what << ":\n" << next.out;
        EXPECT_EQ(next.out.find(rounded) != std::string::npos, c.roundedRecord) << c.what;
    }
}

}  // namespace
}  // namespace tubeflow::testing

namespace tubeflow::testing {
namespace {

// A continuation that cannot write its files leaves every file of the
// earlier run as it was and no temporary file, and says which file and why.
TEST(SafeRuns, ResultSetIsAllOrNothing) {
    struct Case {
        const char* what;
        const char* cause;
    };
    for (const Case& c : {Case{"a file-size limit", "File too large"}, Case{"a full file system", "No space left"}}) {
        TempDir dir;
        const bool fullDisk = std::string(c.what) == "a full file system";
        std::unique_ptr<SmallFileSystem> disk;
        if (fullDisk) {
            fs::create_directories(dir.file("out"));
            disk = std::make_unique<SmallFileSystem>(dir.file("out"));
            if (disk->empty()) {
                std::cout << "skipped " << c.what << ": no privilege to mount a file system\n";
                continue;
            }
        }
        ParameterFile::sample(50, 2).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0) << c.what;
        ParameterFile::sample(50, 2).set("Seed0", "777").writeInto(dir.path());
        if (fullDisk) disk->fill(dir.file("out/filler"));
        const auto before = withoutTheFiller(fileSnapshot(dir.file("out")));

        const int status = runPrepared(dir.path(), [fullDisk] {
            if (!fullDisk) {
                const struct rlimit limit {500, 500};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
        });
        EXPECT_EQ(status, 1) << c.what;
        const std::string err = readFile(dir.file("run.err"));
        // (On the full disk the new progress file is warned of first.)
        EXPECT_NE(err.find("tubeflow: could not write out/"), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(c.cause), std::string::npos) << c.what << ": " << err;
        auto after = withoutTheFiller(fileSnapshot(dir.file("out")));
        // The progress file is the failed run's log; the earlier run's is kept.
        after.erase("Progress.txt");
        EXPECT_EQ(after["Progress.previous.txt"], before.at("Progress.txt")) << c.what;
        after.erase("Progress.previous.txt");
        for (const auto& [name, text] : after) EXPECT_EQ(text, before.at(name)) << c.what << ": " << name;
        EXPECT_EQ(after.size() + 1, before.size()) << c.what;  // no temporary left
        EXPECT_NE(err.find("Progress.previous.txt"), std::string::npos) << c.what << ": " << err;
    }
}

// A stop request before the first molecule (here one held back by the
// starting process, so that it arrives at once) ends the run with every file
// as it was, fresh or continued.
TEST(SafeRuns, StopBeforeTheLoopLeavesEveryFile) {
    struct Case {
        int signalNumber;
        int exitStatus;
    };
    for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        TempDir dir;
        ParameterFile::sample(20, 1).writeInto(dir.path());
        ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
        TempDir fresh;
        ParameterFile::sample(20, 1).writeInto(fresh.path());
        for (const std::string& runDir : {dir.path(), fresh.path()}) {
            const auto before = fileSnapshot(runDir + "/out");
            const int status = runPrepared(runDir, [&c] {
                sigset_t held;
                sigemptyset(&held);
                sigaddset(&held, c.signalNumber);
                sigprocmask(SIG_BLOCK, &held, nullptr);
                raise(c.signalNumber);
            });
            EXPECT_EQ(status, c.exitStatus) << readFile(runDir + "/run.err");
            EXPECT_EQ(fileSnapshot(runDir + "/out"), before) << runDir;
        }
    }
}

// A set whose files come from two runs is refused, naming the identity that
// fails, with every file left as it was.
TEST(SafeRuns, MixedSetIsRefused) {
    TempDir dir;
    ParameterFile::sample(50, 1).writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    const std::string firstImage = readFile(dir.file("out/Image_Config1.txt"));
    ParameterFile::sample(50, 1).set("Seed0", "777").writeInto(dir.path());
    ASSERT_EQ(runTubeflowIn(dir.path()).exitStatus, 0);
    writeFile(dir.file("out/Image_Config1.txt"), firstImage);
    const auto before = fileSnapshot(dir.file("out"));
    const RunResult run = runTubeflowIn(dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("out/Statistics_export_Config1.txt and out/Image_Config1.txt do not belong to one run: "
                           "TR = 100 but LIS + LOS + the sum of the map = "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(fileSnapshot(dir.file("out")), before);
}

}  // namespace
}  // namespace tubeflow::testing
