#include "results/result_file.h"

namespace tubeflow {}  // namespace tubeflow
