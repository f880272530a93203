#include "results/tube_statistics.h"

namespace tubeflow {}  // namespace tubeflow
