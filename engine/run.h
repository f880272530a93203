#pragma once
// One whole run of tubeflow, from the parameter file to the last result file.

namespace tubeflow {

// Returns the process exit status.
int runTubeflow();

}  // namespace tubeflow
