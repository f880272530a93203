#include "results/format.h"

#include <cmath>
#include <cstdio>

namespace tubeflow {

std::ostream& operator<<(std::ostream& out, ExactCount count) {
    const double value = unsignedZero(count.value);
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e18) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", value);
        return out << text;
    }
    return out << value;
}

std::string resultFileName(const std::string& Path, const std::string& bareName) { return Path + bareName; }

std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber) {
    return Path + stem + std::to_string(configurationNumber) + ".txt";
}

}  // namespace tubeflow
