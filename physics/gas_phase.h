#pragma once
// Gas-phase collisions, in a uniform gas or under a linear pressure drop
// k(z) = 1 - 0.01 * PressureDropPercent * z / TubeLength along the tube.

#include "physics/exit_tests.h"
#include "physics/vector3.h"

namespace tubeflow {

// Isotropic direction: phi = 2*(pi*u1), theta = acos(2*u2 - 1).
Vector3 isotropicDirection(double u1, double u2);

// True when the free path ran out on this flight: the molecule is moved back
// to the collision point and scattered (two draws of stream 2), and a new free
// path is drawn (stream 1).
bool collideInGas(Vector3& position, const Vector3& direction, Vector3& nextDirection, double& pathLength,
                  double& pathSinceCollision, double MeanFreePath, double& freePath);

// As collideInGas, with the new free path drawn from the local mean free path.
bool collideInGasWithGradient(Vector3& position, const Vector3& direction, Vector3& nextDirection,
                              double& pathLength, double& pathSinceCollision, double MeanFreePath,
                              double& freePath, double TubeLength, double PressureDropPercent);

// Corrects `freePath` for the pressure along the flight from flightStart to
// position; reads every other argument.
void adjustFreePathForGradient(double& freePath, double pathSinceCollision, const Vector3& position,
                               const Vector3& flightStart, const Vector3& direction, double TubeLength,
                               double ExitAngle, double PressureDropPercent);

// adjustFreePathForGradient with the exit face made once per run.
void adjustFreePathForGradient(double& freePath, double pathSinceCollision, const Vector3& position,
                               const Vector3& flightStart, const Vector3& direction, const ExitFace& face,
                               double PressureDropPercent);

}  // namespace tubeflow
