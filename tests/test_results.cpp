// The result files byte for byte, the read-back of an earlier run's files, the
// line splitter and the replace-on-commit result file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "physics/section_profile.h"
#include "physics/substrate_maps.h"
#include "physics/substrate.h"
#include "results/configuration_file.h"
#include "results/distributions.h"
#include "results/format.h"
#include "results/image_profiles.h"
#include "results/moment_lines.h"
#include "results/result_file.h"
#include "results/read_back.h"
#include "results/statistics_export.h"
#include "results/substrate_statistics.h"
#include "results/summary.h"
#include "results/tallies.h"
#include "results/text_buffer.h"
#include "results/tube_statistics.h"
#include "tests/test_support.h"

namespace tubeflow {
namespace {

using testing::exists;
using testing::readFile;
using testing::readLines;
using testing::TempDir;
using testing::writeFile;

// What the C library writes for the not-a-number of 0/0 worked out at run time
// (on common hardware its sign bit is set).
std::string nanText() {
    volatile double zero = 0.0;
    std::ostringstream text;
    text << zero / zero;
    return text.str();
}

// The configuration the writers see: `placements` maps of MapCells by
// MapCells cells over MapSize, angle bins of AngleBinWidth degrees, sampling
// planes at `planes`.
RunConfiguration configurationOf(int placements, int MapCells = 0, double MapSize = 0, int AngleBinWidth = 10,
                                 std::vector<double> planes = {}) {
    RunConfiguration c;
    c.ConfigurationCount = placements;
    c.MapCells = MapCells;
    c.MapSize = MapSize;
    c.AngleBinWidth = AngleBinWidth;
    c.AngleBinCount = 360 / AngleBinWidth;
    c.ProfilePlaneCount = static_cast<std::int32_t>(planes.size());
    c.PlanePositions = std::move(planes);
    return c;
}

// Counters of a run of 1000 molecules: 250 transmitted, 700 backscattered, 50
// taken up; a tube-collision count above one million; every transmitted
// molecule's last event a wall collision.
RunTallies counters() {
    RunTallies t;
    t.TC = 1234567, t.MC = -0.0, t.UT = 50, t.BS = 700, t.TR = 250, t.TRH = 0;
    t.TR_LMC = 0, t.TR_LTC = 250, t.TR_DFT = 0;
    return t;
}

class ResultFiles : public ::testing::Test {
protected:
    TempDir dir;
    std::string Path = dir.path() + "/";
    std::string file(const std::string& name) const { return dir.file(name); }
};

TEST_F(ResultFiles, TubeStatisticsFile) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeTubeStatistics(Path, counters(), 725));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Path + "Statistics_Tube.txt\n");
    EXPECT_EQ(readFile(file("Statistics_Tube.txt")),
              "STATISTICS INSIDE THE TUBE\n"
              "\n"
              "Elapsed Time = 725 sec\n"
              "\n"
              "TR: 250\n"
              "TRH: 0\n"
              "BS: 700\n"
              "UT: 50\n"
              "TC: 1.23457e+06\n"
              "MC: 0\n"
              "MolNum: 1000\n"
              "TR_LMC: 0\n"
              "TR_LTC: 250\n"
              "TR_DFT: 0\n"
              "\n"
              "Number of molecules computed = 1000\n"
              "Transmission Coefficient = 0.25 ste 0.0136931 (5.47723%)\n"
              "Transmission through hole Coefficient = 0\n"
              "Backscatter Coefficient = 0.7 ste 0.0144914 (2.0702%)\n"
              "Uptake Coefficient = 0.05 ste 0.00689202 (13.784%)\n"
              "Mean tube collisions per molecule = 1234.57\n"
              "Mean molecule collision per molecule = 0\n"
              "\n"
              "STATISTICS AT TUBE EXIT\n"
              "Number of molecules transmitted = 250\n"
              "LMC Coefficient = 0\n"
              "LTC Coefficient = 1 ste 0 (0%)\n"
              "DFT Coefficient = 0\n"
              "\n");
}

// The parallel mode writes the counts in full; the same file otherwise, the
// lines of counts below a million included.
TEST_F(ResultFiles, TubeStatisticsWithExactCounts) {
    const RunTallies c = counters();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeTubeStatistics(Path, c, 725));
    const std::vector<std::string> rounded = readLines(file("Statistics_Tube.txt"));
    ASSERT_TRUE(writeTubeStatistics(Path, c, 725, true));
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> exact = readLines(file("Statistics_Tube.txt"));
    ASSERT_EQ(exact.size(), rounded.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
        EXPECT_EQ(exact[i], i == 8 ? "TC: 1234567" : rounded[i]) << "line " << i + 1;
    }
}

TEST_F(ResultFiles, TubeStatisticsWithoutTransmissionHaveNoErrorParts) {
    ::testing::internal::CaptureStdout();
    RunTallies t;
    t.TC = 10, t.UT = 300, t.BS = 700;
    ASSERT_TRUE(writeTubeStatistics(Path, t, 1));
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = readLines(file("Statistics_Tube.txt"));
    ASSERT_EQ(lines.size(), 29u);
    EXPECT_EQ(lines[16], "Transmission Coefficient = 0");
    EXPECT_EQ(lines[24], "Number of molecules transmitted = 0");
    EXPECT_EQ(lines[25], "LMC Coefficient = " + nanText());
    EXPECT_EQ(lines[26], "LTC Coefficient = " + nanText());
    EXPECT_EQ(lines[27], "DFT Coefficient = " + nanText());
}

TEST_F(ResultFiles, SubstrateStatisticsFilePerConfiguration) {
    RunTallies t;
    t.TR = 1000;
    t.LIS[0] = 4;
    t.LOS[1] = 100;
    t.DB[1] = 5;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeSubstrateStatistics(Path, configurationOf(2), t, 725));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              Path + "Statistics_Substrate_Config1.txt\n" + Path + "Statistics_Substrate_Config2.txt\n");
    EXPECT_EQ(readLines(file("Statistics_Substrate_Config1.txt"))[4], "LIS: 4");
    EXPECT_EQ(readFile(file("Statistics_Substrate_Config2.txt")),
              "STATISTICS ON THE SUBSTRATE\n"
              "\n"
              "Elapsed Time = 725 sec\n"
              "\n"
              "LIS: 0\n"
              "LOS: 100\n"
              "DB: 5\n"
              "\n"
              "Number of molecules arrived in the mapped zone = 900\n"
              "LIS Coefficient = 0\n"
              "LOS Coefficient = 0.1 ste 0.00948683 (9.48683%)\n"
              "\n"
              "Percentage of substrate-molecules which desorbe back into the tube = 0.5%\n");
    EXPECT_FALSE(exists(file("Statistics_Substrate_Config3.txt")));
}

TEST_F(ResultFiles, ExportFileEndsWithoutLineEnd) {
    RunTallies t = counters();
    t.LIS[1] = 7;
    t.LOS[1] = 100;
    t.DB[1] = 5;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeStatisticsExport(Path, configurationOf(2), t));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              Path + "Statistics_export_Config1.txt\n" + Path + "Statistics_export_Config2.txt\n");
    EXPECT_EQ(readFile(file("Statistics_export_Config1.txt")),
              "STATISTICS OF THE SIMULATION\n250 0 700 50 1234567 0 1000 0 0 0 250 0 0");
    EXPECT_EQ(readFile(file("Statistics_export_Config2.txt")),
              "STATISTICS OF THE SIMULATION\n250 0 700 50 1234567 0 1000 7 100 0 250 0 5");
}

// A run without placements still writes the marker of configuration 1, with
// the tube's counters and zero placement fields, so that it can be continued.
TEST_F(ResultFiles, ExportMarkerOfARunWithoutPlacements) {
    RunTallies t = counters();
    t.LIS[0] = 7;  // belongs to no placement of this run
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeStatisticsExport(Path, configurationOf(0), t));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Path + "Statistics_export_Config1.txt\n");
    EXPECT_EQ(readFile(file("Statistics_export_Config1.txt")),
              "STATISTICS OF THE SIMULATION\n250 0 700 50 1234567 0 1000 0 0 0 250 0 0");
    EXPECT_FALSE(exists(file("Statistics_export_Config2.txt")));
}

// Two 3 x 3 maps: the first all zero, the second with a large count and, in
// its middle row, a cell whose count equals TR.
TEST_F(ResultFiles, ImageAndProfileFiles) {
    const RunConfiguration c = configurationOf(2, 3, 4.0);
    RunTallies t = makeTallies<RunTallies>(c);
    t.TR = 10;
    t.Maps[1].at(0, 2) = 1234567;
    t.Maps[1].at(1, 0) = 10;
    t.Maps[1].at(1, 1) = 1;
    t.Maps[1].at(2, 1) = 3;

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeImageAndProfiles(Path, c, t));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Path + "Image_Config1.txt\n" + Path + "Image_Config2.txt\n" +
                                                            Path + "Profiles_Config1.txt\n" + Path +
                                                            "Profiles_Config2.txt\n");

    EXPECT_EQ(readFile(file("Image_Config1.txt")), "0\t0\t0\t\n0\t0\t0\t\n0\t0\t0\t\n");
    EXPECT_EQ(readFile(file("Profiles_Config1.txt")),
              "Position Counts CountsCoeff Sterr SterrRel FluxCoeff\n"
              "-2 0 0 0 0 0\n"
              "0 0 0 0 0 0\n"
              "2 0 0 0 0 0\n");
    EXPECT_EQ(readFile(file("Image_Config2.txt")), "0\t0\t1234567\t\n10\t1\t0\t\n0\t3\t0\t\n");
    EXPECT_EQ(readFile(file("Profiles_Config2.txt")),
              "Position Counts CountsCoeff Sterr SterrRel FluxCoeff\n"
              "-2 10 1 0 0 1.77\n"
              "0 1 0.1 0.0949 94.9 0.177\n"
              "2 0 0 0 0 0\n");
}

TEST_F(ResultFiles, ProfileOfAnEvenMapIsTheRowAboveTheCentre) {
    const RunConfiguration c = configurationOf(1, 4, 4.0);
    RunTallies t = makeTallies<RunTallies>(c);
    t.TR = 100;
    for (int k = 0; k < 4; ++k) t.Maps[0].at(2, k) = k;  // row 2 of rows 0 to 3
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeImageAndProfiles(Path, c, t));
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = readLines(file("Profiles_Config1.txt"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].substr(0, 5), "-2 0 ");
    EXPECT_EQ(lines[2].substr(0, 9), "-0.667 1 ");
    EXPECT_EQ(lines[3].substr(0, 8), "0.667 2 ");
    EXPECT_EQ(lines[4].substr(0, 4), "2 3 ");
}

TEST_F(ResultFiles, AngularDistributionFile) {
    const RunConfiguration c = configurationOf(0, 0, 0, 7);
    RunTallies t = makeTallies<RunTallies>(c);
    for (int row = 0; row < 3; ++row) {
        t.ZenithHistogram.at(row, 0) = row + 1;
        t.AzimuthHistogram.at(row, 0) = row + 4;
    }
    t.ZenithHistogram.at(2, 50) = 1234567;

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeAngularDistribution(Path, c, t));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Path + "AngularDistributionHistogram.txt\n");

    const std::string text = readFile(file("AngularDistributionHistogram.txt"));
    ASSERT_GE(text.size(), 1u);
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = readLines(file("AngularDistributionHistogram.txt"));
    ASSERT_EQ(lines.size(), 52u);
    EXPECT_EQ(lines[0], "Angle ZenithLMC AzimuthLMC ZenithLTC AzimuthLTC ZenithDFT AzimuthDFT ZenithAll AzimuthAll");
    EXPECT_EQ(lines[1], "3.5 1 4 2 5 3 6 6 15");
    EXPECT_EQ(lines[2], "10.5 0 0 0 0 0 0 0 0");
    EXPECT_EQ(lines[51], "353.5 0 0 0 0 1234567 0 1234567 0");
    for (int j = 0; j < 51; ++j) {
        std::ostringstream angle;
        angle << 7 * j + 3.5 << ' ';
        EXPECT_EQ(lines[j + 1].rfind(angle.str(), 0), 0u) << "bin " << j << ": " << lines[j + 1];
    }
}

TEST_F(ResultFiles, PressureDistributionFile) {
    RunTallies t = counters();
    t.TRflux = {0, 900, 800};
    t.BSflux = {700, 600, 0};
    t.MFPsampling = {0, 0, 7};
    t.MFPsectionCount = {0, 0, 3};
    t.TubeCollCounter = {1, 2, 3};
    t.CollisionCounter = {0, 0, 1234567};

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writePressureDistribution(Path, configurationOf(0, 0, 0, 10, {0, 5, 10}), t));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Path + "PressureDistribution.txt\n");
    // The first plane counts every molecule computed toward the exit; the
    // tallies keep their own count.
    EXPECT_EQ(t.TRflux, (std::vector<double>{0, 900, 800}));
    EXPECT_EQ(readFile(file("PressureDistribution.txt")),
              "Position TRflux BSflux Netflux BSfluxNorm MFPsamplingNorm MFPsectionCount TubeCollCounter "
              "CollisionCounter\n"
              "0 1000 700 300 1 0 0 1 0\n"
              "5 900 600 300 0.857143 0 0 2 0\n"
              "10 800 0 800 0 2.3333333333333335 3 3 1234567\n");
}

TEST_F(ResultFiles, PressureDistributionWithoutBackscatterNormsToZero) {
    const RunConfiguration c = configurationOf(0, 0, 0, 10, {0, 10});
    RunTallies t = makeTallies<RunTallies>(c);
    t.TRflux = {0, 5};
    t.TR = 5;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writePressureDistribution(Path, c, t));
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = readLines(file("PressureDistribution.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "0 5 0 5 0 0 0 0 0");
    EXPECT_EQ(lines[2], "10 5 0 5 0 0 0 0 0");
}

// Exit angle, placement and tilt 0, tube length 10, distance 5, outline half
// width 1.5, map size 4: the substrate frame mirrors z about 7.5 and negates y.
const char* const TubeBlock =
    "0  0  15\n"
    "1  0  15\n"
    "1  0  5\n"
    "0  0  5\n"
    "-1  0  5\n"
    "-1  0  15\n"
    "1.5  0  15\n"
    "1.5  0  5\n"
    "0  0  5\n"
    "-1.5  0  5\n"
    "-1.5  0  15\n"
    "0  0  15\n"
    "0  0  5\n"
    "0  0  0\n"
    "-2  0  0\n"
    "2  0  0\n"
    "%  %  %\n";

// The geometry of those tests, with `placements` placements at distance 5 and
// placement angles 0 and 30, and a hole of radius 0.2 at z 5 when asked.
RunConfiguration geometryOf(int placements, bool HoleEnabled) {
    RunConfiguration c = configurationOf(placements, 0, 4);
    c.TubeLength = 10;
    c.OutlineHalfWidth = 1.5;
    c.HoleEnabled = HoleEnabled;
    c.HoleRadius = 0.2;
    c.HolePosition = 5;
    c.Configurations[0] = {0, 0, 5};
    c.Configurations[1] = {30, 0, 5};
    return c;
}

TEST_F(ResultFiles, GeometryFileOfTheStraightTube) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeConfigurationFile(Path, geometryOf(1, false)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readFile(file("Configuration.txt")), TubeBlock);

    ASSERT_TRUE(writeConfigurationFile(Path, geometryOf(0, false)));
    EXPECT_TRUE(exists(file("Configuration.txt")));
    EXPECT_EQ(readFile(file("Configuration.txt")), "");
}

TEST_F(ResultFiles, GeometryFileWithHoleHas37LineBlocks) {
    // Hole at z 5, perpendicular to the wall, radius 0.2: its edges on the
    // wall are at tube z 4.8 and 5.2, that is substrate z 10.2 and 9.8.
    ASSERT_TRUE(writeConfigurationFile(Path, geometryOf(2, true)));
    const std::vector<std::string> lines = readLines(file("Configuration.txt"));
    ASSERT_EQ(lines.size(), 74u);
    std::string firstBlock;
    for (int k = 0; k < 37; ++k) firstBlock += lines[k] + "\n";
    std::string hole = "0  0  10\n1  0  10\n1  0  10.2\n1.5  0  10.2\n1.5  0  9.8\n1  0  9.8\n";
    for (int k = 0; k < 13; ++k) hole += k % 2 == 0 ? "1  0  10.2\n" : "1  0  9.8\n";
    EXPECT_EQ(firstBlock, std::string(TubeBlock) + hole + "%  %  %\n");
    // Placement 30: the exit centre stays at height 5 above the substrate
    // centre, the inlet centre turns to (-10 sin 30, 0, 5 + 10 cos 30).
    EXPECT_EQ(lines[37], "-5  0  13.6603");
    EXPECT_EQ(lines[40], "0  0  5");
    EXPECT_EQ(lines[53], "%  %  %");
    EXPECT_EQ(lines[73], "%  %  %");
}

TEST_F(ResultFiles, SimulationSummaryListsTheValuesUsed) {
    std::vector<double> Values;
    std::vector<std::string> Names;
    for (int k = 0; k < 40; ++k) {
        Names.push_back("Name" + std::to_string(k));
        Values.push_back(k);
    }
    Values[1] = 1234567;
    Values[2] = 0.5;
    Values[3] = -0.0;
    Values[4] = 0.000125;

    ::testing::internal::CaptureStdout();
    // Values 1 and 5 are integer parameters: written in full, truncated.
    Values[5] = 2147483.9;
    std::vector<bool> integers(Values.size(), false);
    integers[1] = integers[5] = true;
    ASSERT_TRUE(writeSimulationSummaryText(
        Path, simulationSummaryText(Path, "a comment", "version 2", Values, Names, 26 + 3 * 2, integers)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Summary of simulation parameters saved to:\n" + Path + "Simulation_Summary.txt\n");

    const std::string text = readFile(file("Simulation_Summary.txt"));
    const std::string heading = "SIMULATION finished on ";
    ASSERT_GT(text.size(), heading.size() + 26);
    EXPECT_EQ(text.substr(0, heading.size()), heading);
    // The asctime text: 24 characters and its own newline, then the line end.
    EXPECT_EQ(text.substr(heading.size() + 24, 2), "\n\n");
    EXPECT_EQ(text[heading.size() + 3], ' ');
    std::string expected = "Path: " + Path + "\nVersion: version 2\nComment: a comment\n\n";
    expected += "Name0\n0\nName1\n1234567\nName2\n0.5\nName3\n0\nName4\n0.000125\nName5\n2147483\n";
    for (int k = 6; k < 32; ++k) expected += "Name" + std::to_string(k) + "\n" + std::to_string(k) + "\n";
    EXPECT_EQ(text.substr(heading.size() + 26), expected);
}

// The seeds of a continuation against those of the earlier run's summary:
// an exact record compares as integers (seeds are truncated), a record
// rounded to six digits by an older version only as far as it tells.
TEST_F(ResultFiles, SeedsComparedWithTheSummaryAtItsPrecision) {
    struct Case {
        const char* what;
        std::vector<std::string> recorded;  // the earlier run's four seed lines
        std::vector<double> seeds;
        SeedMatch match;
    };
    const Case cases[] = {
        {"the same", {"1", "2", "3", "45678"}, {1, 2, 3, 45678}, SeedMatch::Same},
        {"one truncated to the same integer", {"1", "2", "3", "45678"}, {1, 2, 3, 45678.9}, SeedMatch::Same},
        {"one changed", {"1", "2", "3", "45678"}, {1, 2, 3, 45679}, SeedMatch::Different},
        {"large, recorded in full", {"12345678", "2", "3", "4"}, {12345678, 2, 3, 4}, SeedMatch::Same},
        {"large, recorded rounded", {"1.23457e+07", "2", "3", "4"}, {12345678, 2, 3, 4}, SeedMatch::SameAsRecorded},
        {"large, rounded, another", {"1.23457e+07", "2", "3", "4"}, {12346678, 2, 3, 4}, SeedMatch::Different},
        {"a record cut short", {"1", "2"}, {1, 2, 3, 4}, SeedMatch::Different},
    };
    // Value 0, ConfigurationCount 0, then the seeds, at the same positions in
    // both runs.
    const EarlierPosition samePosition = [](std::size_t position, int, int, std::size_t& earlier) {
        earlier = position;
        return true;
    };
    for (const Case& c : cases) {
        std::string summary = "SIMULATION finished on a day\n\nPath: " + Path + "\nVersion: 1\nComment: \n\n";
        summary += "TargetTransmitted\n10\nConfigurationCount\n0\n";
        for (std::size_t j = 0; j < c.recorded.size(); ++j) {
            summary += "Seed" + std::to_string(j) + "\n" + c.recorded[j] + "\n";
        }
        writeFile(file("Simulation_Summary.txt"), summary);
        std::vector<double> Values = {10, 0};
        Values.insert(Values.end(), c.seeds.begin(), c.seeds.end());
        EXPECT_EQ(earlierSeedMatch(Path, Values, 2, samePosition), c.match) << c.what;
    }
    std::filesystem::remove(file("Simulation_Summary.txt"));
    EXPECT_EQ(earlierSeedMatch(Path, {10, 0, 1, 2, 3, 4}, 2, samePosition), SeedMatch::Different) << "no summary";
}

// The result files are built with std::to_chars: every number must read as
// printf and the streams write it, the edge cases of %g (the switch to an
// exponent, rounding up to a new digit, infinities, not-a-number with its
// sign, the largest precision) and a sweep of random bit patterns alike; an
// exact count as %.0f, a dyadic fraction as %.*f with its fewest binary
// digits.
TEST(TextBuffer, WritesNumbersAsPrintfAndTheStreamsDo) {
    const auto streamText = [](double value, int precision) {
        std::ostringstream out;
        out.precision(precision);
        out << value;
        return out.str();
    };
    const auto exactText = [&streamText](double value, int precision) {
        char text[96];
        const double v = value == 0.0 ? 0.0 : value;
        if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e18) {
            std::snprintf(text, sizeof text, "%.0f", v);
            return std::string(text);
        }
        for (int bits = 1; bits <= 40 && std::isfinite(v) && std::fabs(v) < 1e12; ++bits) {
            if (std::trunc(std::ldexp(v, bits)) != std::ldexp(v, bits)) continue;
            std::snprintf(text, sizeof text, "%.*f", bits, v);
            std::string digits = text;
            while (digits.back() == '0') digits.pop_back();
            return digits;
        }
        return streamText(v, precision);
    };
    const auto check = [&](double value, int precision) {
        EXPECT_EQ(TextBuffer().general(value, precision).text(), streamText(value, precision))
            << value << " at precision " << precision;
        EXPECT_EQ(TextBuffer().exactCount(value, precision).text(), exactText(value, precision))
            << value << " at precision " << precision;
    };
    volatile double zero = 0.0;
    const double edges[] = {0.0, -0.0, 1.0, -2.5, 9.995, 999.5, 99999.5, 1e-5, 9.9995e-5, 1e-4, 123456.0,
                            1234567.0, 0.0009765625, 12345.5 + 0.0009765625, 9007199254740993.0, 1e17, 1e18,
                            1e300, 4.9e-324, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), zero / zero, -(zero / zero)};
    for (const double value : edges) {
        for (const int precision : {0, 1, 3, 6, 17, 30}) check(value, precision);
    }
    std::mt19937_64 bits(20261218);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t word = bits();
        double value = 0.0;
        std::memcpy(&value, &word, sizeof value);
        check(value, 1 + i % 17);
        check(std::ldexp(static_cast<double>(word >> 11), -static_cast<int>(word % 90)), 3);  // counts, weights
        // A cell in units of 2^-b molecule, as a map with rotated copies and
        // its squares hold them.
        const auto units = static_cast<std::int64_t>(word >> (11 + i % 40));
        const int b = 1 + i % 24;
        EXPECT_EQ(TextBuffer().units(units, b, 3).text(), exactText(std::ldexp(static_cast<double>(units), -b), 3))
            << units << " units of 2^-" << b;
    }
    EXPECT_EQ(TextBuffer().count(-9223372036854775807 - 1).put('\t').count(0).text(), "-9223372036854775808\t0");
    EXPECT_EQ(TextBuffer().units(3 * 1024 + 1, 10, 3).put(' ').units(7, 0, 3).put(' ').units(-512, 10, 3).text(),
              "3.0009765625 7 -0.5");
}

// A map written and read back whole, with lines that cross the reader's
// blocks of 64 KiB and lines longer than one block, of counts and of sums of
// copy weights (units of 2^-10 molecule); a damaged last cell is refused with
// its line and field.
TEST_F(ResultFiles, MapFilesReadBackWhatWasWritten) {
    struct Case {
        int rows;
        int columns;
        int unitBits;
    };
    for (const Case& c : {Case{300, 300, 0}, Case{2, 5000, 0}, Case{200, 200, 10}}) {
        CountGrid map(c.rows, c.columns);
        for (std::size_t k = 0; k < map.cells.size(); ++k) {
            map.cells[k] = static_cast<std::int64_t>((k * 2654435761u) % 9007199254740993u);
        }
        const std::string name = file("Image_Config1.txt");
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(writeImageFile(name, map, c.unitBits));
        ::testing::internal::GetCapturedStdout();
        CountGrid read(c.rows, c.columns);
        bool rounded = false;
        EXPECT_EQ(readImageFile(name, read, c.unitBits, rounded), "") << c.columns;
        EXPECT_EQ(read.cells, map.cells) << c.columns;
        EXPECT_FALSE(rounded) << c.columns;

        std::string text = readFile(name);
        text.insert(text.size() - 2, "x");  // behind the last cell of the last line
        writeFile(name, text);
        EXPECT_NE(readImageFile(name, read, c.unitBits, rounded)
                      .find(" line " + std::to_string(c.rows) + " field " + std::to_string(c.columns) + " ("),
                  std::string::npos)
            << c.columns;
    }
}

TEST(SplitFields, CutsFieldsAtTheDelimiter) {
    struct Case {
        const char* line;
        char delimiter;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"1\t2\t3\t", '\t', {"1", "2", "3"}},  // a trailing tab opens no field
        {"1\t\t3", '\t', {"1", "", "3"}},       // an empty field between two is one
        {"1234567 -0.5 7", ' ', {"1234567", "-0.5", "7"}},
        {"42", ' ', {"42"}},
        {"", ' ', {}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitFields(c.line, c.delimiter), c.fields) << '"' << c.line << '"';
}

// The tallies of a run with two configurations, as the writers and the
// read-back see them; its angular windows are the cells within 1 of row 2,
// column 2.
struct TwoPlacements : RunTallies {
    static constexpr int Configurations = 2;
    static constexpr int MapCells = 4;
    static constexpr int Planes = 5;
    RunConfiguration c;

    TwoPlacements() : c(configurationOf(Configurations, MapCells, 8.0, 10, {0, 2.5, 5, 7.5, 10})) {
        c.AngularWindowRow = 2;
        c.AngularWindowColumn = 2;
        c.AngularWindowSize = 2;
        static_cast<RunTallies&>(*this) = makeTallies<RunTallies>(c);
    }

    bool writeAll(const std::string& Path) const {
        bool complete = writeImageAndProfiles(Path, c, *this);
        complete &= writeAngularDistribution(Path, c, *this);
        complete &= writePressureDistribution(Path, c, *this);
        complete &= writeStatisticsExport(Path, c, *this);
        return complete;
    }

    ReadBack readBack(const std::string& Path) { return readBackResults(Path, c, *this); }
};

TEST_F(ResultFiles, ReadBackRestoresWhatTheWritersWrote) {
    TwoPlacements written;
    for (int n = 0; n < TwoPlacements::Configurations; ++n) {
        for (int r = 0; r < TwoPlacements::MapCells; ++r) {
            for (int c = 0; c < TwoPlacements::MapCells; ++c) written.Maps[n].at(r, c) = 100 * n + 10 * r + c;
        }
    }
    written.Maps[1].at(3, 3) = 2000000000;  // counts are exact however large
    for (int row = 0; row < 3; ++row) {
        for (int bin = 0; bin < 36; ++bin) {
            written.ZenithHistogram.at(row, bin) = 1000 * row + bin;
            written.AzimuthHistogram.at(row, bin) = 7 * bin + row;
        }
    }
    written.TC = 12345678901;  // written in full, restored exactly
    written.MC = 321;
    written.UT = 50;
    written.BS = 700;
    written.TR = 250;
    written.TRH = 3;
    written.TR_LMC = 20;
    written.TR_LTC = 200;
    written.TR_DFT = 30;
    written.LIS = {5, 6};
    written.LOS = {7, 8};
    written.DB = {9, 10};
    for (int k = 0; k < TwoPlacements::Planes; ++k) {
        // The counts of one set: the writer adds MolNum at the inlet plane,
        // where BSflux is BS, and the net flux never grows along the tube.
        written.TRflux[k] = k == 0 ? 0 : 900 - 100 * k;
        written.BSflux[k] = 700 - 100 * k;
        written.MFPsectionCount[k] = k;
        // Path lengths on the grid of the profile, with all their digits.
        written.MFPsampling[k] = profilePiece(123456.789012345 * k);
        written.TubeCollCounter[k] = 10 * k;
        written.CollisionCounter[k] = 3000000 * k;
    }
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(written.writeAll(Path));
    ::testing::internal::GetCapturedStdout();

    TwoPlacements restored;
    restored.MFPsampling.assign(TwoPlacements::Planes, 42.0);
    restored.LIS[2] = 99;
    ASSERT_EQ(restored.readBack(Path).refusal, "");

    for (int n = 0; n < TwoPlacements::Configurations; ++n) EXPECT_EQ(restored.Maps[n].cells, written.Maps[n].cells) << n;
    EXPECT_EQ(restored.ZenithHistogram.cells, written.ZenithHistogram.cells);
    EXPECT_EQ(restored.AzimuthHistogram.cells, written.AzimuthHistogram.cells);
    EXPECT_EQ(restored.TC, written.TC);
    EXPECT_EQ(restored.MC, written.MC);
    EXPECT_EQ(restored.UT, written.UT);
    EXPECT_EQ(restored.BS, written.BS);
    EXPECT_EQ(restored.TR, written.TR);
    EXPECT_EQ(restored.TRH, written.TRH);
    EXPECT_EQ(restored.TR_LMC, written.TR_LMC);
    EXPECT_EQ(restored.TR_LTC, written.TR_LTC);
    EXPECT_EQ(restored.TR_DFT, written.TR_DFT);
    ConfigurationCounts expectedLIS = written.LIS;
    expectedLIS[2] = 99;  // beyond the configurations: untouched
    EXPECT_EQ(restored.LIS, expectedLIS);
    EXPECT_EQ(restored.LOS, written.LOS);
    EXPECT_EQ(restored.DB, written.DB);
    // The molecules computed that the writer added into TRflux[0] are not
    // read back, so that the continued run does not count them twice.
    EXPECT_EQ(restored.TRflux[0], 0.0);
    EXPECT_EQ(std::vector<double>(restored.TRflux.begin() + 1, restored.TRflux.end()),
              std::vector<double>(written.TRflux.begin() + 1, written.TRflux.end()));
    EXPECT_EQ(restored.BSflux, written.BSflux);
    EXPECT_EQ(restored.MFPsectionCount, written.MFPsectionCount);
    EXPECT_EQ(restored.TubeCollCounter, written.TubeCollCounter);
    EXPECT_EQ(restored.CollisionCounter, written.CollisionCounter);
    // The path length comes back exactly from its mean per flight.
    EXPECT_EQ(restored.MFPsampling, written.MFPsampling);
}

// A valid set of files with one field replaced: the read-back refuses it,
// naming the file, the line and the field.
TEST_F(ResultFiles, ReadBackRefusesDamagedFiles) {
    TwoPlacements written;
    written.TR = 10;
    written.TR_LTC = 10;
    written.LIS = {10, 10};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(written.writeAll(Path));
    ::testing::internal::GetCapturedStdout();
    const std::string exportFile = "Statistics_export_Config1.txt";
    const std::string exportLine = "STATISTICS OF THE SIMULATION\n";

    struct Case {
        const char* what;
        std::string file;
        std::string contents;  // replaces the file; "" removes it
        std::string expected;  // in the refusal
    };
    const std::string zeroRow = "0 0 0 0 0 0 0 0 0\n";
    const std::string angularRows = [&] {
        std::string rows;
        for (int j = 1; j < 36; ++j) rows += zeroRow;
        return rows;
    }();
    const std::string angularHeading =
        "Angle ZenithLMC AzimuthLMC ZenithLTC AzimuthLTC ZenithDFT AzimuthDFT ZenithAll AzimuthAll\n";
    const std::string pressureHeading =
        "Position TRflux BSflux Netflux BSfluxNorm MFPsamplingNorm MFPsectionCount TubeCollCounter "
        "CollisionCounter\n";
    const Case cases[] = {
        {"a negative count", exportFile, exportLine + "10 0 -5 0 0 0 5 10 0 0 10 0 0", "line 2 field 3 (\"-5\")"},
        {"a count that is not whole", exportFile, exportLine + "10 0 0 0 0.1 0 10 10 0 0 10 0 0",
         "line 2 field 5 (\"0.1\")"},
        {"a count beyond 2^53", exportFile, exportLine + "10 0 0 0 99999999999999999999 0 10 10 0 0 10 0 0",
         "field 5 (\"99999999999999999999\") is not a count: a whole number from 0 to 9007199254740992"},
        {"a NUL byte inside a field", exportFile, exportLine + "10 0 0 0 1" + std::string(1, '\0') + "5 0 10 10 0 0 10 0 0",
         "line 2 field 5 (\"1\\x005\")"},
        {"not a number", exportFile, exportLine + "10 0 0 0 nan 0 10 10 0 0 10 0 0", "field 5 (\"nan\")"},
        {"a damaged heading", exportFile, "STATISTICS OF THE SIMULATIOM\n10 0 0 0 0 0 10 10 0 0 10 0 0",
         "line 1 is not the heading"},
        {"a field missing", exportFile, exportLine + "10 0 0 0 0 0 10 10 0 0 10 0", "line 2 has 12 fields"},
        {"the tube's counters differ between placements", "Statistics_export_Config2.txt",
         exportLine + "11 0 0 0 0 0 11 10 0 0 10 0 0", "field 1 is 11 but 10 in"},
        {"a negative map cell", "Image_Config2.txt", "0\t0\t0\t0\t\n0\t-1\t0\t0\t\n0\t0\t0\t0\t\n0\t0\t0\t0\t\n",
         "Image_Config2.txt line 2 field 2 (\"-1\")"},
        {"an empty map field", "Image_Config1.txt", "0\t0\t0\t0\t\n0\t\t0\t0\t\n0\t0\t0\t0\t\n0\t0\t0\t0\t\n",
         "Image_Config1.txt line 2 field 2 (\"\")"},
        {"a map cut short", "Image_Config1.txt", "0\t0\t0\t0\t\n0\t0\t0\t0\t\n",
         "Image_Config1.txt line 3 is missing"},
        {"a map line too many", "Image_Config1.txt",
         "0\t0\t0\t0\t\n0\t0\t0\t0\t\n0\t0\t0\t0\t\n0\t0\t0\t0\t\n0\t0\t0\t0\t\n",
         "Image_Config1.txt line 5 is one line more"},
        {"a map cell in rounded form", "Image_Config1.txt",
         "0\t0\t0\t0\t\n0\t1e+06\t0\t0\t\n0\t0\t0\t0\t\n0\t0\t0\t0\t\n", "line 2 field 2 (\"1e+06\")"},
        {"a negative histogram cell", "AngularDistributionHistogram.txt",
         angularHeading + "5 0 0 -3 0 0 0 0 0\n" + angularRows, "AngularDistributionHistogram.txt line 2 field 4"},
        {"an infinite angle", "AngularDistributionHistogram.txt", angularHeading + "inf 0 0 0 0 0 0 0 0\n" + angularRows,
         "line 2 field 1 (\"inf\") is not a finite decimal number"},
        {"a crossing count that is not a number", "PressureDistribution.txt",
         pressureHeading + "0 10 0 10 0 0 0 0 0\n2.5 -nan 0 0 0 0 0 0 0\n" + zeroRow + zeroRow + zeroRow,
         "PressureDistribution.txt line 3 field 2 (\"-nan\")"},
        {"a missing file", "PressureDistribution.txt", "", "PressureDistribution.txt cannot be opened"},
    };
    for (const Case& c : cases) {
        const std::string name = file(c.file);
        const std::string original = readFile(name);
        if (c.contents.empty()) {
            std::filesystem::remove(name);
        } else {
            writeFile(name, c.contents);
        }
        TwoPlacements restored;
        const ReadBack readBack = restored.readBack(Path);
        EXPECT_NE(readBack.refusal.find(Path + c.file), std::string::npos) << c.what << ": " << readBack.refusal;
        EXPECT_NE(readBack.refusal.find(c.expected), std::string::npos) << c.what << ": " << readBack.refusal;
        EXPECT_EQ(readBack.refusal.find('\0'), std::string::npos) << c.what;
        writeFile(name, original);
    }
    TwoPlacements restored;
    EXPECT_EQ(restored.readBack(Path).refusal, "");
}

// The counts read back must belong to one run.
TEST(MixedSetIdentity, NamesTheIdentityThatFails) {
    TwoPlacements t;
    t.TR = 12;
    t.TR_LMC = 2;
    t.TR_LTC = 6;
    t.TR_DFT = 4;
    t.LIS = {5, 12};
    t.LOS = {3, 0};
    t.Maps[0].at(1, 2) = 3;  // in the window of rows and columns 1 to 3
    t.Maps[0].at(0, 0) = 1;  // outside it
    t.ZenithHistogram.at(1, 4) = 3;
    t.AzimuthHistogram.at(2, 30) = 3;
    const auto check = [](const TwoPlacements& x, bool rounded = false) {
        return mixedSetIdentity("out/", x.c, x, rounded);
    };
    EXPECT_EQ(check(t), "");

    struct Case {
        const char* what;
        void (*change)(TwoPlacements&);
        const char* expected;
    };
    const Case cases[] = {
        {"a map of another run", [](TwoPlacements& x) { x.Maps[1].at(3, 3) = 5; },
         "out/Statistics_export_Config2.txt and out/Image_Config2.txt do not belong to one run: TR = 12 but LIS + "
         "LOS + the sum of the map = 17 (12 + 0 + 5)"},
        {"exit classes of another run", [](TwoPlacements& x) { x.TR_DFT = 5; },
         "out/Statistics_export_Config1.txt do not belong to one run: TR_LMC + TR_LTC + TR_DFT = 13 but TR = 12"},
        {"histograms of another run", [](TwoPlacements& x) { x.ZenithHistogram.at(0, 0) = 1; },
         "out/AngularDistributionHistogram.txt and out/Image_Config1.txt to out/Image_Config2.txt do not belong to "
         "one run: the zenith histograms hold 4 arrivals but the angular windows of the maps 3"},
        {"an azimuth histogram of another run", [](TwoPlacements& x) { x.AzimuthHistogram.at(0, 0) = 0, x.AzimuthHistogram.at(2, 30) = 2; },
         "the azimuth histograms hold 2 arrivals"},
        // Cells and histograms in units of 1/4 molecule: the counts named in
        // full and in molecules, as the files write them (before: rounded to
        // whole molecules, "TR = 12 but ... = 12", and the histograms in
        // units, 4 and 3).
        {"a map of another run of copies",
         [](TwoPlacements& x) {
             x.unitBits = 2;
             x.LIS[0] = 8;  // TR = LIS + LOS + the map's 1 molecule
             x.ZenithHistogram.at(1, 4) = 4;  // as many as the windows hold, in units
             x.AzimuthHistogram.at(2, 30) = 4;
             x.Maps[1].at(3, 3) = 1;
         },
         "out/Statistics_export_Config2.txt and out/Image_Config2.txt do not belong to one run: TR = 12 but LIS + "
         "LOS + the sum of the map = 12.25 (12 + 0 + 0.25)"},
        {"histograms of another run of copies",
         [](TwoPlacements& x) {
             x.unitBits = 2;
             x.LIS[0] = 8;  // TR = LIS + LOS + the map's 1 molecule
             x.ZenithHistogram.at(0, 0) = 1;
         },
         "the zenith histograms hold 1 arrivals but the angular windows of the maps 0.75"},
    };
    for (const Case& c : cases) {
        TwoPlacements x = t;
        c.change(x);
        const std::string found = check(x);
        EXPECT_NE(found.find(c.expected), std::string::npos) << c.what << ": " << found;
    }
    // Counts written rounded by older versions satisfy the identities to six
    // significant digits only.
    TwoPlacements rounded = t;
    rounded.TR = 12345670;
    rounded.TR_LTC = 12345670 - 6;
    rounded.LIS = {12345670 - 8, 12345670};
    EXPECT_NE(check(rounded), "");
    EXPECT_EQ(check(rounded, true), "");
}

TEST_F(ResultFiles, FileExistsAsksTheFileSystem) {
    writeFile(file("present.txt"), "x");
    EXPECT_TRUE(fileExists(file("present.txt")));
    EXPECT_TRUE(fileExists(dir.path()));
    EXPECT_FALSE(fileExists(file("absent.txt")));
}

TEST_F(ResultFiles, ResultFileReplacesTheOldFileOnlyAtCommit) {
    const std::string name = file("result.txt");
    writeFile(name, "old contents\n");
    {
        ResultFile result(name);
        result.stream() << "half written";
        EXPECT_EQ(readFile(name), "old contents\n");  // an uncommitted file leaves the old one
    }
    EXPECT_EQ(readFile(name), "old contents\n");
    EXPECT_FALSE(exists(name + ".tmp"));

    ResultFile result(name);
    result.stream() << "new contents\n";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(result.commit());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(name), "new contents\n");
    EXPECT_FALSE(exists(name + ".tmp"));
}

TEST_F(ResultFiles, ResultFileOfTheLongestEntryName) {
    const std::string name = file(std::string(251, 'a') + ".txt");  // 255 characters, no room for ".tmp"
    ResultFile result(name);
    result.stream() << "complete\n";
    EXPECT_TRUE(result.commit());
    EXPECT_EQ(readFile(name), "complete\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ResultFiles, ResultFileInAMissingDirectoryFails) {
    const std::string name = file("missing/result.txt");
    ResultFile result(name);
    result.stream() << "lost\n";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(result.commit());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tubeflow: could not write " + name + ": No such file or directory\n");
    EXPECT_FALSE(exists(name));
}

TEST_F(ResultFiles, WriterGoesOnAfterAFileItCannotWrite) {
    // A directory in the place of the first image file: the rename over it
    // fails, every other file is written.
    ASSERT_TRUE(std::filesystem::create_directory(file("Image_Config1.txt")));
    const RunConfiguration c = configurationOf(2, 2, 2.0);
    RunTallies t = makeTallies<RunTallies>(c);
    t.TR = 1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(writeImageAndProfiles(Path, c, t));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tubeflow: could not write " + Path + "Image_Config1.txt: Is a directory\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), Path + "Image_Config1.txt\n" + Path + "Image_Config2.txt\n" +
                                                            Path + "Profiles_Config1.txt\n" + Path +
                                                            "Profiles_Config2.txt\n");
    EXPECT_EQ(readFile(file("Image_Config2.txt")), "0\t0\t\n0\t0\t\n");
    EXPECT_TRUE(exists(file("Profiles_Config1.txt")));
    EXPECT_TRUE(exists(file("Profiles_Config2.txt")));
    EXPECT_FALSE(exists(file("Image_Config1.txt.tmp")));
}


// A tally record built as the run's, with one weighted tally more: the
// run's tallies and XT, a per-placement sum of copy weights, whose moments
// come with its member and its one line in forEachWeightedPart.
struct TalliesWithXT : RunTallies {
    Weighted<ConfigurationCounts> XT{};
};

template <class Visit, class... U>
void forEachWeightedPart(Visit&& visit, TalliesWithXT& t, U&... u) {
    tubeflow::forEachWeightedPart(visit, static_cast<RunTallies&>(t), static_cast<RunTallies&>(u)...);
    visit(TallyPart{"XT", PartShape::PerPlacement, -1, Moment::First}, t.XT, u.XT...);
}
template <class Visit, class... U>
void forEachWeightedPart(Visit&& visit, const TalliesWithXT& t, const U&... u) {
    tubeflow::forEachWeightedPart(visit, static_cast<const RunTallies&>(t), static_cast<const RunTallies&>(u)...);
    visit(TallyPart{"XT", PartShape::PerPlacement, -1, Moment::First}, t.XT, u.XT...);
}

template <class T>
std::string momentNamesOn(const T& t, MomentLine line, MomentFields fields) {
    std::string names;
    forEachMomentOnLine(t, line, 0, fields, [&](const auto& field) {
        names += (names.empty() ? "" : " ") + momentName(field.part);
    });
    return names;
}

// The lines of the squares files follow the record: the run's as the files
// hold them, and a weighted tally added in one line takes its fields there,
// its products before those appended to the first layout.
TEST(WeightedTallies, TheSquaresFilesLinesFollowTheRecord) {
    const RunTallies run;
    const TalliesWithXT withXT;
    struct Case {
        const char* what;
        std::string names;
        std::size_t fields;
        std::string expected;
        std::size_t expectedFields;
    };
    const auto names = [](const auto& t, MomentLine line, MomentFields f) { return momentNamesOn(t, line, f); };
    const auto count = [](const auto& t, MomentLine line, MomentFields f) { return momentFieldCount(t, line, f); };
    using L = MomentLine;
    const Case cases[] = {
        {"a placement's squares", names(run, L::PlacementSquares, {false}), count(run, L::PlacementSquares, {false}),
         "LIS2 LOS2 DB2 W2", 4},
        {"with the region's and its cells", names(run, L::PlacementSquares, {true}),
         count(run, L::PlacementSquares, {true}), "LIS2 LOS2 DB2 W2 R2", 9},
        {"the tube's squares", names(run, L::TubeSquares, {}), count(run, L::TubeSquares, {}), "TR2 TRH2 BS2 UT2", 4},
        {"a placement's products", names(run, L::PlacementProducts, {true}), count(run, L::PlacementProducts, {true}),
         "LIS_TR LOS_TR W_TR R_TR DB_TR", 5},
        {"of the first layout", names(run, L::PlacementProducts, {false, false}),
         count(run, L::PlacementProducts, {false, false}), "LIS_TR LOS_TR W_TR", 3},
        {"XT's square", names(withXT, L::PlacementSquares, {true}), count(withXT, L::PlacementSquares, {true}),
         "LIS2 LOS2 DB2 W2 R2 XT2", 10},
        {"XT's product", names(withXT, L::PlacementProducts, {true}), count(withXT, L::PlacementProducts, {true}),
         "LIS_TR LOS_TR W_TR R_TR XT_TR DB_TR", 6},
        {"no square of XT among the tube's", names(withXT, L::TubeSquares, {}), count(withXT, L::TubeSquares, {}),
         "TR2 TRH2 BS2 UT2", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.names, c.expected) << c.what;
        EXPECT_EQ(c.fields, c.expectedFields) << c.what;
    }
}

// The tally added in one line is sized, added at its worth, taken back and
// emptied as the run's own weighted tallies are: its sums as sums of copy
// weights (1/K a copy), its squares and products as second moments (1/K^2).
TEST(WeightedTallies, ATallyAddedInOneLineIsAddedAtItsWorthAndEmptied) {
    RunConfiguration c;
    c.ConfigurationCount = 2;
    c.MapCells = 3;
    c.AngleBinCount = 4;
    TalliesWithXT run = makeTallies<TalliesWithXT>(c, true);
    TalliesWithXT worker = makeTallies<TalliesWithXT>(c, true);
    std::vector<std::string> parts;
    forEachPart([&](const TallyPart& part, const auto&) { parts.push_back(momentName(part)); }, run);
    for (const char* name : {"XT", "XT2", "XT_TR"}) {
        EXPECT_EQ(std::count(parts.begin(), parts.end(), name), 1) << name;
    }
    // A molecule of 3 copies in XT and LIS of placement 2, all of which walked out through the exit.
    const auto count = [](TalliesWithXT& t) {
        for (Weighted<ConfigurationCounts>* part : {&t.XT, &t.LIS}) {
            (*part)[1] += 3;
            part->squares[1] += 9;
            part->withTR[1] += 3 * 3;
        }
    };
    const CountScale perCopy = countScale(4, CopyUnitBits, true);
    count(worker);
    addTallies(run, worker, +1, perCopy);
    for (const Weighted<ConfigurationCounts>* part : {&run.XT, &run.LIS}) {
        EXPECT_EQ((*part)[1], 0.75);
        EXPECT_EQ(part->squares[1], 0.5625);
        EXPECT_EQ(part->withTR[1], 0.5625);
    }
    EXPECT_EQ(worker.XT[1] + worker.XT.squares[1] + worker.XT.withTR[1], 0.0);
    count(worker);
    addTallies(run, worker, -1, perCopy);  // a block given up
    EXPECT_EQ(run.XT[1] + run.XT.squares[1] + run.XT.withTR[1], 0.0);
    count(run);
    clearTallies(run);
    EXPECT_EQ(run.XT[1] + run.XT.squares[1] + run.XT.withTR[1], 0.0);
}

}  // namespace
}  // namespace tubeflow
