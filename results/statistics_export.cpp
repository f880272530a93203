#include "results/statistics_export.h"

namespace tubeflow {}  // namespace tubeflow
