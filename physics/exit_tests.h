#pragma once
// How a flight ended: back through the inlet, through the (tilted) exit face,
// through the hole in the wall, or in uptake by the wall.

#include <cmath>

#include "physics/vector3.h"

namespace tubeflow {

// True when position.z < 0; the position is moved back to z = 0.
bool leavesThroughInlet(Vector3& position, const Vector3& direction);

// True when the flight crossed the exit face; the position is moved back to
// the crossing and pathLength shortened to match. A direction parallel to the
// exit plane never leaves.
bool leavesThroughExit(Vector3& position, const Vector3& direction, double& pathLength, double TubeLength,
                       double ExitAngle);

// True when the wall point lies in the hole and a draw of stream 3 passes.
bool passesThroughHole(const Vector3& position, double HolePosition, double HoleAngle, double HoleRadius,
                       double HoleTransmissionProbability);

// One draw of stream 1 below the probability.
bool isTakenUp(double UptakeProbability);

// The exit face as seen from the end point of a flight, shared by the exit
// test and the free-path adjustment of the pressure-gradient regime. Sets
// `tau`, the distance back along `direction` from `position` to the exit
// plane z = TubeLength + x tan(alpha) (alpha = toRadians(ExitAngle)), and
// returns true when `position` lies above the lowest point of the face,
// TubeLength - tan(alpha), and the line meets the plane within distance 1 of
// the axis. The test asks nothing about the side on which the flight began.
// A direction parallel to the plane (zero denominator) never crosses it.
inline bool crossesExitFace(const Vector3& position, const Vector3& direction, double TubeLength, double ExitAngle,
                            double& tau) {
    const double alpha = toRadians(ExitAngle);
    const double s = planeSine(alpha);
    const double c = std::cos(alpha);
    const double denominator = c * direction.z - s * direction.x;
    tau = (c * position.z - s * position.x - c * TubeLength) / denominator;
    // tan(alpha) as computed, without the small-sine replacement.
    if (!(position.z > TubeLength - std::tan(alpha))) return false;
    if (denominator == 0.0) return false;
    const double crossingX = position.x - tau * direction.x;
    const double crossingY = position.y - tau * direction.y;
    return !(std::sqrt(crossingX * crossingX + crossingY * crossingY) > 1.0);
}

}  // namespace tubeflow
