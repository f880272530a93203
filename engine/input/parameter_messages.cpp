/*
 * Builds the pieces of text from which messages about parameters are put together. parameterAt
 * adds the file line to what describeParameter finds through slotAt, while valueText and warningAt
 * format a number and a whole warning line. They return strings and print nothing.
 */
#include "engine/input/parameter_messages.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/input/parameter_file.h"
#include "engine/input/parameter_table.h"
#include "results/format.h"

namespace tubeflow {

// A whole number in full, otherwise the shortest %g text that reads back as
// the same double, so that a message shows 2147483648 and 1.0000001, not
// 2.14748e+09 and 1.
std::string valueText(double value) {
    char text[40];
    // Infinity and NaN fail the first comparison and go on to the loop.
    if (std::fabs(value) < 1e17 && std::trunc(value) == value) {
        std::snprintf(text, sizeof text, "%.0f", unsignedZero(value));
        return text;
    }
    // 17 significant digits identify any double, so the loop ends with an exact text at the latest
    // there; 1.0000001 stops at 8.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, unsignedZero(value));
        // NaN equals nothing, itself included, so it needs its own way out.
        if (std::isnan(value) || std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// The formula shown mirrors the table layout. With n = 2, position 6 is the second parameter of
// placement k = 1, shown as "value 3 + 3k = 6 with k = 1". The 3 before k and n is fixed text, so
// it must change along with PlacementParameterCount.
std::string describeParameter(std::size_t position, int n) {
    const ParameterSlot slot = slotAt(position, n);
    if (slot.entry == nullptr) return "an unused parameter (value " + std::to_string(position) + ")";
    const std::string index = std::to_string(indexInBlock(slot.parameter));
    switch (slot.entry->block) {
    case ParameterBlock::Head: return std::string(slot.entry->name) + " (value " + index + ")";
    case ParameterBlock::Placement:
        return std::string(slot.entry->name) + " of configuration " + std::to_string(slot.placement + 1) +
               " (value " + std::to_string(HeadParameterCount + indexInBlock(slot.parameter)) + " + 3k = " +
               std::to_string(position) + " with k = " + std::to_string(slot.placement) + ")";
    case ParameterBlock::Run:
        return std::string(slot.entry->name) + " (value " +
               std::to_string(HeadParameterCount + indexInBlock(slot.parameter)) + " + 3n = " +
               std::to_string(position) + ")";
    }
    return {};
}

std::string parameterAt(std::size_t position, int n) {
    return "line " + std::to_string(valueLine(position)) + ": " + describeParameter(position, n);
}

std::string warningAt(const std::string& fileName, long line, const std::string& text) {
    return "Warning: " + fileName + " line " + std::to_string(line) + ": " + text;
}

}  // namespace tubeflow
