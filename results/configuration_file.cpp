#include "results/configuration_file.h"

namespace tubeflow {}  // namespace tubeflow
