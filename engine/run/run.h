#pragma once
// One whole run of tubeflow, from the parameter file to the last result file.

#include "engine/input/options.h"

namespace tubeflow {

// The run the options ask for; returns the process exit status. The stop
// signals' handlers are installed before (installSignalHandlers).
int runTubeflow(const Options& options);

}  // namespace tubeflow
