#include "physics/substrate.h"

namespace tubeflow {}  // namespace tubeflow
