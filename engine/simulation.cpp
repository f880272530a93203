#include "engine/simulation.h"

namespace tubeflow {}  // namespace tubeflow
