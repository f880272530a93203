#pragma once
// One whole run of tubeflow, from the parameter file to the last result file.

#include <ostream>

#include "engine/input/options.h"

namespace tubeflow {

// The run the options ask for; returns the process exit status.
int runTubeflow(const Options& options);

// tubeflow --check: reads and checks the parameter file, the output directory
// and an earlier run to continue exactly as a run with `options` would (with
// --threads, the earlier run's Molecules.txt and the worker threads too), lists every value on
// `out` by position with the table's name, the file's name line and the value
// as read, and gives the warnings and any refusal on standard error. Writes no
// file; returns 0 when the file makes a run, 1 when it does not.
int checkTubeflow(std::ostream& out, const Options& options);

}  // namespace tubeflow
