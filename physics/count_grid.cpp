#include "physics/count_grid.h"

namespace tubeflow {}  // namespace tubeflow
