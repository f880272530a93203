#include "engine/parameters.h"

namespace tubeflow {}  // namespace tubeflow
