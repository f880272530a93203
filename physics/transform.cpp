#include "physics/transform.h"

#include <cmath>

namespace tubeflow {

namespace {

// Origin moved to the exit centre, first rotation and the shift along the
// turned axis, then the second rotation with the y axis reversed.
Vector3 transformPoint(const Vector3& p, const SubstrateFrame& f) {
    const Vector3 q{p.x, p.y, p.z - f.TubeLength};
    const Vector3 r{f.c1 * q.x + f.s1 * q.z, q.y, f.c1 * q.z - f.s1 * q.x - f.Distance};
    return {-(f.c2 * r.x + f.s2 * r.z), -r.y, f.c2 * r.z - f.s2 * r.x};
}

// The same two rotations without any shift.
Vector3 transformDirection(const Vector3& d, const SubstrateFrame& f) {
    const Vector3 e{f.c1 * d.x + f.s1 * d.z, d.y, f.c1 * d.z - f.s1 * d.x};
    return {-(f.c2 * e.x + f.s2 * e.z), -e.y, f.c2 * e.z - f.s2 * e.x};
}

}  // namespace

SubstrateFrame makeSubstrateFrame(double PlacementAngle, double TiltAngle, double Distance, double TubeLength,
                                  double ExitAngle) {
    // The two angles are added in degrees before the conversion; the half
    // turn is added after it.
    const double theta1 = toRadians(ExitAngle + PlacementAngle);
    const double theta2 = toRadians(TiltAngle) + Pi;
    SubstrateFrame f;
    f.s1 = planeSine(theta1);
    f.c1 = std::cos(theta1);
    f.s2 = planeSine(theta2);  // exactly 0 for TiltAngle 0, not 1.2e-16
    f.c2 = std::cos(theta2);
    f.Distance = Distance;
    f.TubeLength = TubeLength;
    return f;
}

void toSubstrateFrame(Vector3& position, Vector3& direction, const SubstrateFrame& frame) {
    position = transformPoint(position, frame);
    direction = transformDirection(direction, frame);
}

Vector3 pointToSubstrateFrame(const Vector3& position, const SubstrateFrame& frame) {
    return transformPoint(position, frame);
}

void toSubstrateFrame(Vector3& position, Vector3& direction, double PlacementAngle, double TiltAngle,
                      double Distance, double TubeLength, double ExitAngle) {
    const SubstrateFrame frame = makeSubstrateFrame(PlacementAngle, TiltAngle, Distance, TubeLength, ExitAngle);
    toSubstrateFrame(position, direction, frame);
}

}  // namespace tubeflow
