#pragma once
// Gas-phase collisions, in a uniform gas or under a linear pressure drop
// k(z) = 1 - 0.01 * PressureDropPercent * z / TubeLength along the tube.

#include "physics/angles.h"
#include "physics/exit_tests.h"
#include "physics/random.h"
#include "physics/source.h"
#include "physics/vector3.h"

namespace tubeflow {

// Isotropic direction: azimuth from u1, polar angle from u2 (reference
// form: phi = 2*(pi*u1), theta = acos(2*u2 - 1)).
template <class Streams>
inline Vector3 isotropicDirection(double u1, double u2) {
    return directionFromAngles(isotropicPolar<Streams>(u2), azimuth<Streams>(u1));
}

// Steps shared by both regimes: moves the molecule back to the point where
// the free path ran out and draws the isotropic scattering direction (two
// draws of ScatterStream). False, with nothing changed, when the free path
// has not run out on this flight.
template <class Streams>
inline bool scatterWhereFreePathEnds(Streams& streams, Vector3& position, const Vector3& direction,
                                     Vector3& nextDirection, double& pathLength, double& pathSinceCollision,
                                     double freePath) {
    if (!(pathSinceCollision > freePath)) return false;
    const double excess = pathSinceCollision - freePath;
    position = position - excess * direction;
    pathLength -= excess;
    pathSinceCollision = 0.0;
    const UniformPair u = streams.drawPair(ScatterStream);
    nextDirection = isotropicDirection<Streams>(u.first, u.second);
    return true;
}

// True when the free path ran out on this flight: the molecule is moved back
// to the collision point and scattered, and a new free path is drawn
// (PathStream).
template <class Streams>
inline bool collideInGas(Streams& streams, Vector3& position, const Vector3& direction, Vector3& nextDirection,
                         double& pathLength, double& pathSinceCollision, double MeanFreePath, double& freePath) {
    if (!scatterWhereFreePathEnds(streams, position, direction, nextDirection, pathLength, pathSinceCollision,
                                  freePath)) {
        return false;
    }
    freePath = drawFreePathFactor(streams, PathStream) * MeanFreePath;
    return true;
}

// As collideInGas, with the new free path drawn from the local mean free path.
template <class Streams>
inline bool collideInGasWithGradient(Streams& streams, Vector3& position, const Vector3& direction,
                                     Vector3& nextDirection, double& pathLength, double& pathSinceCollision,
                                     double MeanFreePath, double& freePath, double TubeLength,
                                     double PressureDropPercent) {
    if (!scatterWhereFreePathEnds(streams, position, direction, nextDirection, pathLength, pathSinceCollision,
                                  freePath)) {
        return false;
    }
    // Relative pressure at the collision point; the local mean free path is
    // MeanFreePath / k.
    const double k = 1 - ((PressureDropPercent * position.z) * 0.01) / TubeLength;
    freePath = drawFreePathFactor(streams, PathStream) * MeanFreePath / k;
    return true;
}

// The reference forms on the sequential streams.
Vector3 isotropicDirection(double u1, double u2);

bool collideInGas(Vector3& position, const Vector3& direction, Vector3& nextDirection, double& pathLength,
                  double& pathSinceCollision, double MeanFreePath, double& freePath);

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
