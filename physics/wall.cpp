/*
 * Prints the coefficients, position and direction of a flight with a negative discriminant to
 * standard output, showing d before distanceToWall sets it to 0.
 */
#include "physics/wall.h"

#include <iostream>

#include "common/numbers.h"

namespace tubeflow {

void reportNegativeDiscriminant(double a, double b, double c, double d, const Vector3& position,
                                const Vector3& direction) {
    std::ostream& out = std::cout;
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    // Drops fixed, scientific or hex settings left by earlier output, so 0.123456789 prints as
    // 0.123457.
    out.flags(std::ios_base::dec | std::ios_base::skipws);
    out.precision(6);
    out << "Error in Zephrin!!! a = " << unsignedZero(a) << ", b =" << unsignedZero(b) << ", c =" << unsignedZero(c)
        << ", d =" << unsignedZero(d) << std::endl;
    out << unsignedZero(position.x) << " " << unsignedZero(position.y) << " " << unsignedZero(position.z)
        << std::endl;
    out << unsignedZero(direction.x) << " " << unsignedZero(direction.y) << " " << unsignedZero(direction.z)
        << std::endl;
    out << std::endl;
    // std::cout is shared by the whole program; without this, later output would print in the
    // format set here.
    out.flags(flags);
    out.precision(precision);
}

}  // namespace tubeflow
