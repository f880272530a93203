#include "engine/input/parameter_names.h"

#include <algorithm>
#include <cctype>

#include "engine/input/parameter_table.h"
#include "physics/substrate_maps.h"

namespace tubeflow {

namespace {

// A name line as the table knows it: without surrounding blanks, in lower
// case, and for a placement parameter without its placement number
// ("Distance4" -> "distance").
std::string nameKey(const std::string& name) {
    std::size_t first = 0;
    std::size_t last = name.size();
    while (first < last && std::isspace(static_cast<unsigned char>(name[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(name[last - 1]))) --last;
    std::string key;
    for (std::size_t i = first; i < last; ++i) key += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    std::size_t stem = key.size();
    while (stem > 0 && std::isdigit(static_cast<unsigned char>(key[stem - 1]))) --stem;
    if (stem < key.size()) {
        for (const ParameterEntry& entry : ParameterTable) {
            if (entry.block == ParameterBlock::Placement && nameKey(entry.name) == key.substr(0, stem)) {
                return key.substr(0, stem);
            }
        }
    }
    return key;
}

// The table entry a name line stands for, or nullptr for a name the table
// does not know (names are not interpreted: those are left alone).
const ParameterEntry* entryNamed(const std::string& name) {
    const std::string key = nameKey(name);
    for (const ParameterEntry& entry : ParameterTable) {
        if (nameKey(entry.name) == key) return &entry;
    }
    return nullptr;
}

}  // namespace

NameFindings compareNames(const ParameterSet& parameters, int n) {
    NameFindings findings;
    const std::size_t used = std::min(valuesUsed(n), parameters.Names.size());
    findings.misplaced.assign(used, false);
    for (std::size_t v = 0; v < used; ++v) {
        const ParameterEntry* named = entryNamed(parameters.Names[v]);
        findings.misplaced[v] = named != nullptr && named != slotAt(v, n).entry;
    }
    // The run block starts at 2 + 3n': the first name of it found in the file
    // tells n'.
    for (std::size_t v = HeadParameterCount; v < parameters.Names.size(); ++v) {
        const ParameterEntry* named = entryNamed(parameters.Names[v]);
        if (named == nullptr || named->block != ParameterBlock::Run) continue;
        const std::size_t j = static_cast<std::size_t>(named - ParameterTable) - HeadParameterCount - PlacementParameterCount;
        if (v < HeadParameterCount + j || (v - HeadParameterCount - j) % PlacementParameterCount != 0) break;
        const std::size_t suggested = (v - HeadParameterCount - j) / PlacementParameterCount;
        if (suggested != static_cast<std::size_t>(n) && suggested <= static_cast<std::size_t>(MaxConfigurations)) {
            findings.countHint = "ConfigurationCount is " + std::to_string(n) + " but the names suggest " +
                                 std::to_string(suggested) + " placement block" + (suggested == 1 ? "" : "s");
            findings.shiftedFrom = HeadParameterCount + PlacementParameterCount * std::min<std::size_t>(suggested, n);
        }
        break;
    }
    return findings;
}

// "the name line reads 'MapSize'; ConfigurationCount is 1 but ...": what the
// names say about value `position`, for a refusal; empty when nothing.
std::string nameHint(const ParameterSet& parameters, const NameFindings& findings, std::size_t position) {
    if (!findings.explains(position)) return {};
    std::string hint;
    if (position < parameters.Names.size()) hint = "its name line reads '" + parameters.Names[position] + "'";
    if (!findings.countHint.empty()) hint += (hint.empty() ? "" : ": ") + findings.countHint;
    return hint;
}

}  // namespace tubeflow
