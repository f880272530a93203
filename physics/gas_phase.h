#pragma once
// Gas-phase collisions, in a uniform gas or under a linear pressure drop
// k(z) = 1 - 0.01 * PressureDropPercent * z / TubeLength along the tube.

#include <algorithm>
#include <cmath>

#include "physics/angles.h"
#include "physics/exit_tests.h"
#include "physics/forms.h"
#include "math/random.h"
#include "physics/source.h"
#include "math/vector3.h"

namespace tubeflow {

// Isotropic direction: azimuth from u1, polar angle from u2 (reference
// form: phi = 2*(pi*u1), theta = acos(2*u2 - 1)).
template <class Forms>
inline Vector3 isotropicDirection(double u1, double u2) {
    return directionFromAngles(Forms::isotropicPolar(u2), Forms::azimuth(u1));
}

// Steps shared by both regimes: moves the molecule back to the point where
// the free path ran out and draws the isotropic scattering direction (two
// draws of ScatterStream). False, with nothing changed, when the free path
// has not run out on this flight.
template <class Forms, class Streams>
inline bool scatterWhereFreePathEnds(Streams& streams, Vector3& position, const Vector3& direction,
                                     Vector3& nextDirection, double& pathLength, double& pathSinceCollision,
                                     double freePath) {
    if (!(pathSinceCollision > freePath)) return false;
    const double excess = pathSinceCollision - freePath;
    position = position - excess * direction;
    pathLength -= excess;
    pathSinceCollision = 0.0;
    const UniformPair u = Forms::drawAngles(streams, ScatterStream);
    nextDirection = isotropicDirection<Forms>(u.first, u.second);
    return true;
}

// True when the free path ran out on this flight: the molecule is moved back
// to the collision point and scattered, and a new free path is drawn
// (PathStream).
template <class Forms, class Streams>
inline bool collideInGas(Streams& streams, Vector3& position, const Vector3& direction, Vector3& nextDirection,
                         double& pathLength, double& pathSinceCollision, double MeanFreePath, double& freePath) {
    if (!scatterWhereFreePathEnds<Forms>(streams, position, direction, nextDirection, pathLength, pathSinceCollision,
                                  freePath)) {
        return false;
    }
    freePath = drawFreePathFactor<Forms>(streams, PathStream) * MeanFreePath;
    return true;
}

// As collideInGas, with the new free path drawn from the local mean free path.
// Ten parameters: the molecule's state as the walk holds it (members of
// MoleculeState) and the run's three values of the gas; an inline step of
// the walk at every collision, which takes them where they are rather than
// gathered into a record first.
template <class Forms, class Streams>
inline bool collideInGasWithGradient(Streams& streams, Vector3& position, const Vector3& direction,
                                     Vector3& nextDirection, double& pathLength, double& pathSinceCollision,
                                     double MeanFreePath, double& freePath, double TubeLength,
                                     double PressureDropPercent) {
    if (!scatterWhereFreePathEnds<Forms>(streams, position, direction, nextDirection, pathLength, pathSinceCollision,
                                  freePath)) {
        return false;
    }
    // Relative pressure at the collision point; the local mean free path is
    // MeanFreePath / k.
    const double k = 1 - ((PressureDropPercent * position.z) * 0.01) / TubeLength;
    freePath = drawFreePathFactor<Forms>(streams, PathStream) * MeanFreePath / k;
    return true;
}

// The parallel mode's gas under a linear pressure drop, sampled exactly: the
// density is n(z) = n0 k(z), k(z) = 1 - d z / TubeLength (d =
// PressureDropPercent / 100, n0 and MeanFreePath at the inlet), the same for
// every direction of flight. A molecule collides where the optical depth
// since its last collision, in lengths of inlet gas, q = integral of k(z(s))
// ds along its path, reaches its free path (drawn as in the uniform gas:
// ln(1/u) MeanFreePath). `freePath` holds what is left of it at the start of
// a flight. Along a straight flight from O in direction D,
//   q(t) = t (B - A t),  B = k(O.z),  A = d D.z / (2 TubeLength),
// a quadratic in t; the collision point is its root
//   t* = 2 F / (B + sqrt(B^2 - 4 A F))
// (the smaller root, in the form without cancellation), F the free path
// left. Only the part of the flight inside the tube counts: up to the inlet
// plane or the exit face where the flight leaves through them.
struct LinearGas {
    double slope = 0.0;  // d / TubeLength: k(z) = 1 - slope z
};

inline LinearGas makeLinearGas(double TubeLength, double PressureDropPercent) {
    return {0.01 * PressureDropPercent / TubeLength};
}

// Eleven parameters, for the reason given at collideInGasWithGradient: the
// molecule's state as the walk holds it, and the gas and exit face made once
// per run.
template <class Forms, class Streams>
inline bool collideInLinearGas(Streams& streams, Vector3& position, const Vector3& flightStart,
                               const Vector3& direction, Vector3& nextDirection, double& pathLength,
                               double& pathSinceCollision, double MeanFreePath, double& freePath,
                               const LinearGas& gas, const ExitFace& face) {
    const Vector3& O = flightStart;
    const Vector3& D = direction;
    const double t = dot(position - O, D);  // the flight to the wall
    // The part inside the tube.
    double inside = t;
    if (position.z < 0) {
        inside = t - position.z / D.z;
    } else {
        double tau;
        if (crossesExitFace(position, D, face, tau)) inside = t - tau;
    }
    const double B = 1 - gas.slope * O.z;
    const double A = 0.5 * gas.slope * D.z;
    const double depth = inside * (B - A * inside);
    if (!(depth > freePath)) {
        freePath -= depth;
        return false;
    }
    // Not below 0 where rounding would take it there: k > 0 in the tube.
    const double discriminant = std::max(B * B - 4 * A * freePath, 0.0);
    const double excess = t - 2 * freePath / (B + std::sqrt(discriminant));
    position = position - excess * D;
    pathLength -= excess;
    pathSinceCollision = 0.0;
    const UniformPair u = Forms::drawAngles(streams, ScatterStream);
    nextDirection = isotropicDirection<Forms>(u.first, u.second);
    freePath = drawFreePathFactor<Forms>(streams, PathStream) * MeanFreePath;
    return true;
}

// Corrects `freePath` for the pressure along the flight from flightStart to
// position, with the exit face made once per run; reads every other argument.
void adjustFreePathForGradient(double& freePath, double pathSinceCollision, const Vector3& position,
                               const Vector3& flightStart, const Vector3& direction, const ExitFace& face,
                               double PressureDropPercent);

}  // namespace tubeflow
