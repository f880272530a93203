#include "physics/exit_tests.h"

#include <cmath>

#include "physics/random.h"

namespace tubeflow {

bool leavesThroughInlet(Vector3& position, const Vector3& direction) {
    // A position exactly on the inlet plane is still in the tube.
    if (!(position.z < 0)) return false;
    position = position - (position.z / direction.z) * direction;
    position.z = 0.0;
    return true;
}

bool leavesThroughExit(Vector3& position, const Vector3& direction, double& pathLength, double TubeLength,
                       double ExitAngle) {
    double tau;
    if (!crossesExitFace(position, direction, TubeLength, ExitAngle, tau)) return false;
    const Vector3 old = position;
    position = old - tau * direction;
    pathLength -= length(old - position);
    return true;
}

bool passesThroughHole(const Vector3& position, double HolePosition, double HoleAngle, double HoleRadius,
                       double HoleTransmissionProbability) {
    // The hole lies on the side x > 0 of the wall.
    if (!(position.x > 0)) return false;
    const double beta = toRadians(HoleAngle);
    const double s = planeSine(beta);
    const double c = std::cos(beta);
    // Coordinates across the hole axis z = HolePosition + x tan(beta), y = 0.
    const double w1 = position.y;
    const double w2 = c * (position.z - HolePosition) - s * position.x;
    if (std::sqrt(w1 * w1 + w2 * w2) > HoleRadius) return false;
    return drawFrom(3) < HoleTransmissionProbability;
}

bool isTakenUp(double UptakeProbability) { return drawFrom(1) < UptakeProbability; }

}  // namespace tubeflow
