#include "physics/wall.h"

#include <cmath>
#include <iostream>

#include "physics/random.h"
#include "results/format.h"

namespace tubeflow {

namespace {

// The wall step's only message: a negative discriminant, which means the
// flight started outside the unit cylinder. Kept out of line, off the hot path.
[[gnu::noinline, gnu::cold]] void reportNegativeDiscriminant(double a, double b, double c, double d,
                                                               const Vector3& position, const Vector3& direction) {
    std::ostream& out = std::cout;
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out.flags(std::ios_base::dec | std::ios_base::skipws);
    out.precision(6);
    out << "Error in Zephrin!!! a = " << unsignedZero(a) << ", b =" << unsignedZero(b) << ", c =" << unsignedZero(c)
        << ", d =" << unsignedZero(d) << std::endl;
    out << unsignedZero(position.x) << " " << unsignedZero(position.y) << " " << unsignedZero(position.z)
        << std::endl;
    out << unsignedZero(direction.x) << " " << unsignedZero(direction.y) << " " << unsignedZero(direction.z)
        << std::endl;
    out << std::endl;
    out.flags(flags);
    out.precision(precision);
}

// Kept inline in the flight: it runs on every wall collision.
[[gnu::always_inline]] inline Vector3 reemission(double x, double y, double u1, double u2) {
    const double phi = 2 * (Pi * u1);
    // Polar angle from the inward normal (-x, -y, 0); azimuth from the axis
    // toward the circumferential tangent (y, -x, 0).
    const double theta = std::asin(std::sqrt(u2));
    const double sinTheta = std::sin(theta);
    const double cosTheta = std::cos(theta);
    const double sinPhi = std::sin(phi);
    return {sinTheta * sinPhi * y - cosTheta * x, -sinTheta * sinPhi * x - cosTheta * y, std::cos(phi) * sinTheta};
}

}  // namespace

Vector3 wallReemissionDirection(double x, double y, double u1, double u2) { return reemission(x, y, u1, u2); }

void flyToWall(Vector3& position, const Vector3& direction, Vector3& nextDirection, double& pathLength,
               double& pathSinceCollision) {
    const double x = position.x;
    const double y = position.y;
    const double dx = direction.x;
    const double dy = direction.y;

    // Roots of a t^2 + b t + c = 0 on the line position + t direction.
    const double a = dx * dx + dy * dy;
    double t;
    if (a == 0.0) {
        t = AxialFlightLength;
    } else {
        const double b = 2 * (dx * x + dy * y);
        const double c = x * x + y * y - 1;
        double d = b * b - 4 * a * c;
        if (d < 0) {
            reportNegativeDiscriminant(a, b, c, d, position, direction);
            // The line passes outside the cylinder: end the flight at the
            // point nearest to the wall (the tangent point of a double root).
            d = 0.0;
        }
        // The larger root: the forward distance for a point inside.
        t = (std::sqrt(d) - b) / (2 * a);
    }

    position = position + t * direction;
    pathLength += t;
    pathSinceCollision += t;

    // Both draws are made on every flight, also when the flight ends
    // elsewhere and this direction is replaced or discarded.
    const double u1 = drawFrom(0);
    const double u2 = drawFrom(0);
    nextDirection = reemission(position.x, position.y, u1, u2);
}

}  // namespace tubeflow
