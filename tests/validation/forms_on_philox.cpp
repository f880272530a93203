// The cheaper forms of the parallel mode walk as the reference forms do: both
// run on the same Philox streams (disjoint molecule indices, so the two
// samples are independent), and the distributions of the exit point, the exit
// direction and the wall collisions per molecule agree.
//
// Each distribution is compared by the two-sample chi-square of its bins,
// which must stay below its degrees of freedom k plus 4 of its standard
// deviations sqrt(2k); each mean and each fraction of the molecules' ends
// must agree within 4 standard errors of the difference. Seeds are fixed.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/input/parameters.h"
#include "engine/loop/simulation.h"
#include "physics/forms.h"
#include "math/molecule_streams.h"
#include "results/tallies.h"
#include "tests/test_support.h"

namespace tubeflow {
namespace {

constexpr int CollisionBins = 24;  // 0 .. 22 wall collisions, and 23 or more
constexpr int AngleBins = 12;
constexpr int RadiusBins = 10;
constexpr int CosineBins = 20;  // over [-1, 1]: a tilted face lets some leave downward

// The distributions of one sample of molecules.
struct Sample {
    double molecules = 0;
    double transmitted = 0;
    double backscattered = 0;
    double collisions = 0;         // sum over every molecule
    double collisionSquares = 0;   // sum of squares
    std::vector<double> collisionCounts = std::vector<double>(CollisionBins);
    std::vector<double> exitRadius = std::vector<double>(RadiusBins);        // x^2 + y^2, equal-area rings
    std::vector<double> exitAzimuth = std::vector<double>(AngleBins);        // of the exit point
    std::vector<double> exitCosine = std::vector<double>(CosineBins);        // direction's z component
    std::vector<double> exitDirectionAzimuth = std::vector<double>(AngleBins);
};

int binOf(double value, double low, double high, int bins) {
    const int b = static_cast<int>((value - low) / (high - low) * bins);
    return b < 0 ? 0 : (b >= bins ? bins - 1 : b);
}

// Runs `count` molecules from index `first` with the given forms.
template <class Forms>
Sample walk(const RunConfiguration& c, std::uint64_t first, std::uint64_t count) {
    const RunGeometry geometry = makeRunGeometry(c);
    RunTallies tallies = makeTallies<RunTallies>(c);
    CrossingTally crossings = makeCrossingTally(geometry.planes);
    MoleculePath path = makeMoleculePath(geometry);
    MoleculeStreams streams(makePhiloxKey(c.Seeds));
    MoleculeState m;
    Sample s;
    for (std::uint64_t i = first; i < first + count; ++i) {
        streams.startMolecule(i);
        const double wallCollisionsBefore = tallies.TC;
        const double transmittedBefore = tallies.TR;
        followMolecule<Forms>(streams, c, geometry, tallies, crossings, path, m, nullptr);
        // A transmitted molecule whose last event was a wall collision counts it twice in TC.
        double n = tallies.TC - wallCollisionsBefore;
        if (tallies.TR > transmittedBefore && m.lastEvent == LTC) n -= 1;
        s.molecules += 1;
        s.collisions += n;
        s.collisionSquares += n * n;
        s.collisionCounts[n < CollisionBins - 1 ? static_cast<int>(n) : CollisionBins - 1] += 1;
        if (tallies.TR == transmittedBefore) continue;
        s.transmitted += 1;
        const Vector3& p = m.position;
        const Vector3& d = m.direction;
        s.exitRadius[binOf(p.x * p.x + p.y * p.y, 0, 1, RadiusBins)] += 1;
        s.exitAzimuth[binOf(std::atan2(p.y, p.x), -Pi, Pi, AngleBins)] += 1;
        s.exitCosine[binOf(d.z, -1, 1, CosineBins)] += 1;
        s.exitDirectionAzimuth[binOf(std::atan2(d.y, d.x), -Pi, Pi, AngleBins)] += 1;
    }
    s.backscattered = tallies.BS;
    return s;
}

// The two-sample chi-square of bin counts a and b over the bins that either
// sample reaches, against k + 4 sqrt(2 k) for its k degrees of freedom.
::testing::AssertionResult sameDistribution(const std::vector<double>& a, const std::vector<double>& b) {
    double A = 0, B = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        A += a[i];
        B += b[i];
    }
    double chiSquare = 0;
    int filled = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] + b[i] == 0) continue;
        const double difference = a[i] * std::sqrt(B / A) - b[i] * std::sqrt(A / B);
        chiSquare += difference * difference / (a[i] + b[i]);
        ++filled;
    }
    const int k = filled - 1;
    const double bound = k + 4 * std::sqrt(2.0 * k);
    if (k > 0 && chiSquare <= bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "chi-square " << chiSquare << " over " << k
                                         << " degrees of freedom, bound " << bound;
}

// Two fractions of independent samples of sizes n and m agree within 4
// standard errors of their difference.
::testing::AssertionResult sameFraction(double x, double n, double y, double m) {
    const double p = (x + y) / (n + m);
    const double standardError = std::sqrt(p * (1 - p) * (1 / n + 1 / m));
    const double z = (x / n - y / m) / standardError;
    if (std::fabs(z) <= 4) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << x / n << " against " << y / m << ", z = " << z;
}

::testing::AssertionResult sameMeanCollisions(const Sample& a, const Sample& b) {
    const auto meanAndVariance = [](const Sample& s) {
        const double mean = s.collisions / s.molecules;
        return std::pair{mean, (s.collisionSquares / s.molecules - mean * mean) / s.molecules};
    };
    const auto [ma, va] = meanAndVariance(a);
    const auto [mb, vb] = meanAndVariance(b);
    const double z = (ma - mb) / std::sqrt(va + vb);
    if (std::fabs(z) <= 4) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ma << " against " << mb << " wall collisions per molecule, z = " << z;
}

RunConfiguration configurationWith(const std::vector<std::pair<std::string, std::string>>& settings) {
    testing::ParameterFile file = testing::ParameterFile::sample(1, 0);
    for (const auto& [name, value] : settings) file.set(name, value);
    testing::TempDir dir;
    const std::string fileName = dir.file("parameters.txt");
    testing::writeFile(fileName, file.text());
    return makeRunConfiguration(readParameterFile(fileName));
}

struct FormsCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
};

TEST(CheaperForms, WalkAsTheReferenceFormsOnPhiloxStreams) {
    const FormsCase cases[] = {
        // The chord from a wall point, the cosine-law angles, the skipped
        // free path and uptake draws.
        {"molecular flow", {{"TubeLength", "4"}, {"UptakeProbability", "0"}}},
        // Isotropic scattering, the free path in gas, the uptake test, a
        // tilted face.
        {"gas, uptake, tilted exit",
         {{"TubeLength", "4"},
          {"MolecularFlowOnly", "0"},
          {"MeanFreePath", "2"},
          {"UptakeProbability", "0.05"},
          {"ExitAngle", "30"}}},
    };
    constexpr std::uint64_t N = 200000;
    for (const FormsCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        const RunConfiguration c = configurationWith(fc.settings);
        const Sample reference = walk<ReferenceForms>(c, 0, N);
        const Sample cheaper = walk<CheaperForms>(c, N, N);
        EXPECT_TRUE(sameFraction(reference.transmitted, N, cheaper.transmitted, N)) << "transmitted";
        EXPECT_TRUE(sameFraction(reference.backscattered, N, cheaper.backscattered, N)) << "backscattered";
        EXPECT_TRUE(sameMeanCollisions(reference, cheaper));
        EXPECT_TRUE(sameDistribution(reference.collisionCounts, cheaper.collisionCounts)) << "wall collisions";
        EXPECT_TRUE(sameDistribution(reference.exitRadius, cheaper.exitRadius)) << "exit radius";
        EXPECT_TRUE(sameDistribution(reference.exitAzimuth, cheaper.exitAzimuth)) << "exit azimuth";
        EXPECT_TRUE(sameDistribution(reference.exitCosine, cheaper.exitCosine)) << "exit direction cosine";
        EXPECT_TRUE(sameDistribution(reference.exitDirectionAzimuth, cheaper.exitDirectionAzimuth))
            << "exit direction azimuth";
    }
}

}  // namespace
}  // namespace tubeflow
