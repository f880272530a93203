#pragma once
// A run into an output directory that holds an earlier run continues it:
// the checks that it is the same simulation, and the earlier run's counts
// read back into this run's tallies.

#include <array>
#include <cstdint>
#include <string>

#include "engine/input/parameters.h"
#include "results/summary.h"
#include "results/tallies.h"

namespace tubeflow {

// Refuses, before anything is written, a continuation whose parameters are
// not those of the earlier run. Throws InputError.
void checkSameSimulation(const ParameterSet& parameters, const RunConfiguration& c);

// Fills the tallies from the earlier run's files in Path, checked field by
// field, and checks that they belong to one run. Throws InputError. True
// when some counts were written rounded to six digits by an older version.
bool readBackEarlierRun(const std::string& Path, const RunConfiguration& c, RunTallies& t);

// With rotated copies: "" when each second moment of Squares_ConfigN.txt
// (LIS2, LOS2, DB2, W2, R2 and each cell's) lies between X^2 / N and its
// count X, N the molecules whose weights make the sums (TR, or MolNum when
// copies walk), as a weight in [0, 1] per molecule allows; otherwise the
// refusal naming the file, line and field.
std::string copySquaresRefusal(const std::string& Path, const RunConfiguration& c, const RunTallies& t);

// With copies that walk: "" when each second moment of the tube's ends in
// Squares_Tube.txt lies between Y^2 / MolNum and its count Y (a molecule's
// weight y there lies in [0, 1]), and each product read back lies between the
// second moment of its own quantity and that quantity's count (x^2 <= x y <=
// x for a molecule's weight x there and y in TR, both at most 1); otherwise
// the refusal naming the file, line and field.
std::string transmissionProductsRefusal(const std::string& Path, const RunConfiguration& c, const RunTallies& t);

// Refuses, before the loop, a continuation that could carry a sum of the set
// past what the files hold exactly: a whole count past 2^53; with copies,
// counted in steps of 2^-substrateUnitBits on the substrate and of
// 2^-tubeUnitBits in the tube (those of the run's `weighting`), a sum of copy weights past 2^(53 - bits) and
// a sum of their squares past 2^(53 - 2 bits) (2^43 and 2^33 molecules for
// copies of 2^-10). Each sum is projected at twice its rate per transmitted
// molecule so far over the `added` transmitted molecules this run adds (its
// TargetTransmitted, or what --total lacks). Throws InputError naming the
// file, the sum and the figure.
void checkCountHeadroom(const std::string& Path, const RunTallies& t, double added, const Weighting& weighting,
                        int ConfigurationCount);

// How the seeds of this run compare with those of the earlier run, as its
// Simulation_Summary.txt records them (read before it is rewritten).
SeedMatch compareWithEarlierSeeds(const ParameterSet& parameters, const RunConfiguration& c);

// The seeds of the earlier run as its Simulation_Summary.txt records them;
// false when it does not record every one exactly.
bool earlierRunSeeds(const ParameterSet& parameters, const RunConfiguration& c, std::array<std::int32_t, 4>& seeds);

}  // namespace tubeflow
