// Rotated copies (--copies K) against plain counting, in whole runs:
//  - unbiased: the LOS coefficients, the tube's coefficients and the cells of
//    the middle map row of runs with copies agree with plain runs of the same
//    tube, within their errors, for a straight tube in molecular flow and in
//    a uniform gas (copies made at the exit), and for a tube with a tilted
//    exit face and one with a hole near the exit (copies that walk);
//  - honest: the standard errors that the second moments give match the
//    scatter of the same quantities over runs of independent seeds, and so
//    does the error a run with --target-error stops on.
// The copies of one molecule are correlated, so the binomial error of a
// count does not hold for them; the printed errors come from the sum over
// molecules of the square of each molecule's weight (Squares_ConfigN.txt).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

struct Estimate {
    double value = 0.0;
    double error = 0.0;
};

// Rows row0..row1 and columns column0..column1 of a map.
struct CriterionCells {
    int row0, row1, column0, column1;
};

// "<name> Coefficient = p ste s (r%)" of the result file `file`; a
// coefficient of zero has no error.
Estimate coefficient(const std::string& file, const std::string& name) {
    const std::string key = name + " Coefficient = ";
    for (const std::string& line : readLines(file)) {
        if (line.rfind(key, 0) != 0) continue;
        Estimate e;
        e.value = std::strtod(line.c_str() + key.size(), nullptr);
        const std::size_t ste = line.find(" ste ");
        if (ste != std::string::npos) e.error = std::strtod(line.c_str() + ste + 5, nullptr);
        return e;
    }
    ADD_FAILURE() << "no " << name << " coefficient in " << file;
    return {};
}

// The LOS coefficient of placement N.
Estimate losCoefficient(const std::string& dir, int N) {
    return coefficient(dir + "/out/Statistics_Substrate_Config" + std::to_string(N) + ".txt", "LOS");
}

// The share of TR that would desorb back into the tube, DB / TR, at placement
// N with its error: the DB coefficient line of a set with copies, the
// binomial error of whole molecules without (whose file gives only the
// percentage).
Estimate dbCoefficient(const std::string& dir, int N) {
    const std::string file = dir + "/out/Statistics_Substrate_Config" + std::to_string(N) + ".txt";
    if (exists(dir + "/out/Squares_Config" + std::to_string(N) + ".txt")) return coefficient(file, "DB");
    const std::vector<double> e =
        fields(readLines(dir + "/out/Statistics_export_Config" + std::to_string(N) + ".txt").at(1), ' ');
    const double p = e.at(12) / e.at(0);
    return {p, std::sqrt(p * (1 - p) / e.at(0))};
}

// A coefficient of Statistics_Tube.txt.
Estimate tubeCoefficient(const std::string& dir, const std::string& name) {
    return coefficient(dir + "/out/Statistics_Tube.txt", name);
}

// CountsCoeff and Sterr of every cell of the middle row of placement N.
std::vector<Estimate> profileCells(const std::string& dir, int N) {
    std::vector<Estimate> cells;
    const std::vector<std::string> lines = readLines(dir + "/out/Profiles_Config" + std::to_string(N) + ".txt");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<double> f = fields(lines[i], ' ');
        if (f.size() == 6) cells.push_back({f[2], f[3]});
    }
    return cells;
}

// A straight tube of length 5 with a placement on its axis and one turned
// 30 degrees off it and tilted, both 4 radii out; a 21-cell map of side 8.
ParameterFile tube(int targetTransmitted, bool gas, int seed) {
    ParameterFile file = ParameterFile::sample(targetTransmitted, 2);
    file.set("TubeLength", "5").set("Distance1", "4").set("PlacementAngle2", "30").set("TiltAngle2", "-20");
    file.set("Distance2", "4").set("MapSize", "8");
    if (gas) file.set("MolecularFlowOnly", "0").set("MeanFreePath", "4");
    file.set("Seed0", std::to_string(1000 + seed)).set("Seed1", std::to_string(2000 + 7 * seed));
    return file;
}

void run(const TempDir& dir, const ParameterFile& file, const std::string& arguments) {
    file.writeInto(dir.path());
    const RunResult result = runTubeflowIn(dir.path(), arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
}

TEST(RotatedCopiesPhysics, AgreeWithPlainCountingWithinTheirErrors) {
    struct Case {
        const char* name;
        bool gas;
        const char* exitAngle;
        bool hole;  // near the exit, with uptake on the wall
    };
    const Case cases[] = {
        {"molecular flow", false, "0", false},
        {"gas", true, "0", false},
        {"exit tilted by 20 degrees, gas", true, "20", false},
        {"hole near the exit", false, "0", true},
    };
    for (const Case& k : cases) {
        const auto tubeOf = [&k](int targetTransmitted, int seed) {
            ParameterFile file = tube(targetTransmitted, k.gas, seed);
            file.set("ExitAngle", k.exitAngle);
            if (k.hole) file.set("HoleEnabled", "1").set("HolePosition", "4").set("HoleRadius", "0.5");
            if (k.hole) file.set("UptakeProbability", "0.02");
            return file;
        };
        const char* gas = k.name;
        TempDir plain;
        TempDir copies;
        run(plain, tubeOf(40000, 1), "--threads 4");
        run(copies, tubeOf(8000, 2), "--threads 4 --copies 64");
        for (int N = 1; N <= 2; ++N) {
            const Estimate a = losCoefficient(plain.path(), N);
            const Estimate b = losCoefficient(copies.path(), N);
            EXPECT_LT(std::fabs(a.value - b.value), 3.5 * std::hypot(a.error, b.error))
                << "gas " << gas << " placement " << N << ": " << a.value << " against " << b.value;
            // DB: with 64 copies made at the exit every 8th copy makes the
            // desorption trial, each standing for 8.
            const Estimate c = dbCoefficient(plain.path(), N);
            const Estimate d = dbCoefficient(copies.path(), N);
            EXPECT_GT(c.value, 0.01) << gas << " placement " << N;
            EXPECT_LT(std::fabs(c.value - d.value), 3.5 * std::hypot(c.error, d.error))
                << gas << " placement " << N << ": DB " << c.value << " against " << d.value;
        }
        // The tube's coefficients: whole counts at the exit, weights of
        // walking copies below a tilted face or a hole.
        for (const char* name : {"Transmission", "Backscatter", "Transmission through hole", "Uptake"}) {
            const Estimate a = tubeCoefficient(plain.path(), name);
            const Estimate b = tubeCoefficient(copies.path(), name);
            EXPECT_LE(std::fabs(a.value - b.value), 3.5 * std::hypot(a.error, b.error))
                << gas << ": " << name << " " << a.value << " against " << b.value;
        }
        // Chi-square of the middle row of the off-axis placement: cells with
        // counts in both runs, each difference over its combined error.
        const std::vector<Estimate> a = profileCells(plain.path(), 2);
        const std::vector<Estimate> b = profileCells(copies.path(), 2);
        ASSERT_EQ(a.size(), b.size());
        double chi2 = 0.0;
        int n = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].error <= 0.0 || b[i].error <= 0.0) continue;
            chi2 += std::pow(a[i].value - b[i].value, 2) / (a[i].error * a[i].error + b[i].error * b[i].error);
            ++n;
        }
        ASSERT_GE(n, 15) << gas;
        // And the copies pay: per transmitted molecule, the variance of a cell
        // of the off-axis middle row is many times below plain counting's
        // (40000 and 8000 transmitted molecules).
        double gain = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].error > 0.0 && b[i].error > 0.0) gain += std::pow(a[i].error / b[i].error, 2) * 40000 / 8000 / n;
        }
        std::cout << gas << ": variance per molecule " << gain << " times below plain" << std::endl;
        EXPECT_GT(gain, 8.0) << gas;
        std::cout << gas << ": chi-square " << chi2 << " over " << n << " cells" << std::endl;
        EXPECT_LT(std::fabs(chi2 - n), 4 * std::sqrt(2.0 * n)) << gas << ": chi2 " << chi2 << " over " << n;
    }
}

// sqrt(mean of ((x - mean) / s)^2 * n / (n - 1)) over the runs.
double scatterOverError(const std::vector<Estimate>& runs) {
    double mean = 0.0;
    for (const Estimate& e : runs) mean += e.value / runs.size();
    double sum = 0.0;
    for (const Estimate& e : runs) sum += std::pow((e.value - mean) / e.error, 2);
    return std::sqrt(sum / (runs.size() - 1));
}

// The scatter of the LOS coefficient and of the middle-row cells over 24
// seeds, over the errors the runs print: 1 for honest errors. The sample
// scatter of 24 values has a relative spread of about 0.15. For copies made
// at the exit, and for copies that walk from below a tilted face (whose
// printed errors of ratios over TR are bounds from above), with the
// transmission coefficient's error from the tube's second moments.
TEST(RotatedCopiesPhysics, PrintedErrorsMatchTheScatterOverSeeds) {
    for (const char* exitAngle : {"0", "20"}) {
        constexpr int Seeds = 24;
        std::vector<Estimate> los[2];
        std::vector<Estimate> transmission;
        std::vector<std::vector<Estimate>> rows;
        for (int seed = 0; seed < Seeds; ++seed) {
            TempDir dir;
            run(dir, tube(1500, false, 10 + seed).set("ExitAngle", exitAngle), "--threads 2 --copies 64");
            for (int N = 1; N <= 2; ++N) los[N - 1].push_back(losCoefficient(dir.path(), N));
            transmission.push_back(tubeCoefficient(dir.path(), "Transmission"));
            rows.push_back(profileCells(dir.path(), 2));
        }
        std::cout << "exit angle " << exitAngle << std::endl;
        for (int N = 1; N <= 2; ++N) {
            const double ratio = scatterOverError(los[N - 1]);
            std::cout << "LOS of placement " << N << ": scatter over printed error " << ratio << std::endl;
            EXPECT_GT(ratio, 0.6) << "LOS of placement " << N;
            EXPECT_LT(ratio, 1.45) << "LOS of placement " << N;
        }
        {
            const double ratio = scatterOverError(transmission);
            std::cout << "transmission: scatter over printed error " << ratio << std::endl;
            EXPECT_GT(ratio, 0.6);
            EXPECT_LT(ratio, 1.45);
        }
        // Pooled over the cells that every seed counted in.
        double pooled = 0.0;
        int cells = 0;
        for (std::size_t i = 0; i < rows[0].size(); ++i) {
            std::vector<Estimate> cell;
            for (const std::vector<Estimate>& row : rows) {
                if (row.size() == rows[0].size() && row[i].error > 0.0) cell.push_back(row[i]);
            }
            if (cell.size() != rows.size()) continue;
            pooled += std::pow(scatterOverError(cell), 2);
            ++cells;
        }
        ASSERT_GE(cells, 10);
        const double ratio = std::sqrt(pooled / cells);
        std::cout << cells << " map cells: scatter over printed error " << ratio << std::endl;
        EXPECT_GT(ratio, 0.75) << cells << " cells";
        EXPECT_LT(ratio, 1.3) << cells << " cells";
    }
}

// With walking copies a molecule's weights in DB and in TR both vary, and
// the error of DB's share of TR is that of a ratio, from DB2, TR2 and the
// products DB_TR: it must match the scatter of DB / TR over seeds. Placement
// 1 lies one radius from the exit, where a quarter of TR desorbs back: there
// the error of a plain proportion (from DB2 alone) is about half the scatter.
// Over 64 seeds the sample scatter has a relative spread of about 0.09.
// (Over 1024 seeds of this tube the scatter over the printed error was 1.01
// and 0.99 for the two placements.)
TEST(RotatedCopiesPhysics, TheDesorptionErrorOfWalkingCopiesIsTheScatterOverSeeds) {
    constexpr int Seeds = 64;
    std::vector<Estimate> db[2] = {std::vector<Estimate>(Seeds), std::vector<Estimate>(Seeds)};
    // The seeds' runs on four threads, each its own process.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&db, t] {
            for (int seed = t; seed < Seeds; seed += 4) {
                TempDir dir;
                ParameterFile file = tube(400, false, 100 + seed).set("Distance1", "1");
                file.set("HoleEnabled", "1").set("HolePosition", "4.2").set("HoleRadius", "0.8");
                file.set("UptakeProbability", "0.02");
                file.writeInto(dir.path());
                const RunResult result = runTubeflowIn(dir.path(), "--threads 1 --copies 64");
                if (result.exitStatus != 0) continue;  // its estimates stay empty and fail below
                for (int N = 1; N <= 2; ++N) db[N - 1][static_cast<std::size_t>(seed)] = dbCoefficient(dir.path(), N);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int N = 1; N <= 2; ++N) {
        for (const Estimate& e : db[N - 1]) ASSERT_GT(e.error, 0.0) << "a run failed or desorbed nothing";
        const double ratio = scatterOverError(db[N - 1]);
        std::cout << "DB of placement " << N << ": scatter over printed error " << ratio << std::endl;
        EXPECT_GT(ratio, 0.7) << "DB of placement " << N;
        EXPECT_LT(ratio, 1.35) << "DB of placement " << N;
    }
}

// The relative error a run printed when --target-error ended it, for the
// flux over `where` ("the angular window" or "the region").
double printedError(const RunResult& result, const std::string& where) {
    // "..., at most 3.98 % of the flux over the angular window (placement 1 ...".
    const std::string key = "at most ";
    const std::size_t flux = result.out.find(" % of the " + std::string(where == "the region" ? "mean " : "") +
                                             "flux over " + where);
    const std::size_t at = flux == std::string::npos ? flux : result.out.rfind(key, flux);
    EXPECT_NE(at, std::string::npos) << result.out;
    return at == std::string::npos ? NAN : std::strtod(result.out.c_str() + at + key.size(), nullptr) / 100;
}

// The flux of placement 1 over cells rows row0..row1, columns
// column0..column1 (its cells summed, over TR).
double fluxOver(const TempDir& dir, const CriterionCells& cells) {
    const std::vector<std::string> rows = readLines(dir.file("out/Image_Config1.txt"));
    double sum = 0.0;
    for (int r = cells.row0; r <= cells.row1; ++r) {
        const std::vector<double> row = fields(rows.at(r), '\t');
        for (int col = cells.column0; col <= cells.column1; ++col) sum += row.at(col);
    }
    return sum / tubeCounts(dir.file("out")).at("TR");
}

// The flux over the region of R2 and its error from R2 in the set's files.
Estimate regionFromSquares(const TempDir& dir) {
    const std::vector<double> sums = fields(readLines(dir.file("out/Squares_Config1.txt")).at(1), ' ');
    EXPECT_EQ(sums.size(), 9u);
    if (sums.size() != 9) return {};
    const CriterionCells cells{static_cast<int>(sums[5]), static_cast<int>(sums[6]), static_cast<int>(sums[7]),
                               static_cast<int>(sums[8])};
    const double TR = tubeCounts(dir.file("out")).at("TR");
    Estimate e;
    e.value = fluxOver(dir, cells);
    e.error = std::sqrt(sums[4] - e.value * e.value * TR) / TR;
    return e;
}

// A tube of length 5 with one placement on its axis, 4 radii out, whose
// angular window of 5 by 5 cells lies off the axis, where a molecule's
// copies fall partly in it.
ParameterFile windowTube(int seed) {
    ParameterFile file = ParameterFile::sample(200000, 1);
    file.set("TubeLength", "5").set("Distance1", "4").set("MapSize", "8").set("AngularWindowOffsetX", "5");
    file.set("Seed0", std::to_string(3000 + seed)).set("Seed1", std::to_string(4000 + 7 * seed));
    return file;
}

// With copies, --target-error stops on the window's error from the second
// moments of the molecules' weights, or on a region's: at the same molecule
// for any thread and rank count, and the window's and the region's errors
// are the scatter of their flux over seeds (over 16 seeds the sample
// scatter has a relative spread of about 0.18).
TEST(RotatedCopiesPhysics, TargetErrorStopsOnTheScatterOfTheWindowAndTheRegion) {
    const std::string target = " --copies 64 --target-error 4%";
    for (const std::string criterion : {"", " --region 1,3,-1,1"}) {
        TempDir one;
        TempDir three;
        TempDir ranks;
        for (const TempDir* dir : {&one, &three, &ranks}) windowTube(0).writeInto(dir->path());
        const RunResult a = runTubeflowIn(one.path(), "--threads 1" + target + criterion);
        const RunResult b = runTubeflowIn(three.path(), "--threads 3 --block 7" + target + criterion);
        ASSERT_EQ(a.exitStatus, 0) << a.err;
        ASSERT_EQ(b.exitStatus, 0) << b.err;
        EXPECT_NE(a.out.find("The target error of 4 % ended the run"), std::string::npos) << criterion << a.out;
        expectSameResultFiles(three.file("out"), one.file("out"));
        if (!mpiBuilt()) continue;
        const RunResult c = runUnderMpiIn(ranks.path(), 2, "--threads 2 --block 5" + target + criterion);
        ASSERT_EQ(c.exitStatus, 0) << c.out << c.err;
        expectSameResultFiles(ranks.file("out"), one.file("out"));
    }
    // The window: columns 10 + 5 +- 2, rows 10 +- 2 of the 21-cell map;
    // the region's error from its second moment R2 in the files, which is
    // also the one the run stopped on.
    const CriterionCells window{8, 12, 13, 17};
    std::vector<Estimate> windows;
    std::vector<Estimate> regions;
    for (int seed = 1; seed <= 16; ++seed) {
        for (const std::string criterion : {"", " --region 1,3,-1,1"}) {
            TempDir dir;
            windowTube(seed).writeInto(dir.path());
            const RunResult result = runTubeflowIn(dir.path(), "--threads 2" + target + criterion);
            ASSERT_EQ(result.exitStatus, 0) << result.err;
            if (criterion.empty()) {
                const double flux = fluxOver(dir, window);
                windows.push_back({flux, printedError(result, "the angular window") * flux});
                continue;
            }
            regions.push_back(regionFromSquares(dir));
            const Estimate& e = regions.back();
            EXPECT_NEAR(printedError(result, "the region"), e.error / e.value, 0.005 * e.error / e.value);
        }
    }
    for (const auto& [name, runs] : {std::pair{"window", windows}, std::pair{"region", regions}}) {
        const double ratio = scatterOverError(runs);
        std::cout << name << " flux at the target error: scatter over its error " << ratio << std::endl;
        EXPECT_GT(ratio, 0.55) << name;
        EXPECT_LT(ratio, 1.5) << name;
    }
}

}  // namespace
}  // namespace tubeflow::testing
