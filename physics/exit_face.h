#pragma once
// The exit face, made once per run: the part inside the unit cylinder of the
// plane through the exit centre (0, 0, TubeLength) tilted by
// alpha = toRadians(ExitAngle) about the y axis, z = TubeLength + x tan(alpha).
// Its sine, cosine and tangent are computed here and nowhere else.

#include <cmath>

#include "math/vector3.h"

namespace tubeflow {

struct ExitFace {
    double TubeLength = 0.0;
    double s = 0.0;        // sin(alpha), 0 below 1e-15 (planeSine)
    double c = 1.0;        // cos(alpha)
    double tan = 0.0;      // tan(alpha) as computed, without the small-sine replacement
    double lowestZ = 0.0;  // TubeLength - |tan(alpha)|, the lowest point of the face on the wall

    // A straight face: its sine is replaced by 0.
    bool straight() const { return s == 0.0; }
    // TubeLength + |tan(alpha)|, the highest point of the face on the wall.
    double highestZ() const { return TubeLength + std::fabs(tan); }
};

// For a positive ExitAngle the lowest point lies at x = -1, for a negative
// one at x = +1.
inline ExitFace makeExitFace(double TubeLength, double ExitAngle) {
    const double alpha = toRadians(ExitAngle);
    const double tan = std::tan(alpha);
    return {TubeLength, planeSine(alpha), std::cos(alpha), tan, TubeLength - std::fabs(tan)};
}

}  // namespace tubeflow
