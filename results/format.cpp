#include "results/format.h"

#include <string>

#include "results/text_buffer.h"

namespace tubeflow {

// Written as the map files write them (results/text_buffer.h), in the
// stream's precision where the general format is taken.
std::ostream& operator<<(std::ostream& out, ExactCount count) {
    return out << TextBuffer().exactCount(count.value, static_cast<int>(out.precision())).text();
}

std::string countText(double count) { return std::string(TextBuffer().exactCount(count, 17).text()); }

std::ostream& operator<<(std::ostream& out, ExactUnits cell) {
    return out << TextBuffer().units(cell.units, cell.unitBits, static_cast<int>(out.precision())).text();
}

std::string resultFileName(const std::string& Path, const std::string& bareName) { return Path + bareName; }

std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber) {
    return Path + stem + std::to_string(configurationNumber) + ".txt";
}

}  // namespace tubeflow
