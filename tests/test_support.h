#pragma once
// Fixtures shared by the tests: a fresh temporary directory per test, file
// helpers, a parameter file builder and a way to run the tubeflow program.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tubeflow::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }  // without a trailing '/'
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& fileName, const std::string& contents);
std::string readFile(const std::string& fileName);
std::vector<std::string> readLines(const std::string& fileName);  // without their line feeds
bool exists(const std::string& fileName);

// The lines of a parameter file. The 26 + 3n values in file order, each with
// its name; `set` changes a value by its name (for a configuration value the
// name carries the configuration number: "PlacementAngle1", "TiltAngle1",
// "Distance1", ...).
struct ParameterFile {
    std::string Path = "out/";
    std::string Version = "test 1";
    std::string Comment = "a test run";
    std::vector<std::pair<std::string, std::string>> entries;

    // Molecular flow through a straight tube of length 10, a 21-cell map of
    // side 10, 11 profile planes, 10-degree angle bins; `configurations`
    // substrate placements at distance 5.
    static ParameterFile sample(int targetTransmitted, int configurations);

    ParameterFile& set(const std::string& name, const std::string& value);
    std::string text() const;
    // Writes text() to dir/SimulationParameters/parameters.txt and creates
    // the output directory dir/Path.
    void writeInto(const std::string& dir) const;
};

struct RunResult {
    int exitStatus = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Standard error of a run without the lines that tell at the end of a
// reference-mode run what the result set holds ("The tube: ...", "This run
// added ...", "The result set in ..."): the warnings and refusals alone.
std::string findingsOn(const std::string& err);

// Runs the tubeflow program with `dir` as its working directory and the
// given command-line arguments (passed to the shell as written).
RunResult runTubeflowIn(const std::string& dir, const std::string& arguments = "");

// Runs tubeflow as runTubeflowIn does, within 30 s (killed then, exit status
// 137) and 4 GB of address space: a run that would hang, or take all memory,
// fails fast.
RunResult runBoundedTubeflowIn(const std::string& dir, const std::string& arguments = "");

// Starts tubeflow with `arguments` in `dir` (standard output and error into
// run.out and run.err there), sends SIGINT once the loop has run for
// `delay`, and returns the exit status and the seconds from the signal to
// the end.
std::pair<int, double> interruptedRunIn(const std::string& dir, const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds delay);

// Whether this build runs over MPI (TUBEFLOW_MPI on).
bool mpiBuilt();
// The mpirun command that starts `ranks` copies of `program`: quiet (no
// banner of its own), oversubscribed (CI machines may have two cores),
// allowed to run as root in this command only.
std::string mpirunCommand(int ranks, const std::string& program);
// Runs `ranks` processes of tubeflow with `arguments` in `dir`.
RunResult runUnderMpiIn(const std::string& dir, int ranks, const std::string& arguments = "");

}  // namespace tubeflow::testing
