#pragma once
// The typed configuration of a run, as a plain record: what the molecule
// loop, the tallies and the result writers are sized and driven by. The
// engine's input stage makes it from the parameter file
// (makeRunConfiguration).

#include <array>
#include <cstdint>
#include <vector>

#include "physics/substrate_maps.h"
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

}  // namespace tubeflow
