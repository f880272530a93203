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
// With copies that walk the total is a sum of weights too (TR over the
// transmitted molecules): `totalSquares` is then the sum over molecules of
// the square of each one's weight in it, `products` that of the product of
// its weights in the count and in the total, and s comes from ratioVariance.
void writeCoefficientLine(std::ostream& out, const std::string& label, double count, double total,
                          double squares = NAN, double totalSquares = NAN, double products = NAN);

// The variance of p = X / T, X and T sums over molecules of weights x and y:
// the sum of (x - p y)^2 over T^2, that is (q - 2 p r + p^2 t) / T with q, r
// and t the sums of x^2, x y and y^2 over T. Without weights in T (y 0 or 1,
// x counted only where y is 1) r = p and t = 1: (q - p^2) / T.
inline double ratioVariance(double p, double q, double r, double t, double T) {
    return (q - 2 * p * r + p * p * t) * (1 / T);
}

// Returns false when the file could not be written completely. The counts
// are written with six significant digits (1.23457e+06), or with
// `exactCounts` in full (1234567): the same text below a million.
bool writeTubeStatistics(const std::string& Path, const RunTallies& tallies, double elapsedSeconds,
                         bool exactCounts = false);

}  // namespace tubeflow
