#include "results/substrate_statistics.h"

namespace tubeflow {}  // namespace tubeflow
