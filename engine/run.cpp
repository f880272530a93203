#include "engine/run.h"

namespace tubeflow {

int runTubeflow() { return 1; }

}  // namespace tubeflow
