#pragma once
// Statistics_Tube.txt: the run counters and the coefficients with their
// standard errors.

#include <ostream>
#include <cmath>
#include <string>

#include "results/tallies.h"

namespace tubeflow {

// label, p = count/total, and only for count > 0: " ste " s " (" r "%)" with
// s = sqrt((p - p*p) * (1/total)) and r = (100/p) * s; then the line end.
// With rotated copies `squares` is the sum over molecules of the square of
// each molecule's weight in the count, and s = sqrt((q - p*p) * (1/total))
// with q = squares/total; without (NaN, the default) q = p.
void writeCoefficientLine(std::ostream& out, const std::string& label, double count, double total,
                          double squares = NAN);

// Returns false when the file could not be written completely. The counts
// are written with six significant digits (1.23457e+06), or with
// `exactCounts` in full (1234567): the same text below a million.
bool writeTubeStatistics(const std::string& Path, const RunTallies& tallies, double elapsedSeconds,
                         bool exactCounts = false);

}  // namespace tubeflow
