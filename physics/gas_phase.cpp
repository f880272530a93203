#include "physics/gas_phase.h"

namespace tubeflow {}  // namespace tubeflow
