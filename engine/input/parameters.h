#pragma once
// The parameter file ./SimulationParameters/parameters.txt and the typed run
// configuration taken from it.
//
// File layout: line 1 Path, line 2 Version, line 3 Comment, line 4 ignored,
// then alternating name and value lines. Values are identified by position.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "physics/count_grid.h"
#include "physics/substrate.h"

namespace tubeflow {

// The parameter file relative to the working directory.
extern const char* const ParameterFileName;  // "SimulationParameters/parameters.txt"

constexpr std::size_t MaxLineLength = 255;  // characters of a line, without its line end
constexpr std::size_t MaxParameterPairs = 256;
constexpr std::size_t MaxFileNameLength = 255;  // a result file name: Path + bare name

// Bad input: the message is one line that names the file and, where there is
// one, the line and the parameter.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ParameterSet {
    std::string Path;     // prefix of every output file name
    std::string Version;  // echoed into the summary file
    std::string Comment;  // echoed into the summary file
    std::vector<std::string> Names;
    std::vector<double> Values;
    std::vector<std::string> ValueLines;  // each value line as read, for the checks of what it says
    // A last line without a line feed, which is not read: its text and its
    // line number (0 when the file ends with a line feed).
    std::string UnreadLastLine;
    long UnreadLastLineNumber = 0;
};

struct RunConfiguration {
    std::int32_t TargetTransmitted = 0;
    std::int32_t ConfigurationCount = 0;
    std::array<SubstrateConfiguration, MaxConfigurations> Configurations{};
    double TubeLength = 0.0;
    double ExitAngle = 0.0;  // degrees
    double OutlineHalfWidth = 0.0;
    bool HoleEnabled = false;
    double HolePosition = 0.0;
    double HoleAngle = 0.0;  // degrees
    double HoleRadius = 0.0;
    double HoleTransmissionProbability = 0.0;
    bool MolecularFlowOnly = false;
    double MeanFreePath = 0.0;
    bool PressureGradientEnabled = false;
    double PressureDropPercent = 0.0;
    double UptakeProbability = 0.0;
    std::int32_t MapCells = 0;
    double MapSize = 0.0;
    std::int32_t ProfilePlaneCount = 0;
    std::int32_t AngularWindowOffsetY = 0;
    std::int32_t AngularWindowOffsetX = 0;
    std::int32_t AngularWindowSize = 0;
    std::int32_t AngleBinWidth = 0;  // whole degrees
    std::array<std::int32_t, 4> Seeds{};  // Seed0 .. Seed3

    // Derived values.
    std::int32_t AngularWindowRow = 0;     // AngularWindowOffsetY + MapCells/2
    std::int32_t AngularWindowColumn = 0;  // AngularWindowOffsetX + MapCells/2
    std::int32_t AngleBinCount = 0;        // 360 / AngleBinWidth
    std::vector<double> PlanePositions;    // z of each sampling plane
    int ValuesUsed = 0;                    // 26 + 3 * ConfigurationCount
};

// Reads ./SimulationParameters/parameters.txt (or the given file). A line
// ends at a line feed (a carriage return before it is dropped); a last line
// without a line feed is not taken, so Names may hold one entry more than
// Values. Throws InputError for a missing or unreadable file, a line of 256
// characters or more (found after reading at most 257 characters of it), or
// more than 256 name and value pairs.
ParameterSet readParameterFile();
ParameterSet readParameterFile(const std::string& fileName);

// The typed view of Values with its derived values. Throws InputError, naming
// the file given, the line and the parameter, when the values do not make a
// run: fewer than 26 + 3n values, a value that is not finite, an integer
// parameter outside 32 bits, a count, length, size, angle or probability out
// of range, a pressure drop that reaches zero pressure inside the tube, a
// run too large for this machine's memory, or a Path that no result file
// name can be made of. When the name lines show that the values are not
// where the table expects them, the refusal says so.
//
// The findings that do not stop the run (misplaced names, text after a
// number, a value line without a number, a last line without a line feed, a
// Path without a final '/', angle bins that do not divide 360, a substrate
// plane that cuts the tube) are added to `warnings` when given, one line
// each, naming the file, the line, the position and the expected name.
// Does not touch the random streams (seedRandomStreams does).
RunConfiguration makeRunConfiguration(const ParameterSet& parameters,
                                      const std::string& fileName = ParameterFileName,
                                      std::vector<std::string>* warnings = nullptr);

// "SimulationParameters/parameters.txt: not enough memory for 2 substrate maps
// of MapCells ... (x GB needed, this machine has y GB)".
std::string memoryRefusal(const RunConfiguration& configuration, const std::string& fileName = ParameterFileName);

// "line 36: MapCells (value 15 + 3n = 21)": where value `position` of a file
// with n placements is and what the table calls it.
std::string parameterAt(std::size_t position, int n);

// A number as a message shows it: a whole number in full, otherwise the
// shortest text that reads back as the same double.
std::string valueText(double value);

// Sets random streams 0 to 3 to Seed0 to Seed3.
void seedRandomStreams(const RunConfiguration& configuration);

}  // namespace tubeflow
