#include "physics/gas_phase.h"

#include <cmath>

#include "physics/exit_tests.h"
#include "physics/random.h"
#include "physics/source.h"

namespace tubeflow {

namespace {

// Steps shared by both regimes: moves the molecule back to the point where
// the free path ran out and draws the isotropic scattering direction. False,
// with nothing changed, when the free path has not run out on this flight.
inline bool scatterWhereFreePathEnds(Vector3& position, const Vector3& direction, Vector3& nextDirection,
                                     double& pathLength, double& pathSinceCollision, double freePath) {
    if (!(pathSinceCollision > freePath)) return false;
    const double excess = pathSinceCollision - freePath;
    position = position - excess * direction;
    pathLength -= excess;
    pathSinceCollision = 0.0;
    const double u1 = drawFrom(2);
    const double u2 = drawFrom(2);
    nextDirection = isotropicDirection(u1, u2);
    return true;
}

}  // namespace

Vector3 isotropicDirection(double u1, double u2) {
    const double phi = 2 * (Pi * u1);
    // cos theta = 2 u2 - 1 is uniform on [-1, 1].
    const double theta = std::acos(2 * u2 - 1);
    const double sinTheta = std::sin(theta);
    return {sinTheta * std::cos(phi), sinTheta * std::sin(phi), std::cos(theta)};
}

bool collideInGas(Vector3& position, const Vector3& direction, Vector3& nextDirection, double& pathLength,
                  double& pathSinceCollision, double MeanFreePath, double& freePath) {
    if (!scatterWhereFreePathEnds(position, direction, nextDirection, pathLength, pathSinceCollision, freePath)) {
        return false;
    }
    freePath = drawFreePathFactor(1) * MeanFreePath;
    return true;
}

bool collideInGasWithGradient(Vector3& position, const Vector3& direction, Vector3& nextDirection,
                              double& pathLength, double& pathSinceCollision, double MeanFreePath,
                              double& freePath, double TubeLength, double PressureDropPercent) {
    if (!scatterWhereFreePathEnds(position, direction, nextDirection, pathLength, pathSinceCollision, freePath)) {
        return false;
    }
    // Relative pressure at the collision point; the local mean free path is
    // MeanFreePath / k.
    const double k = 1 - ((PressureDropPercent * position.z) * 0.01) / TubeLength;
    freePath = drawFreePathFactor(1) * MeanFreePath / k;
    return true;
}

void adjustFreePathForGradient(double& freePath, double pathSinceCollision, const Vector3& position,
                               const Vector3& flightStart, const Vector3& direction, double TubeLength,
                               double ExitAngle, double PressureDropPercent) {
    adjustFreePathForGradient(freePath, pathSinceCollision, position, flightStart, direction,
                              makeExitFace(TubeLength, ExitAngle), PressureDropPercent);
}

void adjustFreePathForGradient(double& freePath, double pathSinceCollision, const Vector3& position,
                               const Vector3& flightStart, const Vector3& direction, const ExitFace& face,
                               double PressureDropPercent) {
    const double TubeLength = face.TubeLength;
    const double F = freePath;
    const double s = pathSinceCollision;
    const Vector3& P = position;
    const Vector3& O = flightStart;
    const Vector3& D = direction;

    // End point V of the part of the flight inside the tube, and the path
    // since the last collision up to it.
    Vector3 V = P;
    double g = s;
    if (P.z < 0) {
        const double back = P.z / D.z;
        V = P - back * D;
        V.z = 0.0;
        g = s - back;
    } else {
        double tau;
        if (crossesExitFace(P, D, face, tau)) {
            V = P - tau * D;
            g = s - length(V - P);
        }
    }
    // The free path runs out before V.
    if (g > F) V = V - (g - F) * D;

    const double m = length(V - O);
    // Relative pressure at the mid-height of the flight.
    const double k = (PressureDropPercent / TubeLength) * (-0.01) * (O.z + V.z) * 0.5 + 1;
    // Toward the inlet the gas gets denser and the free path shorter.
    const double factor = V.z - O.z < 0 ? k : 1 / k;
    freePath = F + (factor - 1) * m;
}

}  // namespace tubeflow
