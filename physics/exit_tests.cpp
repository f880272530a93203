#include "physics/exit_tests.h"

#include <cmath>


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
    return leavesThroughExit(position, direction, pathLength, makeExitFace(TubeLength, ExitAngle));
}

bool leavesThroughExit(Vector3& position, const Vector3& direction, double& pathLength, const ExitFace& face) {
    double tau;
    if (!crossesExitFace(position, direction, face, tau)) return false;
    const Vector3 old = position;
    position = old - tau * direction;
    pathLength -= length(old - position);
    return true;
}

bool passesThroughHole(const Vector3& position, double HolePosition, double HoleAngle, double HoleRadius,
                       double HoleTransmissionProbability) {
    return passesThroughHole(position, makeHoleAxis(HolePosition, HoleAngle, HoleRadius, HoleTransmissionProbability));
}

bool passesThroughHole(const Vector3& position, const HoleAxis& hole) {
    SequentialStreams streams;
    return passesThroughHole(streams, position, hole);
}

bool isTakenUp(double UptakeProbability) {
    SequentialStreams streams;
    return isTakenUp(streams, UptakeProbability);
}

}  // namespace tubeflow
