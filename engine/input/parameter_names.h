#pragma once
// What the name lines of the parameter file say. Values are taken by
// position; the names only explain a refusal or give a warning where they
// show that the values are not where the table expects them.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/input/parameter_file.h"

namespace tubeflow {

// The name lines compared with the table: the positions whose name line is
// the name of another position, and, where the first parameter after the
// placements is found at another position, the count of placement blocks
// that the names suggest.
struct NameFindings {
    std::vector<bool> misplaced;                       // per value position
    std::size_t shiftedFrom = std::string::npos;       // from this position on the layout is off
    std::string countHint;                             // "ConfigurationCount is 1 but the names suggest 2 ..."

    bool explains(std::size_t position) const {
        return position >= shiftedFrom || (position < misplaced.size() && misplaced[position]);
    }
};

NameFindings compareNames(const ParameterSet& parameters, int n);

// "the name line reads 'MapSize'; ConfigurationCount is 1 but ...": what the
// names say about value `position`, for a refusal; empty when nothing.
std::string nameHint(const ParameterSet& parameters, const NameFindings& findings, std::size_t position);

}  // namespace tubeflow
