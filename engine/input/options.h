#pragma once
// The command line of tubeflow: parsed in one place, into one record, before
// anything is read or written.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/input/parameters.h"

namespace tubeflow {

// The instruction set the parallel mode walks its molecules with (--isa):
// one scalar molecule after another, or lanes of 4 (AVX2) or 8 (AVX-512)
// molecules side by side. Every path gives the same bytes; Auto takes the
// widest that the processor has.
enum class Isa { Auto, Scalar, Avx2, Avx512 };

// "auto", "scalar", "avx2", "avx512".
const char* isaName(Isa isa);

// True when this processor runs the path (Auto and Scalar always).
bool isaAvailable(Isa isa);

// The path Auto stands for on this processor; any other is itself.
Isa chosenIsa(Isa isa);

// The interval of the parallel mode's checkpoints without --checkpoint-every:
// a run shorter than this writes none, a longer one loses at most this much
// to a kill.
constexpr double DefaultCheckpointSeconds = 600.0;

// What the command line asks for.
struct Options {
    // The parallel mode (--threads): per-molecule random streams, results
    // independent of the thread count. Without it, the reference mode.
    bool parallel = false;
    int threads = 0;  // worker threads of the parallel mode; 0 means every core this process may use
    bool check = false;  // --check: read and check the parameter file, write nothing
    // --check-set DIR: read the result set in DIR back as a continued run
    // would, with the parameters its summary records; "" without.
    std::string checkSet;
    // --target-error: stop at the first check point where the relative standard
    // errors are all at most this fraction (0: run to TargetTransmitted).
    double targetError = 0.0;
    // --region X0,X1,Y0,Y1 or --centre S: the target error is taken over the
    // map cells whose centres lie in this rectangle (tube radii), on the mean
    // flux and the uniformity of every placement there, instead of over the
    // angular window.
    bool regionGiven = false;
    double region[4] = {0.0, 0.0, 0.0, 0.0};  // X0, X1, Y0, Y1
    std::string regionOption;  // as given, for the messages: "--region -2,2,-2,2" or "--centre 4"
    // --total N: run until the result set holds N transmitted molecules in
    // all, counting those of the earlier run (0: TargetTransmitted more).
    std::int64_t total = 0;
    // The parameter file, as given on the command line.
    std::string parameterFile = ParameterFileName;
    int blockSize = 1024;  // molecules per block handed to a worker (1 .. 4096); the results do not depend on it
    bool blockGiven = false;  // --block was given
    // --copies: rotated copies of each transmitted molecule carried to the
    // substrates (a power of two, 1 .. 1024); 0 with copiesAuto until the
    // parameters choose (copiesFor, engine/loop/copies.h).
    int copies = 1;
    bool copiesAuto = false;
    bool copiesGiven = false;
    // --start-after-set: a parallel run that continues a set of an older
    // version (no run log) starts at molecule MolNum, after all of the set's.
    bool startAfterSet = false;
    // --isa: the parallel mode's instruction set.
    Isa isa = Isa::Auto;
    bool isaGiven = false;

    // --checkpoint-every DURATION: the parallel mode publishes the complete
    // prefix of molecules reached as a whole set at this interval, so that a
    // kill loses at most that much of the run (0: off).
    double checkpointSeconds = DefaultCheckpointSeconds;
    bool checkpointGiven = false;
    bool help = false;
    bool version = false;
};

// A bad command line: the message is one line, without the program name.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option, a missing or a bad value.
Options parseOptions(int argc, const char* const* argv);

// A duration of the command line in seconds: a number with its unit, "200ms",
// "30s", "10m", "1.5h", or "off" (0). Throws UsageError naming `option`.
double parseDuration(const std::string& option, const std::string& value);


// The text of --help, one screen.
std::string usageText();

// The text of --version, one line.
std::string versionText();

// The cores this process may use (its CPU affinity), at least 1.
int availableCores();

}  // namespace tubeflow
