#include "results/distributions.h"

namespace tubeflow {}  // namespace tubeflow
