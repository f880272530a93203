#pragma once
// The transform from the tube frame into the substrate frame of one
// configuration: substrate plane z = 0, map centre at the origin, the exit on
// the side z > 0.
//
// Two rotations about the y axis: the first by ExitAngle + PlacementAngle
// followed by the shift of Distance along the turned tube axis, the second by
// TiltAngle plus a half turn, which also reverses the y axis.

#include "math/vector3.h"

namespace tubeflow {

// Replaces position and direction (tube frame) by their substrate-frame
// values. Angles in degrees.
void toSubstrateFrame(Vector3& position, Vector3& direction, double PlacementAngle, double TiltAngle,
                      double Distance, double TubeLength, double ExitAngle);

// The sines and cosines of the two rotations of one configuration and its two
// shifts, worked out once so that a transform costs only the products.
// Transforms through it are bit-identical to the form above.
struct SubstrateFrame {
    double s1 = 0.0;  // planeSine(toRadians(ExitAngle + PlacementAngle))
    double c1 = 1.0;  // cos of the same angle
    double s2 = 0.0;  // planeSine(toRadians(TiltAngle) + Pi)
    double c2 = -1.0; // cos of the same angle
    double Distance = 0.0;
    double TubeLength = 0.0;
};

SubstrateFrame makeSubstrateFrame(double PlacementAngle, double TiltAngle, double Distance, double TubeLength,
                                  double ExitAngle);

// Replaces position and direction (tube frame) by their values in `frame`.
void toSubstrateFrame(Vector3& position, Vector3& direction, const SubstrateFrame& frame);

// A tube-frame point in `frame` (the position half of the transform).
Vector3 pointToSubstrateFrame(const Vector3& position, const SubstrateFrame& frame);

}  // namespace tubeflow
