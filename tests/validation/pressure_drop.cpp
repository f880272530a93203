// The parallel mode's gas under a linear pressure drop, n(z) = n0 (1 - d z /
// L), sampled exactly (the collision point is the root of the optical depth,
// a quadratic along a straight flight), against properties that any gas
// whose density is a function of the position must have. Straight tube of
// length L = 5, no uptake, no hole: every molecule leaves through one end.
//
// The mirrored gas: injected from the exit, a molecule meets at distance z'
// from its end the density n0 (1 - d + d z' / L) = n0 (1 - d) (1 + d z' /
// ((1 - d) L)): a MeanFreePath of lambda0 / (1 - d) at its end and a
// PressureDropPercent of -100 d / (1 - d).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

constexpr double TubeLength = 5;

std::string number(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// A gas of mean free path `lambda` at the inlet with a drop of `dropPercent`
// (0 with `gradient` false: the uniform gas), run in the parallel mode until
// `target` molecules are transmitted.
std::map<std::string, double> runGas(double lambda, double dropPercent, bool gradient, int target, int seed = 1) {
    ParameterFile file = ParameterFile::sample(target, 0);
    file.set("TubeLength", number(TubeLength))
        .set("MolecularFlowOnly", "0")
        .set("MeanFreePath", number(lambda))
        .set("PressureGradientEnabled", gradient ? "1" : "0")
        .set("PressureDropPercent", number(dropPercent))
        .set("Seed0", std::to_string(seed))
        .set("Seed1", std::to_string(17 * seed + 5));
    TempDir dir;
    file.writeInto(dir.path());
    const RunResult result = runTubeflowIn(dir.path(), "--threads 2");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::map<std::string, double> counts = tubeCounts(dir.file("out"));
    EXPECT_LT(counts["MolNum"], 1e6) << "counts of a million or more are written rounded";
    return counts;
}

struct Transmission {
    double W = 0;
    double sigma = 0;  // binomial standard error
};

Transmission transmissionOf(const std::map<std::string, double>& counts) {
    const double n = counts.at("MolNum");
    const double W = counts.at("TR") / n;
    return {W, std::sqrt(W * (1 - W) / n)};
}

double zScore(const Transmission& a, const Transmission& b) {
    return (a.W - b.W) / std::sqrt(a.sigma * a.sigma + b.sigma * b.sigma);
}

// ---------------------------------------------------------------------------
// Reciprocity: in a gas that is a property of the position, a tube transmits
// the same fraction from either end (the transport of a test molecule with
// isotropic scattering and diffuse walls is reciprocal). Bounds: a denser
// gas transmits less, so the tube lies between the uniform gases of its
// highest density (lambda0 everywhere) and its lowest (lambda0 / (1 - d)).
// Tolerances: 3 standard errors of the difference of two binomial fractions.

TEST(PressureDrop, TransmitsTheSameFromEitherEndAndLiesBetweenTheUniformGases) {
    constexpr double lambda0 = 1;
    constexpr int Target = 20000;
    const Transmission densest = transmissionOf(runGas(lambda0, 0, false, Target));
    for (double d : {0.5, 0.9}) {
        SCOPED_TRACE("drop " + number(100 * d) + " %");
        const Transmission forward = transmissionOf(runGas(lambda0, 100 * d, true, Target));
        const Transmission backward = transmissionOf(runGas(lambda0 / (1 - d), -100 * d / (1 - d), true, Target));
        const Transmission thinnest = transmissionOf(runGas(lambda0 / (1 - d), 0, false, Target));
        std::cout << "drop " << 100 * d << " %: from the inlet " << forward.W << " +- " << forward.sigma
                  << ", from the exit " << backward.W << " +- " << backward.sigma << " (z " << zScore(forward, backward)
                  << "); uniform gases " << densest.W << " and " << thinnest.W << "\n";
        EXPECT_LT(std::fabs(zScore(forward, backward)), 3.0);
        EXPECT_GT(zScore(forward, densest), -3.0);
        EXPECT_LT(zScore(forward, thinnest), 3.0);
        EXPECT_GT(zScore(backward, densest), -3.0);
        EXPECT_LT(zScore(backward, thinnest), 3.0);
    }
}

// A drop of 0 is the uniform gas: on the same molecule streams the same
// flights, up to the rounding of where a free path runs out.
TEST(PressureDrop, OfZeroIsTheUniformGas) {
    const std::map<std::string, double> uniform = runGas(2, 0, false, 5000);
    const std::map<std::string, double> gradient = runGas(2, 0, true, 5000);
    for (const char* key : {"MolNum", "TC", "MC", "TR_LMC"}) {
        EXPECT_NEAR(gradient.at(key), uniform.at(key), 1e-4 * uniform.at(key)) << key;
    }
}

// ---------------------------------------------------------------------------
// Gas collisions per entering molecule. Inject from both ends at the same
// rate (from the inlet into the gas, from the exit into the mirrored gas,
// which is the same gas seen from the other end): the sum is the tube
// between two reservoirs of equal density, in which the test molecules are
// in equilibrium: uniform in the tube and isotropic, whatever the gas does,
// since isotropic scattering and diffuse walls keep a uniform isotropic
// population as it is. Through each end enter n v pi / 4 per unit time and
// the tube holds n pi L molecules flying at v, so each entering molecule
// flies 2L in the tube on average, spread evenly over z (as the uniform-gas
// identity 2L / lambda collisions per molecule shows). The collision rate
// per unit path is n(z) / (n0 lambda0) = (1 - d z / L) / lambda0, so the
// collisions per entering molecule, averaged over both ends, are
//   (1 / L) integral_0^L 2L (1 - d z / L) / lambda0 dz = (2L / lambda0) (1 - d / 2).
// MC counts a transmitted molecule's last collision twice: the collisions
// are MC - TR_LMC. The standard error comes from the scatter of the averages
// over 8 independent seeds (which gives it to about 25 %), the tolerance is 4
// of them.

TEST(PressureDrop, GasCollisionsPerEnteringMoleculeAveragedOverBothEnds) {
    constexpr double lambda0 = 2;
    constexpr int Seeds = 8;
    for (double d : {0.5, 0.9}) {
        SCOPED_TRACE("drop " + number(100 * d) + " %");
        std::vector<double> averages;
        for (int seed = 1; seed <= Seeds; ++seed) {
            double sum = 0;
            for (const bool fromExit : {false, true}) {
                const std::map<std::string, double> counts =
                    fromExit ? runGas(lambda0 / (1 - d), -100 * d / (1 - d), true, 1200, seed)
                             : runGas(lambda0, 100 * d, true, 1200, seed);
                sum += (counts.at("MC") - counts.at("TR_LMC")) / counts.at("MolNum");
            }
            averages.push_back(sum / 2);
        }
        double mean = 0;
        for (double a : averages) mean += a / Seeds;
        double variance = 0;
        for (double a : averages) variance += (a - mean) * (a - mean) / (Seeds - 1);
        const double sigma = std::sqrt(variance / Seeds);
        const double expected = 2 * TubeLength / lambda0 * (1 - d / 2);
        std::cout << "drop " << 100 * d << " %: collisions per entering molecule " << mean << " +- " << sigma
                  << ", expected " << expected << " (z " << (mean - expected) / sigma << ")\n";
        EXPECT_LT(std::fabs(mean - expected), 4 * sigma);
    }
}

// ---------------------------------------------------------------------------
// The reference mode's pressure drop corrects each free path by the direction
// of flight, and says so once, with what that makes of a tube of 5 radii
// (MeanFreePath 1 at the inlet, a drop of 50 %) from either end: the
// figures of its warning are those the reference mode gives. From the exit
// the tube is the mirrored gas. Many short runs of their own seeds (each far
// inside the period of the reference streams), pooled: the tolerance is 3.5
// binomial standard errors of the pooled fraction and half a unit of the
// warning's third digit.

TEST(PressureDrop, TheReferenceModesWarningGivesTheTransmissionItMeasuresFromEitherEnd) {
    struct End {
        const char* name;
        double lambda;
        double dropPercent;
        int target;  // transmitted molecules per seed
        int seeds;
    };
    const End ends[] = {{"inlet", 1, 50, 6000, 96}, {"exit", 2, -100, 2500, 24}};
    for (const End& end : ends) {
        // The seeds' runs on four threads, each its own process.
        std::vector<std::map<std::string, double>> counts(static_cast<std::size_t>(end.seeds));
        std::vector<std::string> warnings(counts.size());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int seed = t; seed < end.seeds; seed += 4) {
                    ParameterFile file = ParameterFile::sample(end.target, 0);
                    file.set("TubeLength", number(TubeLength))
                        .set("MolecularFlowOnly", "0")
                        .set("MeanFreePath", number(end.lambda))
                        .set("PressureGradientEnabled", "1")
                        .set("PressureDropPercent", number(end.dropPercent))
                        .set("ProfilePlaneCount", "2");
                    for (int k = 0; k < 4; ++k) {
                        file.set("Seed" + std::to_string(k),
                                 std::to_string(1000003 * (seed + 1) + 7919 * k + (end.lambda > 1 ? 17 : 0)));
                    }
                    TempDir dir;
                    file.writeInto(dir.path());
                    const RunResult result = runTubeflowIn(dir.path());
                    warnings[static_cast<std::size_t>(seed)] = result.err;
                    if (result.exitStatus == 0) counts[static_cast<std::size_t>(seed)] = tubeCounts(dir.file("out"));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        double TR = 0;
        double MolNum = 0;
        for (std::size_t seed = 0; seed < counts.size(); ++seed) {
            ASSERT_EQ(counts[seed].count("TR"), 1u) << warnings[seed];
            TR += counts[seed].at("TR");
            MolNum += counts[seed].at("MolNum");
        }
        const std::string& warning = warnings[0];
        // "... a drop of 50 %: 0.227 from the inlet against 0.074 from the exit)".
        const std::size_t figures = warning.find("50 %: ");
        ASSERT_NE(figures, std::string::npos) << warning;
        char* after = nullptr;
        const double fromInlet = std::strtod(warning.c_str() + figures + 6, &after);
        const std::size_t against = warning.find(" against ", figures);
        ASSERT_NE(against, std::string::npos) << warning;
        const double fromExit = std::strtod(warning.c_str() + against + 9, nullptr);
        const double told = end.lambda > 1 ? fromExit : fromInlet;
        const double W = TR / MolNum;
        const double sigma = std::sqrt(W * (1 - W) / MolNum);
        std::cout << "from the " << end.name << ": " << W << " +- " << sigma << " over " << MolNum
                  << " molecules; the warning says " << told << "\n";
        EXPECT_LT(std::fabs(W - told), 3.5 * sigma + 0.0005) << "from the " << end.name;
    }
}

}  // namespace
}  // namespace tubeflow::testing
