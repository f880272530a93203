#pragma once
// Whether the tallies of a run fit this machine's memory, judged from the
// parameters before any memory is taken.

#include <string>

#include "engine/input/parameter_file.h"
#include "engine/input/make_run_configuration.h"

namespace tubeflow {

// Throws InputError (memoryRefusal) when the tallies the parameters ask for
// take more bytes than this machine has; `withCopies`: with the second
// moments of rotated copies (--copies), a second map of every placement.
void checkRunMemory(const RunConfiguration& configuration, const std::string& fileName, bool withCopies = false);

// "SimulationParameters/parameters.txt: not enough memory for 2 substrate maps
// of MapCells ... (x GB needed, this machine has y GB)".
std::string memoryRefusal(const RunConfiguration& configuration, const std::string& fileName = ParameterFileName,
                          bool withCopies = false);

}  // namespace tubeflow
