// Physics validation of whole tubeflow runs against results known in closed
// form or from the literature of free-molecular flow:
//  - the transmission probability of a tube (Clausing factor),
//  - backscatter + transmission = all molecules when nothing else can happen,
//  - a fully absorbing wall: only direct flights leave, with the view factor
//    of two coaxial unit discs,
//  - a tube of length 0 is a Lambertian unit disc: the flux on a parallel
//    plane follows the configuration factor from a point to a disc, and the
//    arrival zenith angles follow the cosine law of emission,
//  - gas-phase collisions with a mean free path far beyond any flight leave
//    every result file as in molecular flow.
//
// Every statistical tolerance is 4 standard errors of the quantity tested,
// derived from the binomial distribution of the counts behind it, with the
// seeds fixed. The counts are read from the result files, where a count
// below one million is written exactly (six significant digits), so every
// run here stays below one million molecules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/result_files.h"

namespace tubeflow::testing {
namespace {

constexpr double Pi = 3.141592653589793;

std::string number(double value) {
    std::ostringstream text;
    text << std::setprecision(17) << value;
    return text.str();
}

// Runs tubeflow on `file` in `dir`; the results are in dir/out/.
void runIn(const TempDir& dir, const ParameterFile& file) {
    ASSERT_EQ(file.Path, "out/");
    file.writeInto(dir.path());
    const RunResult result = runTubeflowIn(dir.path());
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
}

// The "KEY: value" count of a substrate statistics file.
double substrateCount(const TempDir& dir, int configuration, const std::string& key) {
    const std::string name = "out/Statistics_Substrate_Config" + std::to_string(configuration) + ".txt";
    for (const std::string& line : readLines(dir.file(name))) {
        if (line.rfind(key + ": ", 0) == 0) return std::strtod(line.c_str() + key.size() + 2, nullptr);
    }
    ADD_FAILURE() << "no " << key << " in " << name;
    return 0.0;
}

// The count of a binomial variable of n trials lies within 4 standard errors
// of its expectation n p.
::testing::AssertionResult withinFourSigma(double count, double n, double p) {
    const double sigma = std::sqrt(n * p * (1.0 - p));
    const double z = (count - n * p) / sigma;
    if (std::fabs(z) <= 4.0) return ::testing::AssertionSuccess() << "z = " << z;
    return ::testing::AssertionFailure() << "count " << count << " of " << n << ", expected " << n * p << " +- "
                                         << sigma << " (z = " << z << ")";
}

// A test name for a tube length: "L0_5" for 0.5, "L20" for 20.
std::string lengthName(double tubeLength) {
    std::string name = "L" + number(tubeLength);
    for (char& character : name) {
        if (character == '.') character = '_';
    }
    return name;
}

// A molecular-flow tube of length `tubeLength` with no substrate.
ParameterFile tube(double tubeLength, int targetTransmitted) {
    ParameterFile file = ParameterFile::sample(targetTransmitted, 0);
    file.set("TubeLength", number(tubeLength));
    return file;
}

// ---------------------------------------------------------------------------
// Transmission probability of a tube in molecular flow (Clausing factor).
//
// Reference values W(L/R), L the length and R the radius (the engine's
// TubeLength is L/R): A. S. Berman, J. Appl. Phys. 36, 3356 (1965), and
// R. J. Cole, Rarefied Gas Dynamics (1977), tables of the transmission
// probability of a cylindrical tube; the same numbers to 1e-5 come from a
// numerical solution of Clausing's integral equation (tests/validation/
// clausing_integral.py). Note that some tables are indexed by L/D = L/(2R):
// W = 0.5142 belongs to L/R = 2 (L/D = 1), W = 0.1093 to L/R = 20.
// Diffuse (cosine-law) re-emission, no uptake, no hole, a straight exit:
// every molecule leaves through the inlet or the exit.

struct ClausingCase {
    double tubeLength;  // L/R
    int targetTransmitted;
    double transmission;  // W
};

const ClausingCase ClausingCases[] = {
    {0.5, 400000, 0.80127},
    {1, 300000, 0.67198},
    {2, 250000, 0.51423},
    {5, 150000, 0.31053},
    {10, 100000, 0.19094},
    {20, 100000, 0.10932},
};

class ClausingTransmission : public ::testing::TestWithParam<ClausingCase> {};

TEST_P(ClausingTransmission, MatchesPublishedFactorAndBackscatterIsTheRest) {
    const ClausingCase& c = GetParam();
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(runIn(dir, tube(c.tubeLength, c.targetTransmitted)));
    std::map<std::string, double> counts = tubeCounts(dir.file("out"));
    const double molNum = counts["MolNum"];
    ASSERT_GT(molNum, 0.0);
    ASSERT_LT(molNum, 1e6) << "counts of a million or more are written rounded";

    EXPECT_EQ(counts["TR"], c.targetTransmitted);
    // Nothing is taken up and there is no hole: each molecule leaves through
    // the inlet or the exit, exactly.
    EXPECT_EQ(counts["UT"], 0.0);
    EXPECT_EQ(counts["TRH"], 0.0);
    EXPECT_EQ(counts["MC"], 0.0);
    EXPECT_EQ(counts["BS"] + counts["TR"], molNum);
    EXPECT_EQ(counts["TR_LTC"] + counts["TR_DFT"], counts["TR"]);

    const double measured = counts["TR"] / molNum;
    const double sigma = std::sqrt(c.transmission * (1.0 - c.transmission) / molNum);
    std::cout << "L/R " << c.tubeLength << ": transmission " << measured << ", reference " << c.transmission
              << ", sigma " << sigma << ", z " << (measured - c.transmission) / sigma << "\n";
    EXPECT_TRUE(withinFourSigma(counts["TR"], molNum, c.transmission)) << "L/R " << c.tubeLength;
}

void PrintTo(const ClausingCase& c, std::ostream* out) { *out << "L/R " << c.tubeLength; }

INSTANTIATE_TEST_SUITE_P(TubeLengths, ClausingTransmission, ::testing::ValuesIn(ClausingCases),
                         [](const ::testing::TestParamInfo<ClausingCase>& info) {
                             return lengthName(info.param.tubeLength);
                         });

// ---------------------------------------------------------------------------
// A fully absorbing wall (UptakeProbability 1): a molecule leaves only on its
// direct flight from the inlet, so the transmission is the view factor from
// the inlet disc to the exit disc, two coaxial unit discs at distance L:
//   F = ((2 + L^2) - sqrt((2 + L^2)^2 - 4)) / 2
// (the disc-to-disc factor (X - sqrt(X^2 - 4 (r2/r1)^2)) / 2 with
// X = 1 + (1 + R2^2) / R1^2, R_i = r_i / L, for r1 = r2 = 1; Siegel and
// Howell, Thermal Radiation Heat Transfer, configuration factor catalogue).
// No source direction points back to the inlet, so nothing backscatters.

double coaxialUnitDiscsViewFactor(double L) {
    const double X = 2.0 + L * L;
    return (X - std::sqrt(X * X - 4.0)) / 2.0;
}

struct AbsorbingCase {
    double tubeLength;
    int targetTransmitted;
};

const AbsorbingCase AbsorbingCases[] = {{0.5, 300000}, {1, 250000}, {2, 120000}, {5, 30000}};

class AbsorbingWall : public ::testing::TestWithParam<AbsorbingCase> {};

TEST_P(AbsorbingWall, OnlyDirectFlightsLeaveWithTheDiscViewFactor) {
    const AbsorbingCase& c = GetParam();
    TempDir dir;
    ParameterFile file = tube(c.tubeLength, c.targetTransmitted);
    file.set("UptakeProbability", "1");
    ASSERT_NO_FATAL_FAILURE(runIn(dir, file));
    std::map<std::string, double> counts = tubeCounts(dir.file("out"));
    const double molNum = counts["MolNum"];
    ASSERT_LT(molNum, 1e6) << "counts of a million or more are written rounded";

    EXPECT_EQ(counts["TR"], c.targetTransmitted);
    EXPECT_EQ(counts["TR_DFT"], counts["TR"]);
    EXPECT_EQ(counts["TR_LTC"], 0.0);
    EXPECT_EQ(counts["BS"], 0.0);
    // Every wall collision ends in uptake.
    EXPECT_EQ(counts["TC"], counts["UT"]);
    EXPECT_EQ(counts["UT"] + counts["TR"], molNum);

    const double expected = coaxialUnitDiscsViewFactor(c.tubeLength);
    const double measured = counts["TR"] / molNum;
    const double sigma = std::sqrt(expected * (1.0 - expected) / molNum);
    std::cout << "absorbing L/R " << c.tubeLength << ": transmission " << measured << ", view factor " << expected
              << ", sigma " << sigma << ", z " << (measured - expected) / sigma << "\n";
    EXPECT_TRUE(withinFourSigma(counts["TR"], molNum, expected)) << "L/R " << c.tubeLength;
}

void PrintTo(const AbsorbingCase& c, std::ostream* out) { *out << "L/R " << c.tubeLength; }

INSTANTIATE_TEST_SUITE_P(TubeLengths, AbsorbingWall, ::testing::ValuesIn(AbsorbingCases),
                         [](const ::testing::TestParamInfo<AbsorbingCase>& info) {
                             return lengthName(info.param.tubeLength);
                         });

// ---------------------------------------------------------------------------
// A tube of length 0 is the inlet disc itself: every molecule leaves at once
// from a uniform point of the unit disc with a cosine-law direction, a
// Lambertian disc source. On a parallel plane at distance h the molecules per
// unit area, per emitted molecule, are F(h, r) / pi, where F is the
// configuration factor from a plane element at radial offset r to the unit
// disc (by reciprocity, since the source emits 1/pi per unit area):
//   F(h, r) = 1/2 [1 - (h^2 + r^2 - 1) / sqrt((1 + h^2 + r^2)^2 - 4 r^2)]
// (Siegel and Howell, configuration factor catalogue: element parallel to a
// disc). The expected share q of the transmitted molecules in a map cell is
// the cell integral of F / pi, and FluxCoeff = (count / TR) (cells / size)^2 pi
// is then the cell average of F.

double pointToUnitDiscFactor(double h, double r) {
    const double s = 1.0 + h * h + r * r;
    return 0.5 * (1.0 - (h * h + r * r - 1.0) / std::sqrt(s * s - 4.0 * r * r));
}

// The average of F over the square cell [x0, x0 + a] x [y0, y0 + a], by the
// midpoint rule on 16 x 16 points (its error is far below the statistics).
double cellAverage(double h, double x0, double y0, double a) {
    constexpr int Points = 16;
    double sum = 0.0;
    for (int i = 0; i < Points; ++i) {
        for (int j = 0; j < Points; ++j) {
            const double x = x0 + (i + 0.5) * a / Points;
            const double y = y0 + (j + 0.5) * a / Points;
            sum += pointToUnitDiscFactor(h, std::sqrt(x * x + y * y));
        }
    }
    return sum / (Points * Points);
}

// The substrate distances of the flux run, one configuration each.
const double DiscDistances[] = {0.5, 1.0, 2.0};

TEST(LambertianDisc, FluxOnParallelPlanesFollowsThePointToDiscFactor) {
    constexpr int Cells = 25;
    constexpr double Size = 5.0;
    constexpr int Transmitted = 400000;
    constexpr int Configurations = sizeof(DiscDistances) / sizeof(DiscDistances[0]);
    ParameterFile file = ParameterFile::sample(Transmitted, Configurations);
    file.set("TubeLength", "0").set("MapCells", std::to_string(Cells)).set("MapSize", number(Size));
    for (int k = 0; k < Configurations; ++k) file.set("Distance" + std::to_string(k + 1), number(DiscDistances[k]));
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(runIn(dir, file));
    std::map<std::string, double> counts = tubeCounts(dir.file("out"));
    ASSERT_EQ(counts["TR"], Transmitted);
    // Every molecule leaves the disc on its first flight.
    EXPECT_EQ(counts["MolNum"], Transmitted);
    EXPECT_EQ(counts["TR_DFT"], Transmitted);

    const double cell = Size / Cells;
    const double T = Transmitted;
    for (int k = 0; k < Configurations; ++k) {
        const double h = DiscDistances[k];
        SCOPED_TRACE("distance " + number(h));
        const int N = k + 1;
        std::vector<std::vector<double>> image;
        for (const std::string& line : readLines(dir.file("out/Image_Config" + std::to_string(N) + ".txt"))) {
            image.push_back(fields(line, '\t'));
        }
        ASSERT_EQ(image.size(), static_cast<std::size_t>(Cells));

        // Whole map: Pearson's chi-square over the cells and the rest of the
        // plane (LOS), Cells^2 degrees of freedom, limit mean + 4 sigma.
        EXPECT_EQ(substrateCount(dir, N, "LIS"), 0.0);
        double chiSquare = 0.0;
        double mapShare = 0.0;
        std::vector<std::vector<double>> share(Cells, std::vector<double>(Cells));
        for (int row = 0; row < Cells; ++row) {
            ASSERT_EQ(image[row].size(), static_cast<std::size_t>(Cells));
            for (int column = 0; column < Cells; ++column) {
                const double x0 = -Size / 2 + column * cell;
                const double y0 = -Size / 2 + row * cell;
                share[row][column] = cellAverage(h, x0, y0, cell) * cell * cell / Pi;
                mapShare += share[row][column];
                const double expected = T * share[row][column];
                chiSquare += (image[row][column] - expected) * (image[row][column] - expected) / expected;
            }
        }
        const double expectedOff = T * (1.0 - mapShare);
        const double off = substrateCount(dir, N, "LOS");
        chiSquare += (off - expectedOff) * (off - expectedOff) / expectedOff;
        const double dof = Cells * Cells;
        std::cout << "disc at distance " << h << ": chi-square " << chiSquare << " for " << dof
                  << " degrees of freedom\n";
        EXPECT_LT(chiSquare, dof + 4.0 * std::sqrt(2.0 * dof));

        // The profile through the middle row: its FluxCoeff is the cell
        // average of F, within 4 standard errors and the rounding of its
        // three significant digits.
        const std::vector<std::string> profile =
            readLines(dir.file("out/Profiles_Config" + std::to_string(N) + ".txt"));
        ASSERT_EQ(profile.size(), static_cast<std::size_t>(Cells + 1));
        const int middle = Cells / 2;
        double worst = 0.0;
        for (int column = 0; column < Cells; ++column) {
            const std::vector<double> f = fields(profile[column + 1], ' ');
            ASSERT_EQ(f.size(), 6u) << profile[column + 1];
            EXPECT_EQ(f[1], image[middle][column]) << "column " << column;
            const double q = share[middle][column];
            const double toFlux = Pi / (cell * cell);
            const double expected = q * toFlux;
            const double sigma = std::sqrt(q * (1.0 - q) / T) * toFlux;
            const double rounding = 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(f[5]))) - 2);
            worst = std::max(worst, std::fabs(f[5] - expected) / sigma);
            EXPECT_NEAR(f[5], expected, 4.0 * sigma + rounding) << "column " << column;
        }
        std::cout << "disc at distance " << h << ": profile FluxCoeff at the centre " << fields(profile[middle + 1], ' ')[5]
                  << ", expected " << share[middle][middle] * Pi / (cell * cell) << "; largest |z| along the row "
                  << worst << "\n";
    }
}

// From the disc, the arrival zenith angle on a parallel plane equals the
// emission polar angle, so the zenith histogram follows the cosine law of
// emission: the share of zenith bin [t1, t2) is sin^2 t2 - sin^2 t1. The map
// (400 x 400 at distance 0.1, the whole map as angular window) catches every
// molecule below 89.97 degrees, so the finite map changes the last bin by
// less than 1e-6 of the molecules. The azimuth is uniform.
TEST(LambertianDisc, ArrivalAnglesFollowTheCosineLaw) {
    constexpr int Transmitted = 500000;
    constexpr int BinWidth = 10;
    constexpr int Bins = 360 / BinWidth;
    ParameterFile file = ParameterFile::sample(Transmitted, 1);
    file.set("TubeLength", "0")
        .set("Distance1", "0.1")
        .set("MapCells", "3")
        .set("MapSize", "400")
        .set("AngularWindowSize", "7")
        .set("AngleBinWidth", std::to_string(BinWidth));
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(runIn(dir, file));
    const double T = Transmitted;
    EXPECT_EQ(substrateCount(dir, 1, "LIS"), 0.0);
    EXPECT_EQ(substrateCount(dir, 1, "LOS"), 0.0);

    const std::vector<std::string> lines = readLines(dir.file("out/AngularDistributionHistogram.txt"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Bins + 1));
    double zenithTotal = 0.0;
    double chiSquare = 0.0;
    for (int j = 0; j < Bins; ++j) {
        const std::vector<double> f = fields(lines[j + 1], ' ');
        ASSERT_EQ(f.size(), 9u) << lines[j + 1];
        // Only direct flights: the LMC and LTC columns stay empty.
        EXPECT_EQ(f[1] + f[2] + f[3] + f[4], 0.0) << "bin " << j;
        EXPECT_EQ(f[7], f[5]);
        const double zenith = f[5];
        zenithTotal += zenith;
        const double t1 = j * BinWidth * Pi / 180.0;
        const double t2 = (j + 1) * BinWidth * Pi / 180.0;
        if (j * BinWidth >= 90) {
            EXPECT_EQ(zenith, 0.0) << "zenith bin " << j << " lies behind the plane";
        } else {
            const double p = std::sin(t2) * std::sin(t2) - std::sin(t1) * std::sin(t1);
            chiSquare += (zenith - T * p) * (zenith - T * p) / (T * p);
            EXPECT_TRUE(withinFourSigma(zenith, T, p)) << "zenith bin " << j;
        }
        EXPECT_TRUE(withinFourSigma(f[6], T, 1.0 / Bins)) << "azimuth bin " << j;
    }
    EXPECT_EQ(zenithTotal, T);
    std::cout << "zenith histogram of the disc: chi-square " << chiSquare << " for 8 degrees of freedom\n";
}

// ---------------------------------------------------------------------------
// Gas-phase collisions with a mean free path far beyond any flight (1e20
// radii: a free path of at least 1e12 after the smallest logarithm the
// generator allows) never happen. The source draws the first free path in
// every regime, and no further free path or scattering direction is drawn
// without a collision, so the random sequences are those of molecular flow
// and every result file is the same, except the lines that carry time or the
// changed parameters.

struct LongPathCase {
    const char* name;
    bool pressureGradient;
};

const LongPathCase LongPathCases[] = {{"uniform", false}, {"gradient", true}};

class LongMeanFreePath : public ::testing::TestWithParam<LongPathCase> {};

// A busy run: a hole, some uptake, a tilted exit and two substrates.
ParameterFile busyMolecularFlow() {
    ParameterFile file = ParameterFile::sample(1500, 2);
    file.set("TubeLength", "6")
        .set("ExitAngle", "15")
        .set("HoleEnabled", "1")
        .set("HolePosition", "3")
        .set("HoleRadius", "0.5")
        .set("HoleTransmissionProbability", "0.5")
        .set("UptakeProbability", "0.05")
        .set("PlacementAngle2", "20")
        .set("TiltAngle2", "-10");
    return file;
}

TEST_P(LongMeanFreePath, GivesTheMolecularFlowResultFiles) {
    const LongPathCase& c = GetParam();
    ParameterFile molecular = busyMolecularFlow();
    ParameterFile gas = molecular;
    gas.set("MolecularFlowOnly", "0").set("MeanFreePath", "1e20");
    if (c.pressureGradient) gas.set("PressureGradientEnabled", "1").set("PressureDropPercent", "50");

    // Summary lines (from 0): value k on line 7 + 2k.
    std::set<std::size_t> summaryMask;
    for (std::size_t k = 0; k < gas.entries.size(); ++k) {
        if (gas.entries[k].second != molecular.entries[k].second) summaryMask.insert(7 + 2 * k);
    }

    TempDir molecularDir;
    TempDir gasDir;
    ASSERT_NO_FATAL_FAILURE(runIn(molecularDir, molecular));
    ASSERT_NO_FATAL_FAILURE(runIn(gasDir, gas));
    EXPECT_EQ(tubeCounts(gasDir.file("out"))["MC"], 0.0);
    // The same file with an ordinary mean free path does collide: the gas
    // step is on.
    TempDir controlDir;
    ParameterFile control = gas;
    control.set("MeanFreePath", "5");
    ASSERT_NO_FATAL_FAILURE(runIn(controlDir, control));
    EXPECT_GT(tubeCounts(controlDir.file("out"))["MC"], 0.0);
    EXPECT_GT(tubeCounts(gasDir.file("out"))["TRH"], 0.0);
    EXPECT_GT(tubeCounts(gasDir.file("out"))["UT"], 0.0);

    const std::set<std::string> names = resultFileNames(molecularDir.file("out"));
    ASSERT_EQ(resultFileNames(gasDir.file("out")), names);
    EXPECT_EQ(names.size(), 13u);
    for (const std::string& name : names) {
        EXPECT_EQ(firstDifference(comparableLines(gasDir.file("out/" + name), summaryMask),
                                  comparableLines(molecularDir.file("out/" + name), summaryMask)),
                  "")
            << name;
    }
}

void PrintTo(const LongPathCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Regimes, LongMeanFreePath, ::testing::ValuesIn(LongPathCases),
                         [](const ::testing::TestParamInfo<LongPathCase>& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------
// The parallel mode, which draws from per-molecule Philox streams through
// the cheaper forms (square roots for the cosine law, the azimuth by octant,
// the chord from a wall point in closed form): the Clausing factors with at
// least 10^7 molecules each, on every core. Reference values from the
// numerical solution of Clausing's integral equation (tests/validation/
// clausing_integral.py). The molecules of a fresh run are 0 .. next - 1, so
// Molecules.txt gives their exact number.

// Runs tubeflow with `arguments` on `file` in `dir`.
void runIn(const TempDir& dir, const ParameterFile& file, const std::string& arguments) {
    file.writeInto(dir.path());
    const RunResult result = runTubeflowIn(dir.path(), arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
}

double moleculesOfParallelRun(const TempDir& dir) {
    const std::vector<std::string> lines = readLines(dir.file("out/Molecules.txt"));
    if (lines.size() != 3) {
        ADD_FAILURE() << "no Molecules.txt";
        return 0;
    }
    return std::strtod(lines[2].c_str() + std::string("Next molecule: ").size(), nullptr);
}

struct ParallelClausingCase {
    double tubeLength;
    double transmission;
};

const ParallelClausingCase ParallelClausingCases[] = {
    {1, 0.6719839}, {10, 0.1909424}, {50, 0.0484765}, {100, 0.0252764}};

class ParallelClausingTransmission : public ::testing::TestWithParam<ParallelClausingCase> {};

TEST_P(ParallelClausingTransmission, MatchesTheFactorWithTenMillionMolecules) {
    const ParallelClausingCase& c = GetParam();
    const int target = static_cast<int>(std::ceil(1.01e7 * c.transmission));
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(runIn(dir, tube(c.tubeLength, target), "--threads all"));
    const double molecules = moleculesOfParallelRun(dir);
    ASSERT_GE(molecules, 1e7);
    const double measured = target / molecules;
    const double sigma = std::sqrt(c.transmission * (1.0 - c.transmission) / molecules);
    std::cout << "parallel mode, L/R " << c.tubeLength << ": transmission " << std::setprecision(8) << measured
              << ", reference " << c.transmission << ", sigma " << sigma << ", z "
              << (measured - c.transmission) / sigma << "\n";
    EXPECT_TRUE(withinFourSigma(target, molecules, c.transmission)) << "L/R " << c.tubeLength;
}

INSTANTIATE_TEST_SUITE_P(TubeLengths, ParallelClausingTransmission, ::testing::ValuesIn(ParallelClausingCases),
                         [](const ::testing::TestParamInfo<ParallelClausingCase>& info) {
                             return lengthName(info.param.tubeLength);
                         });

// The standard error that Statistics_Tube.txt prints is the real scatter of
// independent runs: 32 seeds, 10^5 molecules each, in the parallel mode.
TEST(ParallelStandardError, EqualsTheScatterOfIndependentSeeds) {
    constexpr int Runs = 32;
    std::vector<double> transmissions;
    double printedError = 0.0;
    for (int i = 0; i < Runs; ++i) {
        TempDir dir;
        ParameterFile file = tube(10, 19094);
        file.set("Seed0", std::to_string(1000 + i)).set("Seed1", std::to_string(7 * i + 3));
        ASSERT_NO_FATAL_FAILURE(runIn(dir, file, "--threads 2"));
        for (const std::string& line : readLines(dir.file("out/Statistics_Tube.txt"))) {
            const std::string key = "Transmission Coefficient = ";
            if (line.rfind(key, 0) != 0) continue;
            std::istringstream in(line.substr(key.size()));
            double w = 0.0;
            std::string ste;
            double error = 0.0;
            in >> w >> ste >> error;
            transmissions.push_back(w);
            printedError += error / Runs;
        }
    }
    ASSERT_EQ(transmissions.size(), static_cast<std::size_t>(Runs));
    double mean = 0.0;
    for (double w : transmissions) mean += w / Runs;
    double variance = 0.0;
    for (double w : transmissions) variance += (w - mean) * (w - mean) / (Runs - 1);
    const double ratio = std::sqrt(variance) / printedError;
    std::cout << "scatter of " << Runs << " seeds " << std::sqrt(variance) << ", printed standard error "
              << printedError << ", ratio " << ratio << "\n";
    EXPECT_GT(ratio, 0.75);
    EXPECT_LT(ratio, 1.3);
}

}  // namespace
}  // namespace tubeflow::testing
