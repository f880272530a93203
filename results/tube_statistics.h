#pragma once
// Statistics_Tube.txt: the run counters and the coefficients with their
// standard errors.

#include <ostream>
#include <string>

#include "results/tallies.h"

namespace tubeflow {

// label, p = count/total, and only for count > 0: " ste " s " (" r "%)" with
// s = sqrt((p - p*p) * (1/total)) and r = (100/p) * s; then the line end.
void writeCoefficientLine(std::ostream& out, const std::string& label, double count, double total);

// Returns false when the file could not be written completely.
bool writeTubeStatistics(const std::string& Path, const RunTallies& tallies, double elapsedSeconds);

}  // namespace tubeflow
