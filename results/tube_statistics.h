#pragma once
// Statistics_Tube.txt: the run counters and the coefficients with their
// standard errors.

#include <ostream>
#include <cmath>
#include <string>

#include "results/tallies.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// The variance of p = X / T, X and T sums over molecules of weights x and y:
// the sum of (x - p y)^2 over T^2, that is (q - 2 p r + p^2 t) / T with q, r
// and t the sums of x^2, x y and y^2 over T. Without weights in T (y 0 or 1,
// x counted only where y is 1) r = p and t = 1: (q - p^2) / T.
inline double ratioVariance(double p, double q, double r, double t, double T) {
    return (q - 2 * p * r + p * p * t) * (1 / T);
}

// One coefficient p = count / total and what its standard error needs. With
// rotated copies `squares` is the sum over molecules of the square of each
// molecule's weight in the count; without (NaN) a molecule weighs 0 or 1 and
// the error is binomial. With copies that walk the total is a sum of weights
// too (TR over the transmitted molecules): `totalSquares` is then the sum
// over molecules of the square of each one's weight in it, `products` that of
// the product of its weights in the count and in the total, and the error
// that of a ratio (ratioVariance).
struct Coefficient {
    double count = 0.0;
    double total = 0.0;
    double squares = NAN;
    double totalSquares = NAN;
    double products = NAN;
};

// The standard error of p = count / total, the one formula of every
// coefficient's error: the files, the end-of-run lines and --check give it.
// s = sqrt((q - p*p) * (1/total)) with q = squares/total (q = p for whole
// molecules), or from ratioVariance where the total's weights vary.
double standardError(const Coefficient& c);

// The coefficients of the tube and of the substrate of one placement, each
// with what its error needs from the tallies, as the files write them: the
// four ends over MolNum (their second moments where copies walk), the
// last-event classes over TR, and LIS, LOS and DB over TR (their second
// moments with copies, and the products with TR where copies walk).
enum class TubeEnd { Transmission, Hole, Backscatter, Uptake, LMC, LTC, DFT };
enum class SubstrateShare { LIS, LOS, DB };
Coefficient tubeCoefficient(const RunTallies& t, TubeEnd end);
Coefficient substrateCoefficient(const RunTallies& t, int placement, SubstrateShare share);

// label, p = count/total, and only for count > 0: " ste " s " (" r "%)" with
// s = standardError(c) and r = (100/p) * s; then the line end.
void writeCoefficientLine(std::ostream& out, const std::string& label, const Coefficient& c);

// Returns false when the file could not be written completely. The counts
// are written with six significant digits (1.23457e+06), or with
// `exactCounts` in full (1234567): the same text below a million.
bool writeTubeStatistics(const std::string& Path, const RunTallies& tallies, double elapsedSeconds,
                         bool exactCounts = false, ResultSet* set = nullptr);

}  // namespace tubeflow
