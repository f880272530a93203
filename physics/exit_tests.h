#pragma once
// How a flight ended: back through the inlet, through the (tilted) exit face,
// through the hole in the wall, or in uptake by the wall.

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

}  // namespace tubeflow
