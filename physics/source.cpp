#include "physics/source.h"

namespace tubeflow {}  // namespace tubeflow
