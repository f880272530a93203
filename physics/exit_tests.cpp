/*
 * Adapts plain lengths and angles in degrees to the geometry-based exit and hole tests, rebuilding
 * the face or axis on each call.
 */
#include "physics/exit_tests.h"

#include <cmath>

namespace tubeflow {

bool leavesThroughExit(Vector3& position, const Vector3& direction, double& pathLength, double TubeLength,
                       double ExitAngle) {
    // On false, position and pathLength stay unchanged. At ExitAngle 0, an axial flight ending 0.5
    // past TubeLength loses 0.5.
    return leavesThroughExit(position, direction, pathLength, makeExitFace(TubeLength, ExitAngle));
}

bool passesThroughHole(const Vector3& position, double HolePosition, double HoleAngle, double HoleRadius,
                       double HoleTransmissionProbability) {
    // At HoleAngle 0 the offsets across the axis are y and z - HolePosition.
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
