#include "physics/exit_tests.h"

namespace tubeflow {}  // namespace tubeflow
