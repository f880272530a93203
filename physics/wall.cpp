#include "physics/wall.h"

namespace tubeflow {}  // namespace tubeflow
