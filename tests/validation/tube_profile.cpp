// The parallel mode's profile along the tube (PressureDistribution.txt,
// per section between sampling planes) in molecular flow through a straight
// tube of length L = 5 with sections of 0.5, against
//  - the wall collision density from Clausing's integral equation, solved
//    here, and
//  - the identities of the tube between two equal reservoirs: the track
//    length in a section is twice its wall collisions, and both are uniform.
// Standard errors from the scatter over 16 independent seeds (the counts of
// one molecule in a section are correlated, so the counts are not Poisson);
// the tolerance is that of 4 standard deviations with errors estimated from
// 16 samples (EstimatedErrors).

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

constexpr double TubeLength = 5;
constexpr int Sections = 10;  // ProfilePlaneCount 11
constexpr double SectionLength = TubeLength / Sections;
constexpr int Seeds = 16;
// The errors below are estimated from the scatter over the seeds, so a bound
// of 4 standard deviations is Student's t with Seeds - 1 = 15 degrees of
// freedom at the same two-sided probability, 6.3e-5: 5.48 estimated errors.
constexpr double EstimatedErrors = 5.5;

// ---------------------------------------------------------------------------
// Clausing's integral equation for the wall collision density nu(z), the wall
// collisions per unit length per molecule entering through the inlet, in a
// tube of radius 1 with diffuse walls:
//   nu(z) = f(z) + integral_0^L k(z - z') nu(z') dz',
// f(z) = -G'(z) = (z^2 + 2) / sqrt(z^2 + 4) - z, the density of first wall
// hits of a molecule from the inlet disc (G the view factor of two coaxial
// unit discs at distance z), and k(x) = -E'(|x|) = 1/2 - |x| (x^2 + 6) /
// (2 (x^2 + 4)^(3/2)), the density of the next wall hit at axial offset x,
// with E(x) = (x^2 + 2) / (2 sqrt(x^2 + 4)) - x / 2 the share of a wall
// ring's emission that crosses a cross-section at distance x. (P. Clausing,
// Ann. Physik 12, 961 (1932); the forms as in tests/validation/
// clausing_integral.py.) Solved by Nystroem's method on Gauss-Legendre panels
// that tile the sections, with the kink of k at 0 taken out by subtracting
// nu(z) under the integral, whose integral of k over [0, L] is closed.

double E(double x) { return (x * x + 2) / (2 * std::sqrt(x * x + 4)) - x / 2; }
double k(double x) {
    const double a = std::fabs(x);
    return 0.5 - a * (a * a + 6) / (2 * std::pow(a * a + 4, 1.5));
}
double firstHits(double z) { return (z * z + 2) / std::sqrt(z * z + 4) - z; }
double discs(double z) {
    const double X = 2 + z * z;
    return (X - std::sqrt(X * X - 4)) / 2;
}

// Gauss-Legendre nodes and weights on [-1, 1] by Newton's method.
void gaussLegendre(int n, std::vector<double>& x, std::vector<double>& w) {
    x.assign(n, 0);
    w.assign(n, 0);
    for (int i = 0; i < n; ++i) {
        double t = std::cos(3.141592653589793 * (i + 0.75) / (n + 0.5));
        for (int iteration = 0; iteration < 100; ++iteration) {
            double p0 = 1, p1 = t;
            for (int j = 2; j <= n; ++j) {
                const double p2 = ((2 * j - 1) * t * p1 - (j - 1) * p0) / j;
                p0 = p1;
                p1 = p2;
            }
            const double derivative = n * (t * p1 - p0) / (t * t - 1);
            const double step = p1 / derivative;
            t -= step;
            if (std::fabs(step) < 1e-15) {
                x[i] = t;
                w[i] = 2 / ((1 - t * t) * derivative * derivative);
                break;
            }
        }
    }
}

// Solves A y = b by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> A, std::vector<double> b) {
    const std::size_t n = b.size();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r) {
            if (std::fabs(A[r][c]) > std::fabs(A[pivot][c])) pivot = r;
        }
        std::swap(A[c], A[pivot]);
        std::swap(b[c], b[pivot]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double factor = A[r][c] / A[c][c];
            for (std::size_t j = c; j < n; ++j) A[r][j] -= factor * A[c][j];
            b[r] -= factor * b[c];
        }
    }
    std::vector<double> y(n);
    for (std::size_t r = n; r-- > 0;) {
        double sum = b[r];
        for (std::size_t j = r + 1; j < n; ++j) sum -= A[r][j] * y[j];
        y[r] = sum / A[r][r];
    }
    return y;
}

struct ClausingSolution {
    std::vector<double> wallCollisions;  // per section, per entering molecule
    double transmission = 0;
};

ClausingSolution solveClausing() {
    constexpr int PanelsPerSection = 4;
    constexpr int Order = 8;
    std::vector<double> g, gw;
    gaussLegendre(Order, g, gw);
    std::vector<double> z, w;
    std::vector<int> section;
    for (int s = 0; s < Sections; ++s) {
        for (int p = 0; p < PanelsPerSection; ++p) {
            const double half = SectionLength / PanelsPerSection / 2;
            const double mid = s * SectionLength + (2 * p + 1) * half;
            for (int i = 0; i < Order; ++i) {
                z.push_back(mid + half * g[i]);
                w.push_back(half * gw[i]);
                section.push_back(s);
            }
        }
    }
    const std::size_t n = z.size();
    std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i) {
        double rowSum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const double kij = k(z[i] - z[j]) * w[j];
            A[i][j] = -kij;
            rowSum += kij;
        }
        // nu_i (1 - integral of k) + sum_j w_j k_ij (nu_i - nu_j) = f_i
        const double kIntegral = (0.5 - E(z[i])) + (0.5 - E(TubeLength - z[i]));
        A[i][i] += 1 - kIntegral + rowSum;
        f[i] = firstHits(z[i]);
    }
    const std::vector<double> nu = solve(A, f);
    ClausingSolution solution;
    solution.wallCollisions.assign(Sections, 0.0);
    solution.transmission = discs(TubeLength);
    for (std::size_t j = 0; j < n; ++j) {
        solution.wallCollisions[section[j]] += w[j] * nu[j];
        solution.transmission += w[j] * nu[j] * E(TubeLength - z[j]);
    }
    return solution;
}

// ---------------------------------------------------------------------------

struct SectionCounts {
    std::vector<double> wallCollisions;  // TubeCollCounter / MolNum
    std::vector<double> path;            // MFPsampling / MolNum
};

// One seed's run in the parallel mode, per entering molecule.
SectionCounts runSeed(int seed) {
    ParameterFile file = ParameterFile::sample(5000, 0);
    file.set("TubeLength", "5").set("Seed0", std::to_string(seed)).set("Seed2", std::to_string(31 * seed));
    TempDir dir;
    file.writeInto(dir.path());
    const RunResult result = runTubeflowIn(dir.path(), "--threads 2");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = readLines(dir.file("out/PressureDistribution.txt"));
    SectionCounts counts;
    if (lines.size() != Sections + 2u) {
        ADD_FAILURE() << "PressureDistribution.txt has " << lines.size() << " lines";
        return counts;
    }
    // Every molecule computed crosses the first plane toward the exit.
    const double molecules = fields(lines[1], ' ')[1];
    for (int j = 0; j < Sections; ++j) {
        const std::vector<double> row = fields(lines[j + 1], ' ');
        // MFPsampling is written as its mean per flight begun in the section.
        counts.path.push_back(row[5] * row[6] / molecules);
        counts.wallCollisions.push_back(row[7] / molecules);
    }
    return counts;
}

struct MeanAndError {
    double mean = 0;
    double error = 0;  // standard error of the mean
};

MeanAndError meanOf(const std::vector<double>& values) {
    MeanAndError m;
    const double n = static_cast<double>(values.size());
    for (double v : values) m.mean += v / n;
    double variance = 0;
    for (double v : values) variance += (v - m.mean) * (v - m.mean) / (n - 1);
    m.error = std::sqrt(variance / n);
    return m;
}

class TubeProfile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (int seed = 1; seed <= Seeds; ++seed) runs_.push_back(runSeed(seed));
    }
    static std::vector<SectionCounts> runs_;
};

std::vector<SectionCounts> TubeProfile::runs_;

// The solver itself: the Clausing factor of L = 5 and the L wall collisions
// per molecule of molecular flow.
TEST(ClausingEquation, GivesTheTransmissionAndTheWallCollisionsOfTheTube) {
    const ClausingSolution solution = solveClausing();
    double total = 0;
    for (double w : solution.wallCollisions) total += w;
    EXPECT_NEAR(solution.transmission, 0.31053, 1e-5);
    EXPECT_NEAR(total, TubeLength, 1e-6);
}

// Sampling planes that do not ascend (a tube of length 0, a face tilted back
// to the inlet plane on the wall: TubeLength is tan 45 degrees as computed,
// and every plane lies at z = 0) have no sections: the run completes and the
// profile stays empty.
TEST(TubeProfileWithoutSections, LeavesTheColumnsAtZero) {
    const std::pair<const char*, const char*> tubes[] = {{"0.9999999999999999", "-45"}, {"0", "0"}};
    for (const auto& [length, angle] : tubes) {
        SCOPED_TRACE(std::string("TubeLength ") + length + ", ExitAngle " + angle);
        ParameterFile file = ParameterFile::sample(500, 0);
        file.set("TubeLength", length).set("ExitAngle", angle);
        TempDir dir;
        file.writeInto(dir.path());
        const RunResult result = runTubeflowIn(dir.path(), "--threads 2");
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::vector<std::string> lines = readLines(dir.file("out/PressureDistribution.txt"));
        ASSERT_EQ(lines.size(), Sections + 2u);
        for (std::size_t j = 1; j < lines.size(); ++j) {
            const std::vector<double> row = fields(lines[j], ' ');
            EXPECT_EQ(std::vector<double>(row.begin() + 5, row.end()), std::vector<double>(4, 0.0)) << lines[j];
        }
    }
}

TEST_F(TubeProfile, WallCollisionsFollowClausingsIntegralEquation) {
    const ClausingSolution solution = solveClausing();
    for (int j = 0; j < Sections; ++j) {
        std::vector<double> values;
        for (const SectionCounts& run : runs_) values.push_back(run.wallCollisions[j]);
        const MeanAndError measured = meanOf(values);
        const double expected = solution.wallCollisions[j];
        std::cout << "section " << j << ": wall collisions per molecule " << measured.mean << " +- "
                  << measured.error << ", Clausing " << expected << " (z "
                  << (measured.mean - expected) / measured.error << ")\n";
        EXPECT_LT(std::fabs(measured.mean - expected), EstimatedErrors * measured.error) << "section " << j;
    }
}

// Injected through both ends at the same rate (the second end's profile is
// the first's mirrored, the tube being symmetric), the molecules fill the
// tube uniformly and isotropically, as between two reservoirs of equal
// density n. There the wall of a section of length dz, area 2 pi dz, is hit
// at n v / 4 per unit area, and the section holds a track length of n v per
// unit volume (pi dz), while n v pi / 4 enter through each end: per molecule
// entering, dz wall collisions and a path of 2 dz in the section, per
// molecule of one end's run (the sum of a section and its mirror image) 2 dz
// and 4 dz. The track length is then twice the wall collisions, section by
// section.
TEST_F(TubeProfile, TrackLengthIsTwiceTheWallCollisionsBetweenEqualReservoirs) {
    for (int j = 0; j < Sections; ++j) {
        const int mirror = Sections - 1 - j;
        std::vector<double> walls, paths, differences;
        for (const SectionCounts& run : runs_) {
            const double w = run.wallCollisions[j] + run.wallCollisions[mirror];
            const double p = run.path[j] + run.path[mirror];
            walls.push_back(w);
            paths.push_back(p);
            differences.push_back(p - 2 * w);
        }
        const MeanAndError wall = meanOf(walls);
        const MeanAndError path = meanOf(paths);
        const MeanAndError difference = meanOf(differences);
        std::cout << "section " << j << " and its mirror: path " << path.mean << " +- " << path.error
                  << ", twice the wall collisions " << 2 * wall.mean << " +- " << 2 * wall.error << "\n";
        EXPECT_LT(std::fabs(difference.mean), EstimatedErrors * difference.error) << "section " << j;
        EXPECT_LT(std::fabs(wall.mean - 2 * SectionLength), EstimatedErrors * wall.error) << "section " << j;
        EXPECT_LT(std::fabs(path.mean - 4 * SectionLength), EstimatedErrors * path.error) << "section " << j;
    }
}

}  // namespace
}  // namespace tubeflow::testing
