#pragma once
// Flight to the cylindrical tube wall x^2 + y^2 = 1 and diffuse re-emission.

#include "physics/vector3.h"

namespace tubeflow {

// Distance to the wall for a length of 1000 tube radii when the flight is
// parallel to the axis.
constexpr double AxialFlightLength = 1000.0;

// Moves `position` along `direction` to the wall, grows both path lengths by
// the flight length and draws the re-emission direction (two draws of
// stream 0, always). `direction` is not changed.
void flyToWall(Vector3& position, const Vector3& direction, Vector3& nextDirection, double& pathLength,
               double& pathSinceCollision);

// Cosine-law re-emission about the inward normal at the wall point (x, y):
// phi = 2*(pi*u1), theta = asin(sqrt(u2)).
Vector3 wallReemissionDirection(double x, double y, double u1, double u2);

}  // namespace tubeflow
