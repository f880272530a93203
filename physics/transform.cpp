#include "physics/transform.h"

namespace tubeflow {}  // namespace tubeflow
