#include "physics/gas_phase.h"

#include <cmath>

#include "physics/exit_tests.h"

namespace tubeflow {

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
