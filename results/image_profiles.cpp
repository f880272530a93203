#include "results/image_profiles.h"

namespace tubeflow {}  // namespace tubeflow
