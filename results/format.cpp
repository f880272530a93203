#include "results/format.h"

namespace tubeflow {

std::string resultFileName(const std::string& Path, const std::string& bareName) { return Path + bareName; }

std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber) {
    return Path + stem + std::to_string(configurationNumber) + ".txt";
}

}  // namespace tubeflow
