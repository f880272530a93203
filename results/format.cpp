/*
 * Turns counts, map cells, file names and quoted bytes into the text that result files and
 * messages hold. Number output goes through a temporary TextBuffer, to which the stream lends its
 * precision.
 */
#include "results/format.h"

#include <cstdio>

#include <string>

#include "results/text_buffer.h"

namespace tubeflow {

// Written as the map files write them (results/text_buffer.h), in the
// stream's precision where the general format is taken.
std::ostream& operator<<(std::ostream& out, ExactCount count) {
    return out << TextBuffer().exactCount(count.value, static_cast<int>(out.precision())).text();
}

// With 17 significant digits, a finite double that falls to the general format still reads back
// unchanged.
std::string countText(double count) { return std::string(TextBuffer().exactCount(count, 17).text()); }

std::ostream& operator<<(std::ostream& out, ExactUnits cell) {
    return out << TextBuffer().units(cell.units, cell.unitBits, static_cast<int>(out.precision())).text();
}

std::string resultFileName(const std::string& Path, const std::string& bareName) { return Path + bareName; }

std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber) {
    return Path + stem + std::to_string(configurationNumber) + ".txt";
}

std::string printable(std::string_view text) {
    std::string shown;
    // Unsigned, so that a byte from 0x80 up stays positive: 0xe9 becomes \xe9, where a negative
    // char would widen to eight hex digits.
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace tubeflow
