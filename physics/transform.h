#pragma once
// The transform from the tube frame into the substrate frame of one
// configuration: substrate plane z = 0, map centre at the origin, the exit on
// the side z > 0.

#include "physics/vector3.h"

namespace tubeflow {

// Replaces position and direction (tube frame) by their substrate-frame
// values. Angles in degrees.
void toSubstrateFrame(Vector3& position, Vector3& direction, double PlacementAngle, double TiltAngle,
                      double Distance, double TubeLength, double ExitAngle);

}  // namespace tubeflow
