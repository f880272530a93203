#include "results/format.h"

namespace tubeflow {}  // namespace tubeflow
