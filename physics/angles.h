#pragma once
// The angles of the direction draws, as sine and cosine pairs, in two forms:
// the reference mode's formulas (through the angle itself, bit for bit as the
// reference results were made) and algebraically equal, cheaper ones for the
// parallel mode. The forms policies of physics/forms.h pick one of them.

#include <cmath>
#include <cstdint>

#include "math/polynomials.h"
#include "math/vector3.h"

namespace tubeflow {

// The reference forms are kept out of line: inlined, the compiler reads the
// sine and cosine that sincos stored as one pair, which stalls the store
// forwarding and cost the reference mode a fifth of its speed.

// Azimuth phi = 2 (pi u), uniform on [0, 2 pi).
[[gnu::noinline]] inline SineCosine azimuthReference(double u) {
    const double phi = 2 * (Pi * u);
    return {std::sin(phi), std::cos(phi)};
}

// The same distribution as azimuthReference with one sine-cosine pair of an
// angle below pi/4, from the polynomials of math/polynomials.h: the octant o from the three
// leading bits of u (8u = o + f, exact), the angle a = f pi/4 within it,
// mirrored in the odd octants (which keeps it uniform), so that
// phi = q pi/2 + a or q pi/2 - a with q = (o + 1) / 2 quarter turns.
// The quarter turn is applied without a branch, as a swap of sine and cosine
// and two sign flips selected by the bits of q: a branch on the random octant
// would be mispredicted three times in four.
inline SineCosine azimuthByOctant(double u) {
    const double v = 8 * u;
    const int o = static_cast<int>(v);
    const SineCosine sc = sineCosineToQuarterPi((v - o) * (Pi / 4));
    const std::uint64_t s = bitsOf(sc.sin) ^ (std::uint64_t(o & 1) << 63);  // mirrored in odd octants
    const std::uint64_t c = bitsOf(sc.cos);
    const unsigned q = static_cast<unsigned>((o + 1) >> 1) & 3u;
    const std::uint64_t swap = 0 - std::uint64_t(q & 1);  // all ones in quarter turns 1 and 3
    const std::uint64_t sinSign = std::uint64_t(q >> 1) << 63;              // negative in 2 and 3
    const std::uint64_t cosSign = std::uint64_t((q ^ (q >> 1)) & 1) << 63;  // negative in 1 and 2
    return {doubleOf(((c & swap) | (s & ~swap)) ^ sinSign), doubleOf(((s & swap) | (c & ~swap)) ^ cosSign)};
}

// Polar angle of the cosine law, theta = asin(sqrt(u)).
[[gnu::noinline]] inline SineCosine cosineLawPolarReference(double u) {
    const double theta = std::asin(std::sqrt(u));
    return {std::sin(theta), std::cos(theta)};
}

// sin theta = sqrt(u), cos theta = sqrt(1 - u).
inline SineCosine cosineLawPolarByRoots(double u) { return {std::sqrt(u), std::sqrt(1 - u)}; }

// Polar angle of an isotropic direction, theta = acos(2u - 1).
[[gnu::noinline]] inline SineCosine isotropicPolarReference(double u) {
    const double theta = std::acos(2 * u - 1);
    return {std::sin(theta), std::cos(theta)};
}

// cos theta = 2u - 1, sin theta = sqrt(1 - cos^2 theta) = 2 sqrt(u (1 - u)).
inline SineCosine isotropicPolarByRoot(double u) { return {2 * std::sqrt(u * (1 - u)), 2 * u - 1}; }

// A direction from its polar angle about +z and its azimuth from +x.
inline Vector3 directionFromAngles(const SineCosine& polar, const SineCosine& phi) {
    return {polar.sin * phi.cos, polar.sin * phi.sin, polar.cos};
}

}  // namespace tubeflow
