#include "engine/progress.h"

namespace tubeflow {}  // namespace tubeflow
