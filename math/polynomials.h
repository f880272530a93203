#pragma once
// Polynomials of elementary functions, evaluated with plain multiplies and
// adds in a fixed order (no fused multiply-add, no library call), so that
// every build and every processor gives the same bits; and the bits of a
// double, to flip signs and select without a branch.

#include <cstdint>
#include <cstring>

namespace tubeflow {

// The bits of a double and back, to flip signs and select without a branch.
inline std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double doubleOf(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

struct SineCosine {
    double sin;
    double cos;
};

// The sine and cosine of an angle a in [0, pi/4] from minimax polynomials
// in a^2: those of the kernels of the freely distributable math library of
// the 1990s, odd of degree 13 for the sine and even of degree 14 for the
// cosine, each within 2^-58 of the function on [-pi/4, pi/4], so that each
// result lies within an ulp or so of the true value. Evaluated by Horner's
// rule, plain multiplies and adds in a fixed order, inline: the same bits on
// every machine, at a third of the time of a call of the library's sincos.
inline SineCosine sineCosineToQuarterPi(double a) {
    const double z = a * a;
    const double s =
        a + a * z *
                (-1.66666666666666324348e-01 +
                 z * (8.33333333332248946124e-03 +
                      z * (-1.98412698298579493134e-04 +
                           z * (2.75573137070700676789e-06 +
                                z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)))));
    const double r =
        z * (4.16666666666666019037e-02 +
             z * (-1.38888888888741095749e-03 +
                  z * (2.48015872894767294178e-05 +
                       z * (-2.75573143513906633035e-07 +
                            z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    return {s, (1.0 - 0.5 * z) + z * r};
}

}  // namespace tubeflow
