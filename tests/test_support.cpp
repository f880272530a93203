/*
 * Sets up and runs the tubeflow executable as a separate process and brings back what it did. The
 * usual path is a TempDir, a ParameterFile from sample adjusted with set, writeInto to place it in
 * that directory, then a run function given the same directory. The launches through a shell share
 * runCommandIn and differ in the command they put before the arguments, while interruptedRunIn
 * forks by itself because it must signal the started process directly. The file writers throw when
 * setup fails; a failing run is told by its exit status instead.
 */
#include "tests/test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tubeflow::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the six X in the buffer itself, so the pattern must be a writable string,
    // and after the call it holds the name of the directory made.
    std::string pattern = (fs::temp_directory_path() / "tubeflow-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports a file system failure here instead of throwing, which
    // out of a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void writeFile(const std::string& fileName, const std::string& contents) {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + fileName);
}

std::string readFile(const std::string& fileName) {
    // A file that cannot be opened reads as empty text, not as an error. interruptedRunIn relies
    // on this while it polls for output that may not exist yet.
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool exists(const std::string& fileName) { return fs::exists(fileName); }

ParameterFile ParameterFile::sample(int targetTransmitted, int configurations) {
    ParameterFile file;
    file.entries.emplace_back("TargetTransmitted", std::to_string(targetTransmitted));
    file.entries.emplace_back("ConfigurationCount", std::to_string(configurations));
    for (int k = 1; k <= configurations; ++k) {
        file.entries.emplace_back("PlacementAngle" + std::to_string(k), "0");
        file.entries.emplace_back("TiltAngle" + std::to_string(k), "0");
        file.entries.emplace_back("Distance" + std::to_string(k), "5");
    }
    const std::pair<const char*, const char*> rest[] = {
        {"TubeLength", "10"},
        {"ExitAngle", "0"},
        {"OutlineHalfWidth", "1.5"},
        {"HoleEnabled", "0"},
        {"HolePosition", "5"},
        {"HoleAngle", "0"},
        {"HoleRadius", "0.2"},
        {"HoleTransmissionProbability", "1"},
        {"MolecularFlowOnly", "1"},
        {"MeanFreePath", "5"},
        {"PressureGradientEnabled", "0"},
        {"PressureDropPercent", "0"},
        {"UptakeProbability", "0"},
        {"MapCells", "21"},
        {"MapSize", "10"},
        {"ProfilePlaneCount", "11"},
        {"AngularWindowOffsetY", "0"},
        {"AngularWindowOffsetX", "0"},
        {"AngularWindowSize", "5"},
        {"AngleBinWidth", "10"},
        {"Seed0", "12345"},
        {"Seed1", "23456"},
        {"Seed2", "34567"},
        {"Seed3", "45678"},
    };
    for (const auto& [name, value] : rest) file.entries.emplace_back(name, value);
    return file;
}

ParameterFile& ParameterFile::set(const std::string& name, const std::string& value) {
    for (auto& entry : entries) {
        if (entry.first == name) {
            entry.second = value;
            return *this;
        }
    }
    // A misspelt name throws, so a test cannot go on unnoticed with the value sample gave.
    throw std::runtime_error("no parameter named " + name);
}

std::string ParameterFile::text() const {
    std::string text = Path + "\n" + Version + "\n" + Comment + "\n" + "Parameters\n";
    for (const auto& [name, value] : entries) text += name + "\n" + value + "\n";
    return text;
}

// A second call on the same directory replaces the parameters and leaves earlier output in place,
// since create_directories accepts directories that exist.
void ParameterFile::writeInto(const std::string& dir) const {
    fs::create_directories(fs::path(dir) / "SimulationParameters");
    writeFile(dir + "/SimulationParameters/parameters.txt", text());
    fs::create_directories(fs::path(dir) / Path);
}

namespace {

// Runs `program` (a shell command) with `arguments` in `dir`, its standard
// output and error caught in files of the directory.
RunResult runCommandIn(const std::string& dir, const std::string& program, const std::string& arguments) {
    const std::string outName = dir + "/.stdout";
    const std::string errName = dir + "/.stderr";
    // The redirections are opened after the cd, so dir must be absolute, and it may not contain a
    // single quote. They apply to the last command of the chain alone. The arguments stay unquoted
    // for the shell to split.
    const std::string command =
        "cd '" + dir + "' && " + program + " " + arguments + " >'" + outName + "' 2>'" + errName + "'";
    const int status = std::system(command.c_str());
    RunResult result;
    // This is the shell's status: for a program ended by signal n the shell normally reports 128 +
    // n, such as 137 for SIGKILL.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outName);
    result.err = readFile(errName);
    fs::remove(outName);
    fs::remove(errName);
    return result;
}

}  // namespace

RunResult runTubeflowIn(const std::string& dir, const std::string& arguments) {
    return runCommandIn(dir, "'" TUBEFLOW_EXECUTABLE "'", arguments);
}

RunResult runBoundedTubeflowIn(const std::string& dir, const std::string& arguments) {
    return runCommandIn(dir, "ulimit -v 4000000 && timeout -s KILL 30 '" TUBEFLOW_EXECUTABLE "'", arguments);
}

std::pair<int, double> interruptedRunIn(const std::string& dir, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds delay) {
    const pid_t child = fork();
    if (child == 0) {
        // The child leaves through _exit so that it does not flush output buffers copied from the
        // test process or run its exit handlers. The statuses 97 to 99 mark a failed start.
        if (chdir(dir.c_str()) != 0) _exit(99);
        if (freopen("run.out", "w", stdout) == nullptr || freopen("run.err", "w", stderr) == nullptr) _exit(97);
        std::vector<char*> argv{const_cast<char*>("tubeflow")};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(TUBEFLOW_EXECUTABLE, argv.data());
        _exit(98);
    }
    // The banner comes just before the loop.
    for (int i = 0; i < 500 && readFile(dir + "/run.out").find("* * *") == std::string::npos; ++i) {
        // At most 500 waits of 10 ms, about 5 s; after that the signal is sent even if no banner
        // was seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(delay);
    kill(child, SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds};
}

bool mpiBuilt() { return !std::string(TUBEFLOW_MPIEXEC).empty(); }

std::string mpirunCommand(int ranks, const std::string& program) {
    std::string command = "env";
    if (geteuid() == 0) command += " OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1";
    // Containers often forbid the cross-memory attach of the shared-memory
    // transport; plain copies work everywhere.
    command += " OMPI_MCA_btl_vader_single_copy_mechanism=none";
    return command + " '" TUBEFLOW_MPIEXEC "' -q --oversubscribe -np " + std::to_string(ranks) + " '" + program + "'";
}

RunResult runUnderMpiIn(const std::string& dir, int ranks, const std::string& arguments) {
    return runCommandIn(dir, mpirunCommand(ranks, TUBEFLOW_EXECUTABLE), arguments);
}

std::string findingsOn(const std::string& err) {
    std::string findings;
    std::size_t start = 0;
    // The loop sees only lines ended by a line feed; a remaining piece without one is returned as
    // it stands, even with one of the openings.
    for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = err.substr(start, end - start + 1);
        bool told = false;
        for (const char* opening : {"The tube: ", "This run added ", "The result set in "}) {
            told = told || line.rfind(opening, 0) == 0;
        }
        if (!told) findings += line;
    }
    return findings + err.substr(start);
}

}  // namespace tubeflow::testing
