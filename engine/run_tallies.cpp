#include "engine/run_tallies.h"

namespace tubeflow {}  // namespace tubeflow
