#pragma once
// Flight to the cylindrical tube wall x^2 + y^2 = 1 and diffuse re-emission.

#include <cmath>

#include "physics/angles.h"
#include "physics/forms.h"
#include "math/random.h"
#include "math/vector3.h"

namespace tubeflow {

// Distance to the wall for a length of 1000 tube radii when the flight is
// parallel to the axis.
constexpr double AxialFlightLength = 1000.0;

// The wall step's only message: a negative discriminant, which means the
// flight started outside the unit cylinder. Out of line, off the hot path.
[[gnu::noinline, gnu::cold]] void reportNegativeDiscriminant(double a, double b, double c, double d,
                                                               const Vector3& position, const Vector3& direction);

// Cosine-law re-emission about the inward normal (-x, -y, 0) at the wall
// point (x, y): the polar angle from the normal, the azimuth from the axis
// toward the circumferential tangent (y, -x, 0).
inline Vector3 reemissionFromAngles(double x, double y, const SineCosine& polar, const SineCosine& phi) {
    return {polar.sin * phi.sin * y - polar.cos * x, -polar.sin * phi.sin * x - polar.cos * y, phi.cos * polar.sin};
}

template <class Forms>
inline Vector3 wallReemissionDirection(double x, double y, double u1, double u2) {
    return reemissionFromAngles(x, y, Forms::cosineLawPolar(u2), Forms::azimuth(u1));
}

// From a point of the wall, the flight length along a direction re-emitted
// there (Forms::ChordFromAngles): the other root of a t^2 + b t + c = 0 with
// c = 0, t = -b / a, which with x^2 + y^2 = 1 is
// 2 cos(theta) / (sin^2(theta) sin^2(phi) + cos^2(theta)), from the angles
// alone. The flight does not wait for its division: it is made when the
// direction is drawn, off the chain of operations from one wall point to the
// next. The denominator is at least cos^2(theta) > 0 (u < 1).
inline double chordFromWallPoint(const SineCosine& polar, const SineCosine& phi) {
    return 2 * polar.cos / ((polar.sin * polar.sin) * (phi.sin * phi.sin) + polar.cos * polar.cos);
}

// The distance along `direction` from `position`, a point inside, to the
// wall: the larger root of a t^2 + b t + c = 0.
inline double distanceToWall(const Vector3& position, const Vector3& direction) {
    const double x = position.x;
    const double y = position.y;
    const double dx = direction.x;
    const double dy = direction.y;
    const double a = dx * dx + dy * dy;
    if (a == 0.0) return AxialFlightLength;
    const double b = 2 * (dx * x + dy * y);
    const double c = x * x + y * y - 1;
    double d = b * b - 4 * a * c;
    if (d < 0) {
        reportNegativeDiscriminant(a, b, c, d, position, direction);
        // The line passes outside the cylinder: end the flight at the point
        // nearest to the wall (the tangent point of a double root).
        d = 0.0;
    }
    return (std::sqrt(d) - b) / (2 * a);
}

// Moves `position` along `direction` to the wall, grows both path lengths by
// the flight length and draws the re-emission direction (two draws of
// SurfaceStream, always). `direction` is not changed. `startsOnWall`: the
// flight starts where the molecule was re-emitted by the wall. `chord`
// (Forms::ChordFromAngles): on entry the flight length of `direction` when
// `startsOnWall`, on return that of `nextDirection` from the wall point
// reached (chordFromWallPoint); the other forms neither read nor set it.
template <class Forms, class Streams>
[[gnu::always_inline]] inline void flyToWall(Streams& streams, Vector3& position, const Vector3& direction,
                                             Vector3& nextDirection, double& pathLength, double& pathSinceCollision,
                                             bool startsOnWall, double& chord) {
    double t;
    if constexpr (Forms::ChordFromAngles) {
        t = startsOnWall ? chord : distanceToWall(position, direction);
    } else {
        (void)startsOnWall;
        (void)chord;
        t = distanceToWall(position, direction);
    }
    position = position + t * direction;
    pathLength += t;
    pathSinceCollision += t;

    // Both draws are made on every flight, also when the flight ends
    // elsewhere and this direction is replaced or discarded.
    const UniformPair u = Forms::drawAngles(streams, SurfaceStream);
    if constexpr (Forms::ChordFromAngles) {
        const SineCosine polar = Forms::cosineLawPolar(u.second);
        const SineCosine phi = Forms::azimuth(u.first);
        nextDirection = reemissionFromAngles(position.x, position.y, polar, phi);
        chord = chordFromWallPoint(polar, phi);
    } else {
        nextDirection = wallReemissionDirection<Forms>(position.x, position.y, u.first, u.second);
    }
}

}  // namespace tubeflow
