#pragma once
// Simulation_Summary.txt: the header texts and the parameters a run uses.

#include <string>
#include <vector>

namespace tubeflow {

// Returns false when the file could not be written completely.
bool writeSimulationSummary(const std::string& Path, const std::string& Comment, const std::string& Version,
                            const std::vector<double>& Values, const std::vector<std::string>& Names,
                            int valuesUsed);

}  // namespace tubeflow
