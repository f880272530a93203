#pragma once
// The command line of tubeflow: parsed in one place, into one record, before
// anything is read or written.

#include <stdexcept>
#include <string>

namespace tubeflow {

// What the command line asks for.
struct Options {
    // The parallel mode (--threads): per-molecule random streams, results
    // independent of the thread count. Without it, the reference mode.
    bool parallel = false;
    int threads = 0;  // worker threads of the parallel mode; 0 means every core this process may use
    bool check = false;  // --check: read and check the parameter file, write nothing
    // --target-error: stop at the first check point where the relative standard
    // errors are all at most this fraction (0: run to TargetTransmitted).
    double targetError = 0.0;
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
    bool help = false;
    bool version = false;
};

// A bad command line: the message is one line, without the program name.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option, a missing or a bad value.
Options parseOptions(int argc, const char* const* argv);

// The text of --help, one screen.
std::string usageText();

// The text of --version, one line.
std::string versionText();

// The cores this process may use (its CPU affinity), at least 1.
int availableCores();

}  // namespace tubeflow
