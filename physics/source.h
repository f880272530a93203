#pragma once
// The molecule source: a uniform point of the inlet disc, a cosine-law
// direction about +z and a first free path.

#include <cmath>

#include "physics/angles.h"
#include "physics/forms.h"
#include "math/random.h"
#include "math/vector3.h"

namespace tubeflow {

// Direction of the cosine law about +z from two uniform numbers: azimuth from
// u3, polar angle from u4 (reference form: phi = 2*(pi*u3), theta =
// asin(sqrt(u4))).
template <class Forms>
inline Vector3 cosineLawDirection(double u3, double u4) {
    return directionFromAngles(Forms::cosineLawPolar(u4), Forms::azimuth(u3));
}

// Draws from `stream` until the result is not exactly 0, and returns ln(1/u)
// in the forms' way (Forms::freePathFactor).
template <class Forms, class Streams>
inline double drawFreePathFactor(Streams& streams, RandomStreamId stream) {
    // A draw of exactly 0 would be an infinite free path: it is thrown away.
    double u = streams.draw(stream);
    while (u == 0.0) u = streams.draw(stream);
    return Forms::freePathFactor(u);
}

// Writes every argument but MeanFreePath. Draws from SurfaceStream (inlet
// point, two per trial) and PathStream (direction, then the free path). The
// reference forms draw the free path in every regime; the cheaper forms
// leave it out where no gas collision can use it (`gasPhase` false).
template <class Forms, class Streams>
inline void emitMolecule(Streams& streams, Vector3& position, Vector3& direction, double& pathLength,
                         double& pathSinceCollision, double MeanFreePath, double& freePath, bool gasPhase = true) {
    pathLength = 0.0;
    pathSinceCollision = 0.0;

    // Uniform point of the inlet disc by rejection from the square [-1, 1]^2;
    // the rim x^2 + y^2 = 1 belongs to the disc.
    double x;
    double y;
    do {
        const UniformPair u = streams.drawPair(SurfaceStream);
        x = 2 * u.first - 1;
        y = 2 * u.second - 1;
    } while (x * x + y * y > 1.0);
    position = {x, y, 0.0};

    const UniformPair u = Forms::drawAngles(streams, PathStream);
    direction = cosineLawDirection<Forms>(u.first, u.second);

    if constexpr (Forms::DrawsOnlyWhatCanMatter) {
        if (!gasPhase) {
            freePath = 0.0;
            return;
        }
    } else {
        (void)gasPhase;
    }
    freePath = drawFreePathFactor<Forms>(streams, PathStream) * MeanFreePath;
}

}  // namespace tubeflow
