#include "results/summary.h"

namespace tubeflow {}  // namespace tubeflow
