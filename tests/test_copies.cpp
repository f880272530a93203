// Rotated copies (--copies K) in whole runs: the same files for any thread
// count and block size, N + N = 2N, a run without copies continued with
// them, the identities of a set whose substrate counts are weighted, and the
// command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/loop/copies.h"
#include "results/format.h"
#include "results/read_back.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

// Summary line 8 (counted from 1) holds TargetTransmitted.
const std::set<std::size_t> TargetLine = {7};

// A straight tube in a uniform gas with two placements, one on the axis and
// one turned off it.
ParameterFile copiesCase(int targetTransmitted) {
    ParameterFile file = ParameterFile::sample(targetTransmitted, 2);
    file.set("TubeLength", "4").set("MolecularFlowOnly", "0").set("MeanFreePath", "6");
    file.set("PlacementAngle2", "30").set("TiltAngle2", "-20").set("Distance2", "4");
    return file;
}

// The same tube with its exit face tilted by 20 degrees and a hole below
// it: the copies split below the hole and walk.
ParameterFile walkingCase(int targetTransmitted) {
    ParameterFile file = copiesCase(targetTransmitted);
    file.set("ExitAngle", "20").set("HoleEnabled", "1").set("HolePosition", "3").set("HoleRadius", "0.4");
    return file;
}

// Both kinds of tube, for the tests that hold for both.
using TubeCase = ParameterFile (*)(int);
const TubeCase BothTubes[] = {copiesCase, walkingCase};

RunResult runOk(const std::string& dir, const std::string& arguments) {
    RunResult result = runTubeflowIn(dir, arguments);
    EXPECT_EQ(result.exitStatus, 0) << arguments << "\n" << result.out << result.err;
    return result;
}

// The 13 counters of dir/out/Statistics_export_ConfigN.txt.
std::vector<double> exportCounts(const std::string& dir, int N) {
    const std::vector<std::string> lines =
        readLines(dir + "/out/Statistics_export_Config" + std::to_string(N) + ".txt");
    return lines.size() == 2 ? fields(lines[1], ' ') : std::vector<double>{};
}

// The sum of the cells of dir/out/Image_ConfigN.txt.
double mapSum(const std::string& dir, int N) {
    double sum = 0.0;
    for (const std::string& line : readLines(dir + "/out/Image_Config" + std::to_string(N) + ".txt")) {
        for (const double cell : fields(line, '\t')) sum += cell;
    }
    return sum;
}

// The fields of line 2 of dir/out/Squares_ConfigN.txt.
std::vector<double> squareSums(const std::string& dir, int N) {
    const std::vector<std::string> lines = readLines(dir + "/out/Squares_Config" + std::to_string(N) + ".txt");
    return lines.size() > 1 ? fields(lines[1], ' ') : std::vector<double>{};
}

// A count as the result files write it: a sum of copy weights in full.
std::string exactText(double count) {
    std::ostringstream text;
    text << tubeflow::exactCount(count);
    return text.str();
}

// The sum of the cells of dir/out/Image_ConfigN.txt in the angular window of
// the sample file (within 2 of row and column 10).
double windowSum(const std::string& dir, int N) {
    const std::vector<std::string> rows = readLines(dir + "/out/Image_Config" + std::to_string(N) + ".txt");
    double sum = 0.0;
    for (int r = 8; r <= 12; ++r) {
        const std::vector<double> cells = fields(rows.at(r), '\t');
        for (int col = 8; col <= 12; ++col) sum += cells.at(col);
    }
    return sum;
}

TEST(RotatedCopies, FilesAreTheSameForAnyThreadCountAndBlockSizeFreshAndContinued) {
    const std::vector<std::string> runs = {"--threads 1 --copies 16", "--threads 2 --copies 16 --block 3",
                                           "--threads 7 --copies 16 --block 17"};
    for (const TubeCase tube : BothTubes) {
        std::vector<std::unique_ptr<TempDir>> dirs;
        for (const std::string& arguments : runs) {
            dirs.push_back(std::make_unique<TempDir>());
            tube(800).writeInto(dirs.back()->path());
            runOk(dirs.back()->path(), arguments);
        }
        for (std::size_t i = 1; i < runs.size(); ++i) expectSameResultFiles(dirs[i]->file("out"), dirs[0]->file("out"));
        for (std::size_t i = 0; i < runs.size(); ++i) runOk(dirs[i]->path(), runs[runs.size() - 1 - i]);
        for (std::size_t i = 1; i < runs.size(); ++i) expectSameResultFiles(dirs[i]->file("out"), dirs[0]->file("out"));
        EXPECT_TRUE(exists(dirs[0]->file("out/Squares_Config2.txt")));
        // The tube's second moments, with copies that walk only.
        EXPECT_EQ(exists(dirs[0]->file("out/Squares_Tube.txt")), tube == walkingCase);
    }
}

TEST(RotatedCopies, FilesOverTwoRanksAreThoseOfOneProcess) {
    if (!mpiBuilt()) GTEST_SKIP() << "this build does not run over MPI";
    for (const TubeCase tube : BothTubes) {
        TempDir ranks;
        TempDir one;
        tube(1500).writeInto(ranks.path());
        tube(1500).writeInto(one.path());
        const RunResult result = runUnderMpiIn(ranks.path(), 2, "--threads 2 --copies 64 --block 16");
        ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
        // Rank 1's counts weigh in the files only when it ran a share of the
        // molecules.
        EXPECT_EQ(unevenShares(moleculesByRank(ranks.file("out")), 2, tubeCounts(ranks.file("out")).at("MolNum")), "");
        runOk(one.path(), "--threads 3 --copies 64");
        expectSameResultFiles(ranks.file("out"), one.file("out"));
    }
}

// With copies that walk, a check point of --target-error falls at the
// molecule whose copies bring the transmitted weight to a multiple of the
// check interval, and its errors take each molecule's weight in TR: the run
// stops, before TargetTransmitted, at the same molecule on one thread, on
// three and over two ranks.
TEST(RotatedCopies, WalkingCopiesStopAtTheSameMoleculeForATargetError) {
    for (const std::string criterion : {"--target-error 6%", "--target-error 10% --centre 3"}) {
        const std::string arguments = " --copies 16 " + criterion;
        TempDir one;
        walkingCase(20000).writeInto(one.path());
        const RunResult first = runOk(one.path(), "--threads 1" + arguments);
        EXPECT_NE(first.out.find("The target error of"), std::string::npos) << criterion << ": " << first.out;
        EXPECT_LT(tubeCounts(one.file("out")).at("TR"), 20000) << criterion;
        TempDir three;
        walkingCase(20000).writeInto(three.path());
        runOk(three.path(), "--threads 3 --block 7" + arguments);
        expectSameResultFiles(three.file("out"), one.file("out"), {}, criterion);
        if (!mpiBuilt()) continue;
        TempDir ranks;
        walkingCase(20000).writeInto(ranks.path());
        const RunResult over = runUnderMpiIn(ranks.path(), 2, "--threads 2 --block 16" + arguments);
        ASSERT_EQ(over.exitStatus, 0) << over.out << over.err;
        expectSameResultFiles(ranks.file("out"), one.file("out"), {}, criterion);
    }
}

// With walking copies a run ends where the set's transmitted weight reaches
// the next whole target, so the two runs end where the one does. With a
// target error over a region, a run that stops at a looser target and one
// that goes on to a tighter one give the run to the tighter one: the second
// moments and the products with TR that the continuation read back
// (Squares_Tube.txt: W_TR and R_TR) give its check points the straight run's
// errors, so that it stops at the same molecule and writes the same sums.
TEST(RotatedCopies, TwoRunsOfNGiveTheFilesOfOneRunOf2N) {
    struct Case {
        TubeCase tube;
        int once, first, second;  // TargetTransmitted of the one run and of the two
        std::string onceArguments, firstArguments, secondArguments;
    };
    const std::string centre = " --copies 16 --centre 3 --target-error ";
    const Case cases[] = {
        {copiesCase, 1200, 600, 600, "--threads 3 --copies 32", "--threads 2 --copies 32", "--threads 4 --copies 32"},
        {walkingCase, 1200, 600, 600, "--threads 3 --copies 32", "--threads 2 --copies 32", "--threads 4 --copies 32"},
        {walkingCase, 20000, 20000, 20000, "--threads 3" + centre + "8%", "--threads 2" + centre + "12%",
         "--threads 4 --block 7" + centre + "8%"},
    };
    for (const Case& c : cases) {
        TempDir once;
        TempDir twice;
        c.tube(c.once).writeInto(once.path());
        runOk(once.path(), c.onceArguments);
        c.tube(c.first).writeInto(twice.path());
        runOk(twice.path(), c.firstArguments);
        const double firstTR = tubeCounts(twice.file("out")).at("TR");
        c.tube(c.second).writeInto(twice.path());
        runOk(twice.path(), c.secondArguments);
        expectSameResultFiles(twice.file("out"), once.file("out"), TargetLine, c.secondArguments);
        if (c.once == c.first + c.second) continue;
        // Both runs of a target error stopped before TargetTransmitted.
        EXPECT_LT(firstTR, tubeCounts(once.file("out")).at("TR")) << c.secondArguments;
        EXPECT_LT(tubeCounts(once.file("out")).at("TR"), c.once) << c.secondArguments;
        EXPECT_EQ(fields(readLines(once.file("out/Squares_Tube.txt")).at(2), ' ').size(), 5u);  // ... W_TR R_TR DB_TR
    }
}

// Every copy of a transmitted molecule misses the plane, lands off the map or
// on it: TR = LIS + LOS + the map's sum exactly, with weights of 1/K, for a
// fresh set, a set continued with another K, and a set made without copies
// and continued with them (whose counts then carry on as weights).
// The counting pass of a molecule's copies from the runs of their landing
// codes against a count copy by copy: runs of one cell broken by copies off the map or
// behind the plane, a cell met again at the end of the turn (the first and
// last copies are neighbours on the ring), in between and on a curve that
// comes back along itself, and the window's and the region's copies.
TEST(RotatedCopies, TheCountingPassGivesEveryCellItsCopiesAndTheirSquare) {
    using namespace detail;
    constexpr std::uint64_t Lis = CopyNotLanded;
    constexpr std::uint64_t Los = CopyOffMap;
    constexpr std::uint64_t W = CopyInWindow;
    constexpr std::uint64_t R = CopyInRegion;
    const std::vector<std::vector<std::uint64_t>> cases = {
        {5, 5, Los, 5, 6, 6, 5, Lis},       // runs of cell 5 broken off the map and by cell 6
        {3, 7, 7, 2, 2, 2, 9, 3},           // cell 3 at both ends
        {Lis, Lis, Lis, Lis, Lis, Lis, Lis, Lis},
        {1, 1, 1, 1, 1, 1, 1, 1},
        {0, 15, 0, 15, Los, Los, 15, 0},    // two cells in turn
        {1, 2, 3, 9, 9, 3, 2, 1},           // a curve that comes back along itself
        {6, 10, 11, 7, 10, 14, 11, 6},      // cells met again out of order
        {4 | W, 4 | W, 8 | W | R, Lis, 8 | W | R, 12 | R, Los, 4 | W},
    };
    RunConfiguration c;
    c.ConfigurationCount = 1;
    c.MapCells = 4;
    c.MapSize = 2.0;
    c.AngleBinWidth = 10;
    c.AngleBinCount = 36;
    CopyCarrier carrier = makeCopyCarrier(c, 8);
    const CriterionRegion region;
    const TurnedFlight flight{{}, {}, {0.0, 0.0, 1.0}, {}, {}, {0.0, 0.0, -1.0}};
    // Twice over the cases, the second time through the last rounds of the
    // cells' stamps and past them.
    std::vector<std::vector<std::uint64_t>> rounds = cases;
    rounds.insert(rounds.end(), cases.begin(), cases.end());
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        const std::vector<std::uint64_t>& codes = rounds[round];
        SCOPED_TRACE(::testing::PrintToString(codes));
        if (round == cases.size()) carrier.hits.round = 65533;
        RunTallies tallies = makeTallies<RunTallies>(c, true);
        MoleculeState m;
        std::copy(codes.begin(), codes.end(), carrier.codes.begin());
        const PlacementCopies p = carryCopiesOnto(0, TurnsOfFlight{flight, carrier.turns, DFT},
                                                  copyRunsOf(carrier, codes.size()), c, region, tallies, carrier, m);
        std::map<std::uint32_t, std::int64_t> copies;
        std::uint32_t lis = 0, los = 0, window = 0, inRegion = 0;
        for (const std::uint64_t code : codes) {
            lis += code == Lis;
            los += code == Los;
            if (code >= Los) continue;
            ++copies[static_cast<std::uint32_t>(code)];
            window += (code & W) != 0;
            inRegion += (code & R) != 0;
        }
        for (std::uint32_t cell = 0; cell < 16; ++cell) {
            const std::int64_t n = copies.count(cell) ? copies[cell] : 0;
            EXPECT_EQ(tallies.Maps[0].cells[cell], n) << "cell " << cell;
            EXPECT_EQ(tallies.Maps.squares[0].cells[cell], n * n - n) << "cell " << cell;
        }
        EXPECT_EQ(p.lis, lis);
        EXPECT_EQ(p.los, los);
        EXPECT_EQ(p.window, window);
        EXPECT_EQ(p.inRegion, inRegion);
        EXPECT_EQ(tallies.LIS.squares[0], static_cast<double>(lis) * lis);
        EXPECT_EQ(tallies.W.squares[0], static_cast<double>(window) * window);
        EXPECT_EQ(tallies.R.squares[0], static_cast<double>(inRegion) * inRegion);
        EXPECT_EQ(m.regionPlacements, inRegion > 0 ? 1u : 0u);
        std::int64_t binned = 0;
        for (const std::int64_t n : tallies.ZenithHistogram.cells) binned += n;
        EXPECT_EQ(binned, window);  // every window copy arrives along the normal: zenith column 0
        EXPECT_EQ(carrier.hits.used, 0u);
    }
    EXPECT_EQ(carrier.hits.round, cases.size() - 2) << "the stamps began again at round 1";
}

// The column of an arrival angle from its cosine v, by its bucket, is the
// number of the bins' edges at least v, as a count over every edge gives it:
// at each edge and the doubles beside it, between edges, at and beyond +-1,
// for a v that is not a number, and at random, for bins of every width.
TEST(RotatedCopies, AngleBucketsGiveTheColumnOfEveryCosine) {
    using namespace detail;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const int width : {1, 2, 5, 7, 10, 45, 90, 179, 180, 181, 360}) {
        SCOPED_TRACE(width);
        const AngleBuckets a = makeAngleBuckets(width);
        std::vector<double> edges;
        for (int i = 1; i * width <= 180; ++i) edges.push_back(std::cos(toRadians(static_cast<double>(i * width))));
        const auto column = [&](double v) {
            return static_cast<int>(std::count_if(edges.begin(), edges.end(), [v](double e) { return e >= v; }));
        };
        std::vector<double> values = {-1.5, -1.0, -0.0, 0.0, 1.0, 1.5, std::nan("")};
        for (std::size_t i = 0; i < edges.size(); ++i) {
            values.insert(values.end(), {edges[i], std::nextafter(edges[i], 2.0), std::nextafter(edges[i], -2.0)});
            if (i > 0) values.push_back((edges[i - 1] + edges[i]) / 2);
        }
        for (int i = 0; i < 2000; ++i) values.push_back(uniform(random));
        for (const double v : values) EXPECT_EQ(angleColumn(a, v), column(v)) << v;
        EXPECT_LE(a.slots, 2) << "edges in one bucket";
    }
}

TEST(RotatedCopies, WeightedCountsKeepEveryIdentityExactly) {
    TempDir dir;
    copiesCase(500).writeInto(dir.path());
    runOk(dir.path(), "--threads 2");
    EXPECT_FALSE(exists(dir.file("out/Squares_Config1.txt")));
    runOk(dir.path(), "--threads 2 --copies 64");
    runOk(dir.path(), "--threads 2 --copies 4");
    runOk(dir.path(), "--threads 2");  // a set with copies goes on with one copy each
    for (int N = 1; N <= 2; ++N) {
        const std::vector<double> e = exportCounts(dir.path(), N);
        ASSERT_EQ(e.size(), 13u);
        EXPECT_EQ(e[0], 2000);                               // TR
        EXPECT_EQ(e[7] + e[8] + mapSum(dir.path(), N), e[0]);  // LIS + LOS + the map
        EXPECT_NE(e[8], std::floor(e[8]));                   // weights of 1/64 and 1/4 are left
    }
    EXPECT_TRUE(exists(dir.file("out/Squares_Config2.txt")));
    EXPECT_EQ(readLines(dir.file("out/Molecules.txt")).back(), "Copies: 1");
    // The reference mode does not take such a set.
    const RunResult reference = runTubeflowIn(dir.path());
    EXPECT_EQ(reference.exitStatus, 1);
    EXPECT_NE(reference.err.find("rotated copies"), std::string::npos) << reference.err;
}

// With copies that walk the tube's counts are weights too, and every identity
// the read-back checks still holds (the continuations would be refused
// otherwise): each molecule's copies end somewhere, so MolNum = TR + TRH + BS
// + UT stays the number of molecules run, the next index of Molecules.txt;
// the second moments of the four ends lie between the squares of whole
// molecules and their weights over K.
TEST(RotatedCopies, WalkingCopiesKeepTheTubeIdentitiesExactly) {
    TempDir dir;
    walkingCase(400).writeInto(dir.path());
    runOk(dir.path(), "--threads 2");
    runOk(dir.path(), "--threads 2 --copies 64");
    runOk(dir.path(), "--threads 3 --copies 8");
    runOk(dir.path(), "--threads 2 --total 1500");
    const std::map<std::string, double> t = tubeCounts(dir.file("out"));
    EXPECT_EQ(t.at("MolNum"), t.at("TR") + t.at("TRH") + t.at("BS") + t.at("UT"));
    EXPECT_EQ(std::floor(t.at("TR")), 1500);
    EXPECT_NE(t.at("TR"), 1500);  // weights of copies are left
    EXPECT_EQ(t.at("TR"), t.at("TR_LMC") + t.at("TR_LTC") + t.at("TR_DFT"));
    EXPECT_EQ(readLines(dir.file("out/Molecules.txt"))[2], "Next molecule: " + std::to_string(static_cast<long>(t.at("MolNum"))));
    const std::vector<std::string> squares = readLines(dir.file("out/Squares_Tube.txt"));
    ASSERT_EQ(squares.size(), 4u);  // the heading, the four ends, a line per placement
    const std::vector<double> s = fields(squares[1], ' ');
    ASSERT_EQ(s.size(), 4u);
    const double ends[] = {t.at("TR"), t.at("TRH"), t.at("BS"), t.at("UT")};
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(s[i], ends[i]) << i;
        EXPECT_GE(s[i], ends[i] / 64) << i;
    }
    // A molecule's weight x in LIS, LOS, the angular window or DB is at most
    // its weight in TR, which is at most 1: the sums of the products lie
    // between the sums of x^2 and of x.
    for (int N = 1; N <= 2; ++N) {
        const std::vector<double> products = fields(squares[1 + N], ' ');  // LIS_TR LOS_TR W_TR DB_TR
        const std::vector<double> e = exportCounts(dir.path(), N);
        const std::vector<double> x2 = squareSums(dir.path(), N);         // LIS2 LOS2 DB2 W2
        ASSERT_EQ(products.size(), 4u);
        ASSERT_EQ(x2.size(), 4u);
        const double window = windowSum(dir.path(), N);
        const double counts[] = {e[7], e[8], window, e[12]};
        const int square[] = {0, 1, 3, 2};
        for (int j = 0; j < 4; ++j) {
            EXPECT_LE(x2[square[j]], products[j]) << N << " " << j;
            EXPECT_LE(products[j], counts[j]) << N << " " << j;
        }
        EXPECT_GT(products[3], 0.0) << N;  // molecules desorb back
        EXPECT_GT(products[1], 0.0);
        EXPECT_GT(products[2], x2[3]) << N;  // copies that walk spread a molecule's weight in TR
    }
}

// A continued run of walking copies takes its errors from Squares_Tube.txt:
// a line or field that is missing or damaged, or a product with TR that no
// molecules can give, is refused with the file, line and field, by --check
// and by a run alike, before anything is written.
TEST(RotatedCopies, ADamagedSquaresTubeFileIsRefused) {
    const std::string arguments = "--threads 2 --copies 16 --target-error 90% --centre 3";
    TempDir dir;
    walkingCase(300).writeInto(dir.path());
    runOk(dir.path(), arguments);
    const std::string name = dir.file("out/Squares_Tube.txt");
    const std::vector<std::string> lines = readLines(name);
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> line3 = splitFields(lines[2], ' ');
    ASSERT_EQ(line3.size(), 5u);  // LIS_TR LOS_TR W_TR R_TR DB_TR
    ASSERT_GT(squareSums(dir.path(), 1).at(3), 0.0);  // W2
    const auto text = [&](std::vector<std::string> replaced, std::size_t last, const std::string& ends = "") {
        std::string file = lines[0] + "\n" + (ends.empty() ? lines[1] : ends) + "\n";
        for (std::size_t j = 0; j < replaced.size(); ++j) file += replaced[j] + (j + 1 < replaced.size() ? " " : "\n");
        for (std::size_t i = 3; i < last; ++i) file += lines[i] + "\n";
        return file;
    };
    const auto with = [&](std::size_t field, const std::string& value) {
        std::vector<std::string> changed = line3;
        changed[field] = value;
        return changed;
    };
    // Line 2 (TR2 TRH2 BS2 UT2) with one field changed.
    const auto withEnd = [&](std::size_t field, const std::string& value) {
        std::vector<std::string> changed = splitFields(lines[1], ' ');
        changed.at(field) = value;
        std::string line = changed[0];
        for (std::size_t j = 1; j < changed.size(); ++j) line += " " + changed[j];
        return text(line3, 4, line);
    };
    struct Case {
        std::string what, contents, message;
    };
    const Case cases[] = {
        {"TR2 above TR", withEnd(0, "1000000"), "line 2 field 1: TR2 = 1000000 lies outside [TR^2/MolNum, TR]"},
        {"BS2 below BS^2/MolNum, a negative variance", withEnd(2, "1"), "line 2 field 3: BS2 = 1 lies outside"},
        {"UT2 without uptake", withEnd(3, "0.5"), "line 2 field 4: UT2 = 0.5 lies outside [UT^2/MolNum, UT] = [0, 0]"},
        {"the products of an earlier format", text({line3[0], line3[1]}, 4), "line 3 has 2 fields: expected"},
        {"R_TR left out while R2 is held", text({line3[0], line3[1], line3[2], line3[4]}, 4),
         "line 3 has 4 fields: expected a heading line, a line of TR2 TRH2 BS2 UT2 and 2 lines of LIS_TR LOS_TR W_TR "
         "R_TR (Squares_Config1.txt holds R2) DB_TR"},
        {"DB_TR under the heading of an earlier version", "SUMS OF SQUARED WEIGHTS PER MOLECULE" + text(line3, 4).substr(lines[0].size()),
         "line 3 has 5 fields"},
        {"DB_TR below DB2", text(with(4, "0"), 4), "line 3 field 5: DB_TR = 0 lies outside [DB2"},
        {"a placement's line missing", text(line3, 3), "line 4 is missing"},
        {"W_TR not a sum of copy weights", text(with(2, "-1"), 4), "line 3 field 3 (\"-1\")"},
        {"W_TR below W2", text(with(2, "0"), 4), "line 3 field 3: W_TR = 0 lies outside [W2"},
        {"R_TR above the region's count", text(with(3, "1000000"), 4), "line 3 field 4: R_TR = 1000000 lies outside [R2"},
    };
    for (const Case& c : cases) {
        writeFile(name, c.contents);
        const std::map<std::string, std::string> before = fileSnapshot(dir.file("out"));
        for (const std::string& run : {arguments + " --check", arguments}) {
            const RunResult result = runTubeflowIn(dir.path(), run);
            EXPECT_EQ(result.exitStatus, 1) << c.what << ": " << run;
            EXPECT_NE(result.err.find("Squares_Tube.txt"), std::string::npos) << c.what << ": " << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
        }
        EXPECT_EQ(fileSnapshot(dir.file("out")), before) << c.what;
    }
    std::filesystem::remove(name);
    const std::map<std::string, std::string> before = fileSnapshot(dir.file("out"));
    for (const std::string& run : {arguments + " --check", arguments}) {
        const RunResult result = runTubeflowIn(dir.path(), run);
        EXPECT_EQ(result.exitStatus, 1) << run;
        EXPECT_NE(result.err.find("Squares_Tube.txt is missing"), std::string::npos) << result.err;
    }
    EXPECT_EQ(fileSnapshot(dir.file("out")), before);
}

// Each molecule's weight in LIS, LOS, DB, the angular window or a cell lies
// in [0, 1], so each sum of squares of Squares_ConfigN.txt lies between
// X^2 / N and its count X, N the transmitted molecules (all of them when the
// copies walk): one outside is refused with the file, line and field, by
// --check and by a run alike, before anything is written (a square below
// the bound gave a negative variance, "ste -nan" in the files).
TEST(RotatedCopies, ASquareSumOutsideItsWeightsIsRefused) {
    struct Case {
        TubeCase tube;
        std::string what;
        int N;
        std::size_t line, field;  // from 1, as the refusal names them
        std::string value, message;
    };
    const Case cases[] = {
        {copiesCase, "LOS2 below LOS^2/TR", 1, 2, 2, "1", "line 2 field 2: LOS2 = 1 lies outside [LOS^2/TR, LOS]"},
        {copiesCase, "W2 above the window's count", 2, 2, 4, "1000000",
         "line 2 field 4: W2 = 1000000 lies outside [W^2/TR, W]"},
        {copiesCase, "a cell's square zero where it counts", 1, 13, 11, "0",
         "line 13 field 11: the cell's sum of squares 0 lies outside [C^2/TR, C]"},
        {walkingCase, "LOS2 below LOS^2/MolNum", 2, 2, 2, "0",
         "line 2 field 2: LOS2 = 0 lies outside [LOS^2/MolNum, LOS]"},
    };
    for (const TubeCase tube : BothTubes) {
        TempDir dir;
        tube(300).writeInto(dir.path());
        runOk(dir.path(), "--threads 2 --copies 16");
        for (const Case& c : cases) {
            if (c.tube != tube) continue;
            const std::string name = dir.file("out/Squares_Config" + std::to_string(c.N) + ".txt");
            const std::vector<std::string> lines = readLines(name);
            // The line with its field replaced: line 2 separated by spaces,
            // the rows of cells ended by tabs.
            const char delimiter = c.line == 2 ? ' ' : '\t';
            std::vector<std::string> changed = splitFields(lines.at(c.line - 1), delimiter);
            ASSERT_GT(std::stod(changed.at(c.field - 1)), 0.0) << c.what;
            changed[c.field - 1] = c.value;
            std::string text;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i + 1 != c.line) {
                    text += lines[i] + "\n";
                    continue;
                }
                for (std::size_t j = 0; j < changed.size(); ++j) {
                    text += changed[j] + (delimiter == '\t' || j + 1 < changed.size() ? std::string(1, delimiter) : "");
                }
                text += "\n";
            }
            writeFile(name, text);
            const std::map<std::string, std::string> before = fileSnapshot(dir.file("out"));
            for (const char* run : {"--threads 2 --copies 16 --check", "--threads 2 --copies 16"}) {
                const RunResult result = runTubeflowIn(dir.path(), run);
                EXPECT_EQ(result.exitStatus, 1) << c.what << ": " << run;
                EXPECT_NE(result.err.find("Squares_Config" + std::to_string(c.N) + ".txt " + c.message),
                          std::string::npos)
                    << c.what << ": " << result.err;
            }
            EXPECT_EQ(fileSnapshot(dir.file("out")), before) << c.what;
            std::string original;
            for (const std::string& line : lines) original += line + "\n";
            writeFile(name, original);
        }
        runOk(dir.path(), "--threads 2 --copies 16 --check");  // the file as written is taken
    }
}

// Molecules.txt names the copies exactly when the set holds their squares,
// and Squares_Tube.txt belongs only to a set whose copies walk: a set whose
// copy files disagree is refused, by --check and by a run alike, with every
// file left as it was. (A Squares_Tube.txt whose sums fit the counts, left
// in a set of copies made at the exit, was read as its tube's second
// moments and kept unchanged while TR grew: the transmission's error fell
// to half its value.)
TEST(RotatedCopies, ASetWhoseCopyFilesDisagreeIsRefused) {
    struct Case {
        std::string what;
        void (*damage)(const std::string& out);
        std::string message;
    };
    const Case cases[] = {
        {"Molecules.txt without its copies line",
         [](const std::string& out) {
             std::vector<std::string> lines = readLines(out + "/Molecules.txt");
             ASSERT_EQ(lines.back(), "Copies: 8");
             lines.pop_back();
             std::string text;
             for (const std::string& line : lines) text += line + "\n";
             writeFile(out + "/Molecules.txt", text);
         },
         "Molecules.txt has no line \"Copies: \" but the set holds Squares_Config1.txt"},
        {"a Squares_Tube.txt beside copies made at the exit, its sums those of whole molecules",
         [](const std::string& out) {
             const std::string dir = out.substr(0, out.size() - 4);
             const std::vector<double> e = exportCounts(dir, 1);
             ASSERT_EQ(e.size(), 13u);
             std::string text = "SUMS OF SQUARED WEIGHTS PER MOLECULE\n" + exactText(e[0]) + " 0 " + exactText(e[2]) +
                                " 0\n";  // TR2 = TR, BS2 = BS: weights 0 or 1
             for (int N = 1; N <= 2; ++N) {
                 const std::vector<double> p = exportCounts(dir, N);
                 text += exactText(p[7]) + " " + exactText(p[8]) + " " + exactText(windowSum(dir, N)) + "\n";
             }
             writeFile(out + "/Squares_Tube.txt", text);
         },
         "Squares_Tube.txt is present, but the rotated copies of this tube (a straight exit face without a hole) "
         "are made at the exit"},
        // Before, read as a set of whole molecules: refused for a map cell
        // that "is not a count".
        {"Squares_Config1.txt deleted",
         [](const std::string& out) { std::filesystem::remove(out + "/Squares_Config1.txt"); },
         "Squares_Config1.txt is missing, but"},
        // Before, taken as a set of an older version, which keeps no log;
        // such a version names no copies.
        {"Runs.txt deleted", [](const std::string& out) { std::filesystem::remove(out + "/Runs.txt"); },
         "Runs.txt is missing, but"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        copiesCase(200).writeInto(dir.path());
        runOk(dir.path(), "--threads 2 --copies 8");
        c.damage(dir.file("out"));
        const std::map<std::string, std::string> before = fileSnapshot(dir.file("out"));
        for (const char* run : {"--threads 2 --copies 8 --check", "--threads 2 --copies 8"}) {
            const RunResult result = runTubeflowIn(dir.path(), run);
            EXPECT_EQ(result.exitStatus, 1) << c.what << ": " << run;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
        }
        EXPECT_EQ(fileSnapshot(dir.file("out")), before) << c.what;
    }
}

// With copies that walk, the transmitted molecules are a sum of copy
// weights: an interrupted run tells what it added in full, as the set holds
// it. Where a stop falls is a matter of time, and the weight a run adds is
// now and then whole (or nothing, under load), which cannot tell the full
// weight from its whole part: the set is interrupted again, continued, until
// a run has added a weight that is not whole, each run telling its own
// weight in full. With 64 copies a run's weight is whole about one time in
// 64; eight runs all whole or empty do not happen. The target is one that
// no interrupted run reaches, yet small enough that a continuation of it
// keeps the sums of squared copy weights within what the files hold (a
// target of 2 * 10^9 was refused as soon as a short first run had made the
// rate of BS2 per transmitted molecule known).
TEST(RotatedCopies, AnInterruptedRunOfWalkingCopiesTellsItsTransmittedWeightInFull) {
    TempDir dir;
    walkingCase(100000000).writeInto(dir.path());
    const auto transmitted = [&dir] {
        if (!exists(dir.file("out/Statistics_export_Config1.txt"))) return 0.0;
        return exportCounts(dir.path(), 1).at(0);
    };
    bool toldAFraction = false;
    for (int run = 1; run <= 8 && !toldAFraction; ++run) {
        const double before = transmitted();
        ASSERT_EQ(interruptedRunIn(dir.path(), {"--threads", "2", "--copies", "64", "--block", "16"},
                                   std::chrono::milliseconds(150 * run))
                      .first,
                  130)
            << readFile(dir.file("run.err"));
        const double added = transmitted() - before;  // sums of 1/64: exact
        const std::string told = "nterrupted after " + exactText(added) + " of 100000000 transmitted molecules";
        EXPECT_NE(readFile(dir.file("run.out")).find(told), std::string::npos) << readFile(dir.file("run.out"));
        EXPECT_NE(readFile(dir.file("out/Progress.txt")).find(told), std::string::npos);
        toldAFraction = added != std::floor(added);
    }
    EXPECT_TRUE(toldAFraction) << "eight interrupted runs each added a whole transmitted weight";
}

// The end-of-run lines give each of the tube's coefficients with the error
// that Statistics_Tube.txt gives it (to its two digits): binomial for whole
// molecules, from the second moments where copies walk through a tube with a
// hole, in both modes.
TEST(RotatedCopies, TheEndOfRunLinesGiveTheErrorsOfTheFiles) {
    struct Case {
        TubeCase tube;
        const char* arguments;
    };
    const Case cases[] = {{walkingCase, ""}, {walkingCase, "--threads 2"}, {copiesCase, "--threads 2 --copies 16"},
                          {walkingCase, "--threads 2 --copies 16"}};
    for (const Case& c : cases) {
        TempDir dir;
        c.tube(300).writeInto(dir.path());
        const RunResult result = runOk(dir.path(), c.arguments);
        // The reference mode's standard output stays as it always was.
        const std::string& console = *c.arguments ? result.out : result.err;
        const std::vector<std::string> file = readLines(dir.file("out/Statistics_Tube.txt"));
        const std::pair<const char*, const char*> names[] = {{"transmission coefficient ", "Transmission"},
                                                             {"backscatter ", "Backscatter"},
                                                             {"through the hole ", "Transmission through hole"},
                                                             {"uptake ", "Uptake"}};
        for (const auto& [words, name] : names) {
            const std::string key = std::string(name) + " Coefficient = ";
            double filed = NAN;
            for (const std::string& line : file) {
                if (line.rfind(key, 0) == 0 && line.find(" ste ") != std::string::npos) {
                    filed = std::strtod(line.c_str() + line.find(" ste ") + 5, nullptr);
                }
            }
            const std::size_t at = console.find(", " + std::string(words)) != std::string::npos
                                       ? console.find(", " + std::string(words)) + 2
                                       : console.find(words);
            ASSERT_NE(at, std::string::npos) << c.arguments << ": " << console;
            const std::size_t pm = console.find(" +- ", at);
            const std::size_t next = console.find(',', at);
            if (std::isnan(filed)) {  // a count of zero has no error, in the file or on the console
                EXPECT_TRUE(pm == std::string::npos || pm > next) << c.arguments << " " << name << ": " << console;
                continue;
            }
            ASSERT_NE(pm, std::string::npos) << c.arguments << " " << name << ": " << console;
            const double told = std::strtod(console.c_str() + pm + 4, nullptr);
            const double digit = std::pow(10.0, std::floor(std::log10(filed)) - 1);  // the second digit's unit
            EXPECT_NEAR(told, filed, 0.5001 * digit) << c.arguments << " " << name << ": " << console;
        }
    }
}

// A set of walking copies written before Squares_Tube.txt kept DB_TR (the
// heading of the moments alone, no DB_TR on the placements' lines) is read
// and continued: DB2 stands for the products of its molecules, the least
// they can be, and the continued set writes them, with this run's exact
// products added, under the heading of this version.
TEST(RotatedCopies, ASquaresTubeFileWithoutDesorptionProductsIsContinued) {
    TempDir dir;
    walkingCase(300).writeInto(dir.path());
    runOk(dir.path(), "--threads 2 --copies 16");
    const std::string name = dir.file("out/Squares_Tube.txt");
    std::vector<std::string> lines = readLines(name);
    ASSERT_EQ(lines.size(), 4u);
    std::string earlier = "SUMS OF SQUARED WEIGHTS PER MOLECULE\n" + lines[1] + "\n";
    for (std::size_t i = 2; i < lines.size(); ++i) earlier += lines[i].substr(0, lines[i].rfind(' ')) + "\n";
    writeFile(name, earlier);
    const double DB2 = squareSums(dir.path(), 1).at(2);
    ASSERT_GT(DB2, 0.0);
    runOk(dir.path(), "--threads 2 --copies 16 --check");
    walkingCase(200).writeInto(dir.path());
    runOk(dir.path(), "--threads 2 --copies 16");
    lines = readLines(name);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "SUMS OF SQUARED WEIGHTS AND OF PRODUCTS WITH TR PER MOLECULE");
    const std::vector<double> products = fields(lines[2], ' ');  // LIS_TR LOS_TR W_TR DB_TR
    ASSERT_EQ(products.size(), 4u);
    EXPECT_GT(products[3], DB2);
    EXPECT_LE(products[3], exportCounts(dir.path(), 1).at(12));
    EXPECT_LE(squareSums(dir.path(), 1).at(2), products[3]);
}

TEST(RotatedCopies, BadUseIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string arguments;
        int status;
        std::string message;
        const char* ExitAngle = "0";  // of a tube of length 0.5
    };
    const Case cases[] = {
        {"--copies 16", 2, "parallel mode"},
        {"--threads 2 --copies 3", 2, "power of two"},
        {"--threads 2 --copies 2048", 2, "power of two"},
        {"--threads 2 --copies x", 2, "power of two"},
        // A tube whose face dips below the inlet plane is refused before
        // the copies are looked at.
        {"--threads 2 --copies 16", 1, "is -60, whose exit face dips below the inlet plane inside the tube: with "
                                       "TubeLength 0.5", "-60"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        copiesCase(100).set("TubeLength", "0.5").set("ExitAngle", c.ExitAngle).writeInto(dir.path());
        const RunResult result = runTubeflowIn(dir.path(), c.arguments);
        EXPECT_EQ(result.exitStatus, c.status) << c.arguments;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.arguments << ": " << result.err;
        EXPECT_FALSE(exists(dir.file("out/Simulation_Summary.txt"))) << c.arguments;
    }
    // auto takes one copy (none) where the copies would walk through most of
    // the tube (a hole near the inlet): the files of a run without it.
    TempDir automatic;
    TempDir plain;
    walkingCase(300).set("HolePosition", "1").writeInto(automatic.path());
    walkingCase(300).set("HolePosition", "1").writeInto(plain.path());
    runOk(automatic.path(), "--threads 2 --copies auto");
    runOk(plain.path(), "--threads 2");
    expectSameResultFiles(automatic.file("out"), plain.file("out"));
    // A face that dips below the inlet plane is refused with auto too.
    TempDir dipping;
    copiesCase(300).set("TubeLength", "0").set("ExitAngle", "30").writeInto(dipping.path());
    const RunResult dipped = runTubeflowIn(dipping.path(), "--threads 2 --copies auto");
    EXPECT_EQ(dipped.exitStatus, 1) << dipped.err;
    EXPECT_NE(dipped.err.find("whose exit face dips below the inlet plane"), std::string::npos) << dipped.err;
    EXPECT_FALSE(exists(dipping.file("out/Simulation_Summary.txt")));
}

// Field j (from 0) of line `line` (from 0) of `fileName`, cut at `delimiter`,
// given `value`; what it held before.
std::string editField(const std::string& fileName, std::size_t line, std::size_t j, char delimiter,
                      const std::string& value) {
    std::vector<std::string> lines = splitAtLineFeeds(readFile(fileName));
    std::vector<std::string> f;
    std::stringstream in(lines.at(line));
    for (std::string field; std::getline(in, field, delimiter);) f.push_back(field);
    const std::string before = f.at(j);
    f.at(j) = value;
    std::string text;
    for (std::size_t k = 0; k < f.size(); ++k) text += (k > 0 ? std::string(1, delimiter) : "") + f[k];
    lines[line] = text;
    std::string all;
    for (std::size_t k = 0; k < lines.size(); ++k) all += lines[k] + (k + 1 < lines.size() ? "\n" : "");
    writeFile(fileName, all);
    return before;
}

// Adds D to field j of a line, a count or a sum of copy weights.
void addToField(const std::string& fileName, std::size_t line, std::size_t j, char delimiter, double D) {
    const double before = std::stod(editField(fileName, line, j, delimiter, "0"));
    editField(fileName, line, j, delimiter, exactText(before + D));
}

// The set of one parallel run on one placement, grown by D molecules that
// went straight through the tube into LOS, every file that counts them
// edited alike: what a set of that many more molecules holds, in seconds.
void addMoleculesLostOffTheSubstrate(const std::string& out, double D) {
    for (const std::size_t j : {0, 6, 8, 11}) addToField(out + "/Statistics_export_Config1.txt", 1, j, ' ', D);
    for (const std::size_t j : {1, 3}) addToField(out + "/PressureDistribution.txt", 1, j, ' ', D);  // TRflux, Netflux
    for (const std::size_t j : {8, 9, 10}) addToField(out + "/Runs.txt", 1, j, '\t', D);  // Next, molecules, TR
    addToField(out + "/Molecules.txt", 2, 2, ' ', D);                                       // Next molecule: N
}

// Sums of squared copy weights are exact in the files below 2^33 (steps of
// 2^-20 in a double): a set beyond is read, a value above 2^33 being every
// double's multiple of 2^-20, but not continued; a continuation that could
// pass it is refused before the loop, as one that could pass 2^33 in the
// squares of a set of whole molecules it carries on with copies. Below, the
// set continues.
TEST(RotatedCopies, SumsOfSquaresNearTheirExactBoundAreReadAndNotCarriedPastIt) {
    struct Case {
        const char* what;
        bool copies;  // the set's first run with --copies 16 (the continuation has them either way)
        double D;     // molecules added to the set into LOS
        int added;    // TargetTransmitted of the continuation
        const char* refusal;  // "" where the continuation runs
        std::string total = "";  // --total N, for what the set lacks of N in place of TargetTransmitted
    };
    const double bound = std::ldexp(1.0, 33);
    const Case cases[] = {
        {"LOS2 above 2^33", true, bound + 16, 100,
         "out/Squares_Config1.txt: LOS2 = 85899346"},
        {"LOS2 just below 2^33, a short continuation", true, bound - 6000, 100, ""},
        {"LOS2 just below 2^33, a long continuation", true, bound - 6000, 5000,
         "out/Squares_Config1.txt: LOS2 = 85899286"},
        {"whole molecules above 2^33 continued with copies", false, bound, 100,
         "out/Statistics_export_Config1.txt: TR = 8589934"},
        // TargetTransmitted 100, but --total lacks 8589939000 - (2^33 - 6000 + 100) = 10308.
        {"LOS2 just below 2^33, --total far beyond the set", true, bound - 6000, 10308,
         "out/Squares_Config1.txt: LOS2 = 85899286", " --total 8589939000"},
    };
    const std::string figure = " of the set could pass 2^33 = 8589934592, the largest sum of squared copy weights that "
                               "the files hold exactly, in the ";
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile file = ParameterFile::sample(100, 1);
        file.writeInto(dir.path());
        runOk(dir.path(), c.copies ? "--threads 2 --copies 16" : "--threads 2");
        const std::string out = dir.file("out");
        addMoleculesLostOffTheSubstrate(out, c.D);
        if (c.copies) {
            // LOS2 within [LOS^2 / TR, LOS], as the molecules of LOS make it.
            const std::vector<double> counts = exportCounts(dir.path(), 1);
            editField(out + "/Squares_Config1.txt", 1, 1, ' ', exactText(counts[8] - 0.5));
        }
        // Read back as it is: --check reads every file and then tells the headroom.
        file.set("TargetTransmitted", std::to_string(c.added)).set("Seed0", "77").writeInto(dir.path());
        if (!c.total.empty()) file.set("TargetTransmitted", "100").writeInto(dir.path());
        const RunResult check = runTubeflowIn(dir.path(), "--check --threads 2 --copies 16" + c.total);
        EXPECT_EQ(check.err.find("is not a sum of copy weights"), std::string::npos) << c.what << ": " << check.err;
        const auto before = fileSnapshot(out);
        const RunResult run = runTubeflowIn(dir.path(), "--threads 2 --copies 16" + c.total);
        if (*c.refusal == '\0') {
            EXPECT_EQ(check.exitStatus, 0) << c.what << ": " << check.err;
            EXPECT_EQ(run.exitStatus, 0) << c.what << ": " << run.err;
            EXPECT_EQ(runTubeflowIn(dir.path(), "--check --threads 2 --copies 16").exitStatus, 0) << c.what;
            continue;
        }
        for (const RunResult* refused : {&check, &run}) {
            EXPECT_EQ(refused->exitStatus, 1) << c.what;
            EXPECT_NE(refused->err.find(c.refusal), std::string::npos) << c.what << ": " << refused->err;
            EXPECT_NE(refused->err.find(figure + std::to_string(c.added) + " transmitted molecules this run adds"),
                      std::string::npos)
                << c.what << ": " << refused->err;
        }
        EXPECT_EQ(fileSnapshot(out), before) << c.what;
    }
}

// R2, the second moment of the region of --region or --centre, stays with
// the set while every run of it counts over that region: from a fresh run
// or from a set without copies (whose squares are its counts), not once a
// run has counted over another region.
TEST(RotatedCopies, TheRegionsSecondMomentStaysWithTheSetWhileEveryRunCountsOverIt) {
    const std::string region = "--threads 2 --copies 16 --target-error 90% --region 1,3,-1,1";
    TempDir fresh;
    copiesCase(300).writeInto(fresh.path());
    runOk(fresh.path(), region);
    runOk(fresh.path(), region);
    for (int N = 1; N <= 2; ++N) {
        const std::vector<double> sums = squareSums(fresh.path(), N);
        ASSERT_EQ(sums.size(), 9u) << N;
        EXPECT_EQ(std::vector<double>(sums.begin() + 5, sums.end()), (std::vector<double>{8, 12, 13, 16}));
        EXPECT_GT(sums[4], 0.0);
    }
    runOk(fresh.path(), "--threads 2 --copies 16 --target-error 90% --region 0,3,-1,1");
    runOk(fresh.path(), region);
    EXPECT_EQ(squareSums(fresh.path(), 1).size(), 4u);
    // A set of whole molecules goes on with R2 = the region's count.
    TempDir whole;
    copiesCase(300).writeInto(whole.path());
    runOk(whole.path(), "--threads 2");
    std::vector<std::string> rows = readLines(whole.file("out/Image_Config1.txt"));
    double count = 0.0;
    for (int r = 8; r <= 12; ++r) {
        const std::vector<double> cells = fields(rows.at(r), '\t');
        for (int col = 13; col <= 16; ++col) count += cells.at(col);
    }
    runOk(whole.path(), "--threads 2 --copies 16 --target-error 90% --region 1,3,-1,1");
    const std::vector<double> sums = squareSums(whole.path(), 1);
    ASSERT_EQ(sums.size(), 9u);
    EXPECT_GE(sums[4], count);
}

}  // namespace
}  // namespace tubeflow::testing
