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

namespace tubeflow {

// One parameter of a run as the summary comparison sees it: its position in
// Values, its name for messages, and whether the run takes it as an integer.
struct SummaryParameter {
    std::size_t position = 0;
    std::string name;
    bool integer = false;
};

// Compares `parameters` of this run (Values at their positions; with
// ConfigurationCount n placements) with those that the earlier run recorded
// in Path + "Simulation_Summary.txt", at the precision that file records
// them. `earlierPosition` maps a parameter to its position in the earlier
// run's values given the earlier run's ConfigurationCount (placements keep
// their place in the earlier file, the parameters behind them move with it),
// or returns false when the earlier run has no such parameter. Returns "" when
// every parameter agrees; otherwise one line per differing parameter and a
// last line that says what to do. A summary that is missing or does not read
// is refused likewise.
std::string earlierRunDifferences(const std::string& Path, const std::vector<double>& Values,
                                  const std::vector<SummaryParameter>& parameters,
                                  bool (*earlierPosition)(std::size_t position, int ConfigurationCount,
                                                          int earlierConfigurationCount, std::size_t& earlier));

// The text a summary value line holds for a value.
std::string summaryValueText(double value, bool integer);

}  // namespace tubeflow
