#pragma once
// The typed run configuration taken from the values of the parameter file,
// with its derived values.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/input/parameter_file.h"
#include "physics/count_grid.h"
#include "physics/substrate.h"

namespace tubeflow {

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

// Sets random streams 0 to 3 to Seed0 to Seed3.
void seedRandomStreams(const RunConfiguration& configuration);

}  // namespace tubeflow
