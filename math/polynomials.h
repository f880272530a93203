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

// The terms of the logarithm, shared by the scalar function and its lanes
// (engine/lanes/lane_math-inl.h).
namespace logarithm_terms {
constexpr double Ln2High = 6.93147180369123816490e-01;  // ln 2 to 32 bits
constexpr double Ln2Low = 1.90821492927058770002e-10;   // the rest
constexpr double Lg1 = 6.666666666666735130e-01;
constexpr double Lg2 = 3.999999999940941908e-01;
constexpr double Lg3 = 2.857142874366239149e-01;
constexpr double Lg4 = 2.222219843214978396e-01;
constexpr double Lg5 = 1.818357216161805012e-01;
constexpr double Lg6 = 1.531383769920937332e-01;
constexpr double Lg7 = 1.479819860511658591e-01;
// Adding 1 - sqrt(2)/2 in the high bits of the mantissa carries into the
// exponent exactly where m >= sqrt(2); the mantissa then takes the
// exponent of sqrt(2)/2 .. sqrt(2) back.
constexpr std::uint64_t Shift = std::uint64_t{0x3ff00000 - 0x3fe6a09e} << 32;
constexpr std::uint64_t MantissaOfHalfRoot2 = std::uint64_t{0x3fe6a09e} << 32;
}  // namespace logarithm_terms

// The natural logarithm of a positive normal number x, within an ulp of the
// truth, from the kernel of the same library: x = 2^k m with m in
// [sqrt(2)/2, sqrt(2)) (the exponent and the mantissa from the bits, m
// scaled by a half where it lies at or above sqrt(2), without a branch),
// f = m - 1 (exact), s = f / (2 + f), and
//   ln x = k ln 2 + f - f^2/2 + s (f^2/2 + R(s^2)),
// R a minimax polynomial in s^2 of degree 7 (in s^2: 7 terms split into
// the odd and even powers of s^4, summed as the library sums them), ln 2 in
// two parts so that k ln 2 is exact in its high part. Plain multiplies,
// adds and one division, in a fixed order: the same bits on every machine
// and in every lane of a vector. Zero, negative, subnormal, infinite and NaN
// arguments are not handled: the free paths draw it only of uniforms in
// [2^-53, 1).
inline double logarithm(double x) {
    using namespace logarithm_terms;
    const std::uint64_t shifted = bitsOf(x) + Shift;
    const std::int64_t k = static_cast<std::int64_t>(shifted >> 52) - 1023;
    const double m = doubleOf((shifted & 0x000fffffffffffffull) + MantissaOfHalfRoot2);
    const double f = m - 1.0;
    const double hfsq = 0.5 * f * f;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const double R = t2 + t1;
    const double dk = static_cast<double>(k);
    return s * (hfsq + R) + dk * Ln2Low - hfsq + f + dk * Ln2High;
}

}  // namespace tubeflow
