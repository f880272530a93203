#include "physics/source.h"

#include <cmath>

#include "physics/random.h"

namespace tubeflow {

Vector3 cosineLawDirection(double u3, double u4) {
    const double phi = 2 * (Pi * u3);
    const double theta = std::asin(std::sqrt(u4));
    const double sinTheta = std::sin(theta);
    return {sinTheta * std::cos(phi), sinTheta * std::sin(phi), std::cos(theta)};
}

double drawFreePathFactor(int stream) {
    // The stream returns exactly 0 once per period; ln(1/0) would be an
    // infinite free path, so that draw is thrown away.
    double u = drawFrom(stream);
    while (u == 0.0) u = drawFrom(stream);
    return std::log(1.0 / u);
}

void emitMolecule(Vector3& position, Vector3& direction, double& pathLength, double& pathSinceCollision,
                  double MeanFreePath, double& freePath) {
    pathLength = 0.0;
    pathSinceCollision = 0.0;

    // Uniform point of the inlet disc by rejection from the square [-1, 1]^2;
    // the rim x^2 + y^2 = 1 belongs to the disc.
    double x;
    double y;
    do {
        const double u1 = drawFrom(0);
        const double u2 = drawFrom(0);
        x = 2 * u1 - 1;
        y = 2 * u2 - 1;
    } while (x * x + y * y > 1.0);
    position = {x, y, 0.0};

    const double u3 = drawFrom(1);
    const double u4 = drawFrom(1);
    direction = cosineLawDirection(u3, u4);

    freePath = drawFreePathFactor(1) * MeanFreePath;
}

}  // namespace tubeflow
