// The parameter file reader, the run configuration taken from it, the tallies
// sized from it, and the refusal of parameter files that do not make a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "engine/input/parameters.h"
#include "results/tallies.h"
#include "math/random.h"
#include "math/vector3.h"
#include "tests/result_files.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

using Settings = std::initializer_list<std::pair<const char*, const char*>>;

// The sample file with n configurations and the given values changed.
ParameterFile sampleWith(int n, Settings settings) {
    // The first argument sets TargetTransmitted and the second gives the number of placement
    // blocks, so the file holds 26 + 3n name and value pairs: 26 for n = 0, 29 for n = 1, 32 for n
    // = 2.
    ParameterFile file = ParameterFile::sample(100, n);
    // Setting ConfigurationCount here changes only the number written for it. The placement blocks
    // stay as sample() made them, and the cases with a wrong count depend on that.
    for (const auto& [name, value] : settings) file.set(name, value);
    return file;
}

// Goes through a real file, so opening, line ends and byte-order marks are handled as in a run.
// The file name is fixed: a second call with the same directory replaces the text of the first,
// and a test may do so because each ParameterSet is complete once it is returned.
ParameterSet readText(const TempDir& dir, const std::string& text) {
    const std::string fileName = dir.file("parameters.txt");
    writeFile(fileName, text);
    return readParameterFile(fileName);
}

// The full path from text to checked configuration without starting the program. An InputError
// from either step passes through to the caller.
RunConfiguration configurationOf(const ParameterFile& file) {
    TempDir dir;
    return makeRunConfiguration(readText(dir, file.text()));
}

// Replaces from left to right without looking at replaced text again. `from` must not be empty: an
// empty pattern is found at every position, and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. When "\n" becomes "\r\n", the new line feed
    // would otherwise be found again and get carriage returns without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ParameterFile, ValueLinesReadAsNumbersFlagsAndIntegers) {
    // The same value line as a double (HolePosition), a flag (HoleEnabled)
    // and an integer (AngularWindowOffsetY).
    struct Case {
        // The text of the value line, used as it stands for all three parameters.
        const char* line;
        double number;
        // A flag is set only by a value equal to 1, so 2, -1 and 0.999999 all leave it false.
        bool flag;
        // The number with its fraction cut off towards zero: 7.9 gives 7 and -7.9 gives -7, not
        // -8.
        std::int32_t integer;
    };
    // Leading blanks are skipped, the longest decimal number at the start counts and the rest is
    // ignored; without a number the value is 0. In "0x10" the number ends before the x and gives
    // 0, in ".5e" the e without digits is dropped and gives 0.5, and "+3.e+1x" is 3 times 10, so
    // 30.
    const Case cases[] = {
        {"1", 1.0, true, 1},          {"1.0", 1.0, true, 1},           {"1.000", 1.0, true, 1},
        {"2", 2.0, false, 2},         {"-1", -1.0, false, -1},         {"0.999999", 0.999999, false, 0},
        {"", 0.0, false, 0},          {"  12.5 mm", 12.5, false, 12},  {"letters", 0.0, false, 0},
        {"7.9", 7.9, false, 7},       {"-7.9", -7.9, false, -7},       {"\t1e1 cells", 10.0, false, 10},
        // Decimal numbers only: no infinity, not-a-number or hexadecimal form.
        {"information", 0.0, false, 0}, {"nan", 0.0, false, 0},        {"0x10", 0.0, false, 0},
        {".5e", 0.5, false, 0},       {"+3.e+1x", 30.0, false, 30},    {"-.", 0.0, false, 0},
    };
    for (const Case& c : cases) {
        // With no placement blocks the three parameters have fixed places in the file, and none of
        // the values tried here is refused for any of them.
        const RunConfiguration configuration = configurationOf(
            sampleWith(0, {{"HolePosition", c.line}, {"HoleEnabled", c.line}, {"AngularWindowOffsetY", c.line}}));
        // The comparison is exact, so the reader must return the same double as the compiler does
        // for the literal, for 0.999999 as well.
        EXPECT_EQ(configuration.HolePosition, c.number) << '"' << c.line << '"';
        EXPECT_EQ(configuration.HoleEnabled, c.flag) << '"' << c.line << '"';
        EXPECT_EQ(configuration.AngularWindowOffsetY, c.integer) << '"' << c.line << '"';
    }
}

// One text is read in four forms. The plain line feed form is the reference, and the others must
// give the same content apart from what the missing last line feed takes away.
TEST(ParameterFile, LineEnds) {
    TempDir dir;
    const std::string text = sampleWith(0, {{"MapSize", "12.5"}}).text();
    const ParameterSet lf = readText(dir, text);
    // Fatal on a mismatch, because the checks below index into Values and take the front of Names.
    ASSERT_EQ(lf.Values.size(), 26u);
    EXPECT_EQ(lf.Path, "out/");
    EXPECT_EQ(lf.Version, "test 1");
    EXPECT_EQ(lf.Comment, "a test run");
    EXPECT_EQ(lf.Names.front(), "TargetTransmitted");
    // MapSize is value 16 + 3n, so index 16 without configurations.
    EXPECT_EQ(lf.Values[16], 12.5);

    // A carriage return before each line feed is part of the line end.
    const ParameterSet crlf = readText(dir, replaceAll(text, "\n", "\r\n"));
    // Path, Version and Comment are kept as text, so a carriage return left at the end of a line
    // would show here, while a number would hide it as ignored text.
    EXPECT_EQ(crlf.Path, lf.Path);
    EXPECT_EQ(crlf.Version, lf.Version);
    EXPECT_EQ(crlf.Comment, lf.Comment);
    EXPECT_EQ(crlf.Names, lf.Names);
    EXPECT_EQ(crlf.Values, lf.Values);

    // A byte-order mark before the first line (as some editors write) is not
    // part of Path.
    const ParameterSet marked = readText(dir, "\xEF\xBB\xBF" + replaceAll(text, "\n", "\r\n"));
    // The mark and the carriage returns are combined here, so both must be removed from the first
    // line.
    EXPECT_EQ(marked.Path, lf.Path);
    EXPECT_EQ(marked.Values, lf.Values);

    // The last value line without its line feed is lost, its name is kept.
    const ParameterSet cut = readText(dir, text.substr(0, text.size() - 1));
    // A value counts only when its line is ended by a line feed. The name stands on the line
    // before, which is complete, so there is one name more than values.
    EXPECT_EQ(cut.Values.size(), 25u);
    EXPECT_EQ(cut.Names.size(), 26u);
    // Reading the cut file is no error in itself. The refusal comes from makeRunConfiguration,
    // which needs 26 values for n = 0 and finds 25.
    EXPECT_THROW(makeRunConfiguration(cut), InputError);
}

// Each placement block takes three values from index 2 + 3k, and everything behind the blocks
// moves by 3n. With n = 2 the second block is at 5 to 7, TubeLength at 2 + 6 = 8 and the seeds at
// 28 to 31.
TEST(ParameterFile, LayoutWithTwoConfigurations) {
    ParameterFile file = sampleWith(2, {{"PlacementAngle2", "30"},
                                        {"TiltAngle2", "-30"},
                                        {"Distance2", "4.5"},
                                        {"TubeLength", "7.5"},
                                        {"Seed0", "11"},
                                        {"Seed1", "-22"},
                                        {"Seed2", "33.9"},
                                        {"Seed3", "100000044"}});
    // A pair behind the last seed is read into Values but belongs to no parameter, so 33 values
    // are found and 32 are used.
    file.entries.emplace_back("Unused", "99");
    TempDir dir;
    const ParameterSet parameters = readText(dir, file.text());
    ASSERT_EQ(parameters.Values.size(), 33u);
    EXPECT_EQ(parameters.Values[8], 7.5);
    EXPECT_EQ(parameters.Values[28], 11.0);
    // Seed3 is value 25 + 3n = 31, the last one in use.
    EXPECT_EQ(parameters.Values[31], 100000044.0);

    const RunConfiguration c = makeRunConfiguration(parameters);
    EXPECT_EQ(c.ConfigurationCount, 2);
    EXPECT_EQ(c.ValuesUsed, 32);
    // The first block keeps the distance of the sample, which shows that setting Distance2 reached
    // the second block alone.
    EXPECT_EQ(c.Configurations[0].Distance, 5.0);
    EXPECT_EQ(c.Configurations[1].PlacementAngle, 30.0);
    EXPECT_EQ(c.Configurations[1].TiltAngle, -30.0);
    EXPECT_EQ(c.Configurations[1].Distance, 4.5);
    EXPECT_EQ(c.TubeLength, 7.5);
    // MapCells and AngleBinWidth were not changed. They stand behind the placement blocks, so
    // reading the sample's own numbers confirms the shift by 3n.
    EXPECT_EQ(c.MapCells, 21);
    EXPECT_EQ(c.AngleBinWidth, 10);
    // Seeds are cut to integers like other integer parameters, so 33.9 becomes 33; negative seeds
    // are allowed.
    EXPECT_EQ(c.Seeds, (std::array<std::int32_t, 4>{11, -22, 33, 100000044}));

}

// Follows one configuration from its parameters to the derived sizes and on to the storage of the
// tallies, which must have those sizes and start at zero.
TEST(ParameterFile, DerivedValuesAndTallies) {
    const RunConfiguration c = configurationOf(sampleWith(2, {{"MapCells", "101"},
                                                              {"AngularWindowOffsetY", "-3"},
                                                              {"AngularWindowOffsetX", "4"},
                                                              {"AngleBinWidth", "7"},
                                                              {"ProfilePlaneCount", "3"},
                                                              {"TubeLength", "10"}}));
    // The window is placed from the middle cell of the map: 101 / 2 = 50, so the row is 50 - 3 =
    // 47 and the column 50 + 4 = 54.
    EXPECT_EQ(c.AngularWindowRow, 47);
    EXPECT_EQ(c.AngularWindowColumn, 54);
    // Only whole bins count: 360 / 7 is a little over 51, and the 3 degrees left over get no bin
    // of their own.
    EXPECT_EQ(c.AngleBinCount, 51);
    // Three planes include both ends of the tube, so they are 10 / 2 = 5 apart.
    EXPECT_EQ(c.PlanePositions, (std::vector<double>{0.0, 5.0, 10.0}));

    // A tilted exit: the last plane lies at TubeLength + tan(ExitAngle),
    // each plane formed as (i * span) / (count - 1).
    const RunConfiguration tilted =
        configurationOf(sampleWith(0, {{"ExitAngle", "30"}, {"ProfilePlaneCount", "7"}, {"TubeLength", "10"}}));
    // The span is about 10.577 for a length of 10 and 30 degrees. Seven planes divide it into six
    // steps.
    const double span = 10.0 + std::tan(toRadians(30.0));
    ASSERT_EQ(tilted.PlanePositions.size(), 7u);
    // Compared bit for bit, so the order of operations matters: multiplying i by a step of span /
    // 6 could differ from (i * span) / 6 in the last digit.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(tilted.PlanePositions[i], (i * span) / 6.0) << i;

    // Uses the first configuration, not the tilted one: 2 placements, 101 cells a side, 3 planes
    // and 51 angle bins.
    const RunTallies t = makeTallies<RunTallies>(c);
    EXPECT_EQ(t.TR + t.TRH + t.BS + t.UT + t.TC + t.MC + t.TR_LMC + t.TR_LTC + t.TR_DFT, 0.0);
    for (const ConfigurationCounts* counts : {&t.LIS, &t.LOS, &t.DB}) {
        for (double count : *counts) EXPECT_EQ(count, 0.0);
    }
    // The loop runs over the fixed array of maps, beyond the two in use, so that the unused ones
    // are checked to be empty as well.
    for (int k = 0; k < MaxConfigurations; ++k) {
        const int cells = k < 2 ? 101 : 0;  // storage for the configurations in use only
        EXPECT_EQ(t.Maps[k].rows, cells) << k;
        EXPECT_EQ(t.Maps[k].columns, cells) << k;
        // The cells of a grid lie in one vector of rows times columns, 101 * 101 = 10201 for a map
        // in use and none for the others.
        EXPECT_EQ(t.Maps[k].cells, std::vector<std::int64_t>(cells * cells, 0)) << k;
    }
    // Both histograms have one row per sampling plane and one column per angle bin.
    for (const CountGrid* histogram : {&t.ZenithHistogram, &t.AzimuthHistogram}) {
        EXPECT_EQ(histogram->rows, 3);
        EXPECT_EQ(histogram->columns, 51);
        EXPECT_EQ(histogram->cells, std::vector<std::int64_t>(3 * 51, 0));
    }
    for (const std::vector<double>* perPlane :
         {&t.TRflux, &t.BSflux, &t.MFPsampling, &t.MFPsectionCount, &t.TubeCollCounter, &t.CollisionCounter}) {
        EXPECT_EQ(*perPlane, std::vector<double>(3, 0.0));
    }
}

// The sample with n configurations and `extra` pairs appended.
std::string withPairs(int n, int extra) {
    // The extra pairs follow the seeds and have no meaning for the run; they only count towards
    // the limit of 256 pairs. Callers subtract what the sample already has, so withPairs(0, 256 -
    // 26) gives exactly 256.
    ParameterFile file = ParameterFile::sample(100, n);
    for (int i = 0; i < extra; ++i) file.entries.emplace_back("Unused", "0");
    return file.text();
}

// A sample with ConfigurationCount 30 and a Path of the given length.
std::string thirtyConfigurationsWithPath(std::size_t length) {
    // With 30 configurations the longest result file name is Statistics_Substrate_Config30.txt, 33
    // characters, which the callers subtract from the limit for Path and name together.
    ParameterFile file = ParameterFile::sample(100, 30);
    // "out/" is 4 of the characters, so length must be at least 4; a smaller one would wrap around
    // in the unsigned subtraction.
    file.Path = "out/" + std::string(length - 4, 'p');
    return file.text();
}

// A case text that stands for a parameter file linked to /dev/zero.
constexpr const char* LinkToDevZero = "(a link to /dev/zero)";

// The text is made by a plain function, to which a lambda converts only if it captures nothing.
// Each case therefore builds its file from constants, and only when its turn comes.
struct InputCase {
    const char* what;
    std::string (*text)();
};

// Each case lies on the accepted side of a limit. Many have a partner just beyond it among the
// refused files below, such as 256 and 257 pairs or a drop of 90.9 and 91 percent.
TEST(ParameterFile, LimitsThatStillMakeARun) {
    const InputCase cases[] = {
        {"a flag that reads 2", [] { return sampleWith(0, {{"MolecularFlowOnly", "2"}}).text(); }},
        {"a negative target", [] { return sampleWith(0, {{"TargetTransmitted", "-5"}}).text(); }},
        {"an orifice", [] { return sampleWith(1, {{"TubeLength", "0"}}).text(); }},
        {"no mean free path in molecular flow", [] { return sampleWith(0, {{"MeanFreePath", "0"}}).text(); }},
        {"a pressure drop ignored in molecular flow",
         [] { return sampleWith(0, {{"PressureGradientEnabled", "1"}, {"PressureDropPercent", "500"}}).text(); }},
        {"a pressure drop just short of zero pressure",
         [] {
             // All three settings are needed for the limit to apply: the drop is ignored in
             // molecular flow, and the exit angle enters into the highest drop allowed, 90.90909
             // percent here.
             return sampleWith(0, {{"MolecularFlowOnly", "0"},
                                   {"PressureGradientEnabled", "1"},
                                   {"ExitAngle", "45"},
                                   {"PressureDropPercent", "90.9"}})
                 .text();
         }},
        {"a rising pressure", [] {
             // A negative drop means that the pressure rises along the tube, which has no such
             // upper limit.
             return sampleWith(0, {{"MolecularFlowOnly", "0"},
                                   {"PressureGradientEnabled", "1"},
                                   {"PressureDropPercent", "-300"}})
                 .text();
         }},
        {"a one-cell map without configurations", [] { return sampleWith(0, {{"MapCells", "1"}}).text(); }},
        {"probabilities 0 and 1",
         [] { return sampleWith(0, {{"HoleTransmissionProbability", "0"}, {"UptakeProbability", "1"}}).text(); }},
        {"angle bins of 1 degree", [] { return sampleWith(0, {{"AngleBinWidth", "1"}}).text(); }},
        {"angle bins of 360 degrees", [] { return sampleWith(0, {{"AngleBinWidth", "360"}}).text(); }},
        {"an integer at the 32-bit limit", [] { return sampleWith(0, {{"Seed1", "-2147483648.9"}}).text(); }},
        {"a line of 255 characters",
         [] {
             ParameterFile file = ParameterFile::sample(100, 0);
             // The limit of 255 characters does not count the line feed.
             file.Comment = std::string(255, 'c');
             return file.text();
         }},
        {"256 pairs", [] { return withPairs(0, 256 - 26); }},
        {"a Path that leaves 255 characters", [] { return thirtyConfigurationsWithPath(255 - 33); }},
    };
    for (const InputCase& c : cases) {
        TempDir dir;
        // Reading and checking alone are tried here; no molecule is followed. The message of the
        // case identifies the text, since the exception does not say which one it came from.
        EXPECT_NO_THROW(makeRunConfiguration(readText(dir, c.text()))) << c.what;
    }
}

// Bad input is refused by the whole program with one line on standard error
// that names the file, the line and the parameter, before any output file.
TEST(ParameterFile, BadInputIsRefusedWithOneLine) {
    struct BadCase {
        const char* what;
        // When this is null, not even the directory of the parameter file is created.
        std::string (*text)();  // nullptr: no parameter file at all
        // Begins directly behind the file name, so it carries its own colon or blank and pins the
        // line number.
        const char* start;      // how the message starts, after the file name
        // Looked for anywhere in the message. An empty text is found in any message, so such a
        // case is decided by its start alone.
        const char* reason;     // and a part of its reason
    };
    const BadCase cases[] = {
        {"no file", nullptr, ": cannot open the parameter file", "No such file"},
        {"a long line",
         [] {
             ParameterFile file = ParameterFile::sample(100, 0);
             // One character more than the longest comment accepted above.
             file.Comment = std::string(256, 'c');
             return file.text();
         },
         " line 3: the line is longer than 255 characters", "at most 255"},
        {"257 pairs", [] { return withPairs(1, 257 - 29); }, " line 517: more than 256 name and value pairs", ""},
        {"a value missing",
         [] {
             const std::string text = ParameterFile::sample(100, 2).text();
             // Cuts off the name and the value of the last seed, which leaves 31 complete values.
             // The message gives the line where the value would have been, 6 + 2 * 31 = 68.
             return text.substr(0, text.rfind("Seed3\n"));
         },
         " line 68: Seed3 (value 25 + 3n = 31) is missing", "31 values found, 32 needed"},
        {"a file that ends inside the configurations",
         [] {
             const std::string text = ParameterFile::sample(100, 2).text();
             // Five values remain: the target, the count and the first placement block. The count
             // still says 2, so 26 + 3 * 2 = 32 are needed.
             return text.substr(0, text.find("PlacementAngle2\n"));
         },
         " line 16: PlacementAngle of configuration 2 (value 2 + 3k = 5 with k = 1) is missing",
         "5 values found, 32 needed"},
        {"31 configurations", [] { return sampleWith(1, {{"ConfigurationCount", "31"}}).text(); },
         " line 8: ConfigurationCount (value 1) is 31", "at most 30 substrate configurations are supported"},
        {"negative configurations", [] { return sampleWith(1, {{"ConfigurationCount", "-1"}}).text(); },
         " line 8: ConfigurationCount (value 1) is -1", "cannot be negative"},
        {"a target beyond 32 bits", [] { return sampleWith(1, {{"TargetTransmitted", "3e9"}}).text(); },
         " line 6: TargetTransmitted (value 0) is 3000000000", "does not fit a signed 32-bit integer"},
        {"a seed below 32 bits", [] { return sampleWith(1, {{"Seed2", "-2147483649"}}).text(); },
         " line 60: Seed2 (value 24 + 3n = 27) is -2147483649", "does not fit a signed 32-bit integer"},
        {"a hole probability above 1", [] { return sampleWith(1, {{"HoleTransmissionProbability", "1.5"}}).text(); },
         " line 30: HoleTransmissionProbability (value 9 + 3n = 12) is 1.5", "from 0 to 1"},
        {"a negative uptake probability", [] { return sampleWith(1, {{"UptakeProbability", "-0.1"}}).text(); },
         " line 40: UptakeProbability (value 14 + 3n = 17) is -0.1", "from 0 to 1"},
        {"no mean free path in a gas",
         [] { return sampleWith(1, {{"MolecularFlowOnly", "0"}, {"MeanFreePath", "0"}}).text(); },
         " line 34: MeanFreePath (value 11 + 3n = 14) is 0", "gas-phase collisions are on"},
        {"a pressure drop to zero pressure",
         [] {
             // The same settings as in the accepted case at 90.9 percent, with the drop now just
             // above the limit of 90.90909.
             return sampleWith(1, {{"MolecularFlowOnly", "0"},
                                   {"PressureGradientEnabled", "1"},
                                   {"ExitAngle", "45"},
                                   {"PressureDropPercent", "91"}})
                 .text();
         },
         " line 38: PressureDropPercent (value 13 + 3n = 16) is 91", "must be below 90.90909"},
        {"a pressure gradient in an orifice",
         [] {
             // A tube of length 0 is accepted in molecular flow. It is refused here because a
             // pressure gradient needs a length to act along, so both the gas and the gradient are
             // switched on.
             return sampleWith(1, {{"MolecularFlowOnly", "0"}, {"PressureGradientEnabled", "1"}, {"TubeLength", "0"}})
                 .text();
         },
         " line 16: TubeLength (value 2 + 3n = 5) is 0", "pressure gradient"},
        {"a negative map", [] { return sampleWith(0, {{"MapCells", "-1"}}).text(); },
         " line 36: MapCells (value 15 + 3n = 15) is -1", "cannot be negative"},
        {"a one-cell map", [] { return sampleWith(1, {{"MapCells", "1.5"}}).text(); },
         " line 42: MapCells (value 15 + 3n = 18) is 1.5 (taken as 1)", "at least 2 cells"},
        {"one sampling plane", [] { return sampleWith(1, {{"ProfilePlaneCount", "1"}}).text(); },
         " line 46: ProfilePlaneCount (value 17 + 3n = 20) is 1", "at least 2 sampling planes"},
        {"angle bins of 0 degrees", [] { return sampleWith(1, {{"AngleBinWidth", "0"}}).text(); },
         " line 54: AngleBinWidth (value 21 + 3n = 24) is 0", "from 1 to 360"},
        {"angle bins of 361 degrees", [] { return sampleWith(1, {{"AngleBinWidth", "361"}}).text(); },
         " line 54: AngleBinWidth (value 21 + 3n = 24) is 361", "from 1 to 360"},
        {"an angular window beyond 32 bits", [] { return sampleWith(1, {{"AngularWindowOffsetX", "2147483640"}}).text(); },
         " line 50: AngularWindowOffsetX (value 19 + 3n = 22) is 2147483640", "does not fit"},
        {"a Path too long", [] { return thirtyConfigurationsWithPath(256 - 33); },
         " line 1: Path is 223 characters long",
         "Path + \"Statistics_Substrate_Config30.txt\" would be 256 characters, at most 255"},
        {"a file without line feeds", [] { return std::string(LinkToDevZero); },
         " line 1: the line is longer than 255 characters", "at most 255"},
        {"a Path holding a NUL byte",
         [] {
             ParameterFile file = ParameterFile::sample(100, 1);
             // The length must be given, since a string made from the literal alone would end at
             // the NUL. The byte is the sixth character, counted from 1.
             file.Path = std::string("out/a\0b/", 8);
             return file.text();
         },
         " line 1: Path \"out/a\\0b/\" holds a NUL byte at character 6", "no file name"},
        {"a value missing after a last line without a line feed",
         [] {
             const std::string text = ParameterFile::sample(100, 2).text();
             // Only the final line feed goes, so the value can be seen in the file and yet is not
             // read. The message adds that line, to explain why a value that seems present is
             // called missing.
             return text.substr(0, text.size() - 1);
         },
         " line 68: Seed3 (value 25 + 3n = 31) is missing",
         "; the last line, Seed3 = 45678, has no line feed and is not read"},
        {"values misplaced by a wrong ConfigurationCount",
         [] { return sampleWith(2, {{"ConfigurationCount", "1"}}).text(); },
         " line 30: HoleTransmissionProbability (value 9 + 3n = 12) is 5, a probability must be from 0 to 1",
         "; its name line reads 'HolePosition': ConfigurationCount is 1 but the names suggest 2 placement blocks"},
        {"a value beyond the range of a double", [] { return sampleWith(1, {{"TubeLength", "1e999"}}).text(); },
         " line 16: TubeLength (value 2 + 3n = 5) is inf", "finite"},
        {"a count beyond the range of a double", [] { return sampleWith(1, {{"ConfigurationCount", "-1e400"}}).text(); },
         " line 8: ConfigurationCount (value 1) is -inf", "finite"},
        {"a negative tube", [] { return sampleWith(1, {{"TubeLength", "-1"}}).text(); },
         " line 16: TubeLength (value 2 + 3n = 5) is -1", "cannot be negative"},
        {"an exit face along the tube", [] { return sampleWith(1, {{"ExitAngle", "90"}}).text(); },
         " line 18: ExitAngle (value 3 + 3n = 6) is 90", "between -90 and 90"},
        {"an exit face beyond it", [] { return sampleWith(1, {{"ExitAngle", "-120"}}).text(); },
         " line 18: ExitAngle (value 3 + 3n = 6) is -120", "between -90 and 90"},
        {"a hole along the tube",
         [] { return sampleWith(1, {{"HoleEnabled", "1"}, {"HoleAngle", "-90"}}).text(); },
         " line 26: HoleAngle (value 7 + 3n = 10) is -90", "between -90 and 90"},
        {"a map without area", [] { return sampleWith(1, {{"MapSize", "0"}}).text(); },
         " line 44: MapSize (value 16 + 3n = 19) is 0", "above 0"},
        {"a mirrored map", [] { return sampleWith(1, {{"MapSize", "-10"}}).text(); },
         " line 44: MapSize (value 16 + 3n = 19) is -10", "above 0"},
        {"a placement of 1e308 degrees, infinite in radians",
         [] { return sampleWith(1, {{"PlacementAngle1", "1e308"}}).text(); }, " line 10: PlacementAngle of configuration 1",
         "is 1e+308, an angle must be finite in radians"},
        {"a tilt of -1e308 degrees", [] { return sampleWith(1, {{"TiltAngle1", "-1e308"}}).text(); },
         " line 12: TiltAngle of configuration 1", "an angle must be finite in radians"},
        {"map cells of a subnormal side", [] { return sampleWith(1, {{"MapSize", "1e-320"}}).text(); },
         " line 44: MapSize", "too small or too large for their area to be a number"},
        {"more sampling planes than memory", [] { return sampleWith(1, {{"ProfilePlaneCount", "2147483647"}}).text(); },
         ": not enough memory for 1 substrate maps of MapCells 21 by 21 cells and 2147483647 sampling planes",
         "needed, this machine has"},
    };
    // Relative, because the program is started inside the temporary directory and its messages
    // name the file in this form.
    const std::string fileName = "SimulationParameters/parameters.txt";
    for (const BadCase& c : cases) {
        TempDir dir;
        // The output directory exists before the run, so an empty one afterwards shows that the
        // program wrote nothing, not that it had nowhere to write. is_empty would throw on a
        // missing directory.
        std::filesystem::create_directories(dir.file("out"));
        if (c.text != nullptr) {
            std::filesystem::create_directories(dir.file("SimulationParameters"));
            const std::string text = c.text();
            // Compares the characters, not the pointers. The device delivers NUL bytes without end
            // and never a line feed, so this case finishes only if the reader gives up at the line
            // limit.
            if (text == LinkToDevZero) {
                std::filesystem::create_symlink("/dev/zero", dir.file(fileName));
            } else {
                writeFile(dir.file(fileName), text);
            }
        }
        const RunResult run = runTubeflowIn(dir.path());
        EXPECT_EQ(run.exitStatus, 1) << c.what;
        // rfind with position 0 can match only at the very beginning, so this demands that the
        // error output starts with the file name and the expected text.
        EXPECT_EQ(run.err.rfind(fileName + c.start, 0), 0u) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
        // The first line feed must also be the last character, which makes the output exactly one
        // line. Empty output would pass here, but the check of the beginning has already failed
        // it.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << ": " << run.err;
        // Standard output must stay empty too, so that a refused file leaves nothing there that
        // could be taken for results.
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("out"))) << c.what;
    }
}

// The sample run of 20 molecules onto two placements, with values changed.
ParameterFile runOfTwenty(Settings settings) {
    // Twenty molecules keep each run short, as the whole program is started for every case.
    ParameterFile file = ParameterFile::sample(20, 2);
    for (const auto& [name, value] : settings) file.set(name, value);
    return file;
}

// A file whose name lines or value lines do not say what the table expects
// is run all the same, with one warning line per finding on standard error;
// where the values read are those of the correct file, so is every result
// file (the names in Simulation_Summary.txt aside).
TEST(ParameterFile, MisalignedAndMistypedFilesAreNamedAndRunAlike) {
    struct Case {
        const char* what;
        std::string (*text)();
        // May span several lines. The number of line feeds in it, plus one, is the number of
        // findings expected.
        const char* warning;  // a part of the warning lines, or "" for none
        // When false, the results may rightly differ from the reference run, and only the warnings
        // are checked.
        bool sameValues;      // the values read are those of the correct file
    };
    // The mistyped values with sameValues set are chosen so that the part that is read equals the
    // sample: '20 000' gives 20, '10,5' gives 10 and 'no' gives 0. With bins of 7 degrees 51 * 7 =
    // 357, so the labels are off by 360 - 357 = 3.
    const Case cases[] = {
        {"the correct file", [] { return ParameterFile::sample(20, 2).text(); }, "", true},
        {"names in another case and numbered anew",
         [] {
             // Neither change is a finding: names are compared without regard to case, and the
             // number at the end of a placement name is not held against the file.
             return replaceAll(replaceAll(ParameterFile::sample(20, 2).text(), "TubeLength\n", "tubelength\n"),
                               "Distance2\n", "Distance7\n");
         },
         "", true},
        {"two names swapped",
         [] {
             std::string text = ParameterFile::sample(20, 2).text();
             // A swap needs three steps. If TubeLength were written over ExitAngle directly, both
             // lines would read the same and the last step could not tell them apart.
             text = replaceAll(text, "TubeLength\n", "@\n");
             text = replaceAll(text, "ExitAngle\n", "TubeLength\n");
             return replaceAll(text, "@\n", "ExitAngle\n");
         },
         "line 21: the name line reads 'ExitAngle' where the table expects TubeLength (value 2 + 3n = 8); the "
         "values are taken by position, so the value below it is read as TubeLength\nWarning: "
         "SimulationParameters/parameters.txt line 23: the name line reads 'TubeLength' where the table expects "
         "ExitAngle",
         true},
        {"a blank inside a number", [] { return runOfTwenty({{"TargetTransmitted", "20 000"}}).text(); },
         "line 6: TargetTransmitted (value 0) '20 000' is read as 20; the text after the number is ignored", true},
        {"a decimal comma", [] { return runOfTwenty({{"MapSize", "10,5"}}).text(); },
         "MapSize (value 16 + 3n = 22) '10,5' is read as 10; the text after the number is ignored", true},
        {"a word for a flag", [] { return runOfTwenty({{"HoleEnabled", "no"}}).text(); },
         "line 28: HoleEnabled (value 5 + 3n = 11) 'no' holds no number and is read as 0", true},
        {"the last line without a line feed",
         [] {
             ParameterFile file = runOfTwenty({});
             file.entries.emplace_back("Unused", "4");
             const std::string text = file.text();
             return text.substr(0, text.size() - 1);
         },
         "line 70: the last line, Unused = 4, has no line feed and is not read", true},
        {"a Path without a final slash",
         [] {
             ParameterFile file = runOfTwenty({});
             // Path is put in front of the file names as it is, so "out/run" gives
             // out/runImage_Config1.txt and not a file in a directory run.
             file.Path = "out/run";
             return file.text();
         },
         "line 1: Path 'out/run' does not end with '/', so the result files are named 'out/run' followed by their "
         "names (out/runImage_Config1.txt",
         false},
        {"angle bins that do not divide 360", [] { return runOfTwenty({{"AngleBinWidth", "7"}}).text(); },
         "AngleBinWidth (value 21 + 3n = 27) is 7, which does not divide 360: the azimuth bins of arrivals with "
         "dy < 0 are mirrored from the last bin, so their labels are off by 3 degrees; the nearest divisors of 360 "
         "are 6 and 8",
         false},
        {"a substrate at the exit", [] { return runOfTwenty({{"Distance2", "0"}}).text(); },
         "line 20: the substrate plane of configuration 2 (PlacementAngle 0, TiltAngle 0, Distance 0) cuts the tube",
         false},
        {"a substrate tilted into the tube", [] { return runOfTwenty({{"TiltAngle1", "80"}}).text(); },
         "line 14: the substrate plane of configuration 1 (PlacementAngle 0, TiltAngle 80, Distance 5) cuts the tube",
         false},
        {"no molecule on a fresh run", [] { return runOfTwenty({{"TargetTransmitted", "0"}}).text(); },
         "Note: SimulationParameters/parameters.txt line 6: TargetTransmitted (value 0) is 0: this fresh run follows "
         "no molecule",
         false},
    };
    // The reference run is made once and must outlive the loop, which compares each case with its
    // files.
    TempDir correct;
    ParameterFile::sample(20, 2).writeInto(correct.path());
    // Without a successful reference there is nothing to compare with, so the test ends here on
    // failure.
    ASSERT_EQ(runTubeflowIn(correct.path()).exitStatus, 0);
    // Simulation_Summary.txt lists the names as the file has them.
    std::set<std::size_t> nameLines;
    // One number per name, 26 + 3 * 2 = 32 of them from 6 to 68.
    for (std::size_t k = 0; k < 32; ++k) nameLines.insert(6 + 2 * k);

    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile::sample(20, 2).writeInto(dir.path());
        // Replaces only the parameter file in a directory already laid out for a run; the rest is
        // the same as in the reference.
        writeFile(dir.file("SimulationParameters/parameters.txt"), c.text());
        const RunResult run = runTubeflowIn(dir.path());
        EXPECT_EQ(run.exitStatus, 0) << c.what << ": " << run.err;
        // The number of lines is counted on these findings, while the beginning is checked on the
        // unfiltered error output.
        const std::string findings = findingsOn(run.err);
        if (*c.warning == '\0') {
            EXPECT_EQ(findings, "") << c.what;
        } else {
            EXPECT_NE(findings.find(c.warning), std::string::npos) << c.what << ": " << run.err;
            const std::size_t lines = std::count(findings.begin(), findings.end(), '\n');
            // The swapped names give two findings in one text with one line feed inside, so 1 + 1
            // = 2 lines. A fragment without a line feed stands for a single line.
            EXPECT_EQ(lines, std::count(c.warning, c.warning + std::strlen(c.warning), '\n') + 1u)
                << c.what << ": one line per finding, not\n" << run.err;
            // The case without molecules is announced as a note, the others as warnings. Either
            // way the file and a line number must follow at once.
            const std::string prefix = std::string(run.err.rfind("Note", 0) == 0 ? "Note: " : "Warning: ") +
                                       "SimulationParameters/parameters.txt line ";
            EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << c.what << ": " << run.err;
        }
        if (!c.sameValues) continue;
        // The names come from the reference, and the sets are compared first, so a missing or
        // additional file is reported as such.
        const std::set<std::string> names = resultFileNames(correct.file("out"));
        EXPECT_EQ(resultFileNames(dir.file("out")), names) << c.what;
        for (const std::string& name : names) {
            EXPECT_EQ(firstDifference(comparableLines(dir.file("out/" + name), nameLines),
                                      comparableLines(correct.file("out/" + name), nameLines)),
                      "")
                << c.what << ": " << name;
        }
    }
}

// tubeflow --check reads and checks as a run would, lists every value and
// writes nothing.
TEST(ParameterFile, CheckListsEveryValueAndWritesNothing) {
    struct Case {
        const char* what;
        // The finished text and not a function, because both cases are derived from the sample
        // file read above.
        std::string text;
        int exitStatus;
        const char* listed;  // a line of the listing
        const char* err;     // a part of standard error, or "" for none
    };
    // The parameter file from the source tree, so that this file is itself checked to make a run
    // without any finding.
    const std::string sample = readFile(TUBEFLOW_SOURCE_DIR "/SimulationParameters/parameters.txt");
    const Case cases[] = {
        {"the sample file", sample, 0, "   31    68  Seed3                         Seed3                         4567890\n",
         ""},
        {"a bad file",
         replaceAll(replaceAll(sample, "MapCells\n101\n", "MapCells\n101 cells\n"), "UptakeProbability\n0\n",
                    "UptakeProbability\n1.5\n"),
         1, "   21    48  MapCells                      MapCells                      101\n",
         "MapCells (value 15 + 3n = 21) '101 cells' is read as 101; the text after the number is ignored\n"
         "SimulationParameters/parameters.txt line 46: UptakeProbability (value 14 + 3n = 20) is 1.5, a "
         "probability must be from 0 to 1\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("SimulationParameters"));
        // Must match the Path in the sample file, since the test looks there for files that should
        // not appear.
        std::filesystem::create_directories(dir.file("sample-output"));
        writeFile(dir.file("SimulationParameters/parameters.txt"), c.text);
        const RunResult run = runTubeflowIn(dir.path(), "--check");
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.what << ": " << run.err;
        // The listing starts with Path in both cases, so a file that is refused in the end is
        // listed as well.
        EXPECT_EQ(run.out.rfind("Path:    sample-output/\n", 0), 0u) << c.what << ":\n" << run.out;
        EXPECT_NE(run.out.find(c.listed), std::string::npos) << c.what << ":\n" << run.out;
        // 39 lines, 32 of them one per value. The number is the same for the bad file: a value out
        // of range does not cut the listing short.
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4 + 1 + 32 + 2) << c.what << ":\n" << run.out;
        if (*c.err == '\0') {
            EXPECT_EQ(run.err, "") << c.what;
        } else {
            // For the bad file the text covers two adjacent lines, so the warning about '101
            // cells' must come directly before the refusal of the probability, and checking must
            // go on after a warning.
            EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << ": " << run.err;
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("sample-output"))) << c.what;
    }
}

// With the options of the parallel mode, --check checks what such a run
// would: the earlier run's Molecules.txt and the worker threads. A damaged
// file is refused as the run refuses it, in either mode: it is part of the
// set, which a later run of the parallel mode continues.
TEST(ParameterFile, CheckWithTheParallelOptionsChecksWhatSuchARunWould) {
    struct Case {
        const char* arguments;
        const char* molecules;  // Molecules.txt written over the earlier run's, or nullptr to keep it
        int exitStatus;
        const char* out;  // a part of standard output
        const char* err;  // a part of standard error, or "" for none
    };
    const char* damaged = "Generator: Philox4x32-10\nKey: 0x00000001 0x00000002\nNext molecule: -5\n";
    const Case cases[] = {
        {"--check --threads 2 --block 64 --target-error 1%", nullptr, 0,
         "makes a run of the parallel mode on 2 threads that continues the earlier run in out/ from molecule ", ""},
        {"--threads 2 --check", damaged, 1, "does not make a run", "out/Molecules.txt: line 3 is not"},
        {"--check", damaged, 1, "does not make a run", "out/Molecules.txt: line 3 is not"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParameterFile::sample(100, 1).writeInto(dir.path());
        // A real run in the parallel mode leaves the result set, with its Molecules.txt, that the
        // check then finds.
        ASSERT_EQ(runTubeflowIn(dir.path(), "--threads 2").exitStatus, 0);
        if (c.molecules != nullptr) writeFile(dir.file("out/Molecules.txt"), c.molecules);
        // Taken after the damaged file is written, so the comparison at the end shows that the
        // check neither repaired nor removed it.
        const std::map<std::string, std::string> before = fileSnapshot(dir.file("out"));
        const RunResult run = runTubeflowIn(dir.path(), c.arguments);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.arguments << ": " << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.arguments << ":\n" << run.out;
        if (*c.err == '\0') {
            EXPECT_EQ(run.err, "") << c.arguments;
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << c.arguments << ": " << run.err;
        }
        // Compares names and contents, so a file rewritten, added or deleted by the check would be
        // noticed.
        EXPECT_EQ(fileSnapshot(dir.file("out")), before) << c.arguments;
    }
}

// The error must be an InputError that names the file. Another kind of exception is not caught
// here and fails the test.
TEST(ParameterFile, UnreadableFileIsRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("parameters.txt"));  // a directory cannot be read as a file
    try {
        readParameterFile(dir.file("parameters.txt"));
        // Reached only if no exception came. FAIL records the failure and returns; it does not
        // throw, so the handler below does not see it.
        FAIL() << "a directory was read as a parameter file";
    } catch (const InputError& error) {
        // The expected text stops after "cannot", because a system may refuse a directory either
        // when it is opened or only when it is read.
        EXPECT_EQ(std::string(error.what()).rfind(dir.file("parameters.txt") + ": cannot ", 0), 0u) << error.what();
    }
}

}  // namespace
}  // namespace tubeflow::testing
