// The arithmetic the lanes share, for each vector target (Highway's
// per-target header: included once per target by the file that sets
// HWY_TARGET_INCLUDE): Philox4x32-10 of a lane's counter, uniforms from its
// words, the sine and cosine of math/polynomials.h and the azimuth of
// physics/angles.h, and the logarithm of the free paths, each term for term
// the scalar function, with the same operations in the same order (no fused
// multiply-add), so that every lane gives the scalar path's bits.

#if defined(TUBEFLOW_ENGINE_LANES_LANE_MATH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TUBEFLOW_ENGINE_LANES_LANE_MATH_INL_H_
#undef TUBEFLOW_ENGINE_LANES_LANE_MATH_INL_H_
#else
#define TUBEFLOW_ENGINE_LANES_LANE_MATH_INL_H_
#endif

#include <hwy/highway.h>

#include <cstdint>

#include "math/molecule_streams.h"
#include "math/polynomials.h"
#include "physics/angles.h"

HWY_BEFORE_NAMESPACE();
namespace tubeflow {
namespace HWY_NAMESPACE {
// Only the vector targets walk in lanes; the baseline's namespace stays empty.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using DU = hn::RebindToUnsigned<D>;
using V = hn::Vec<D>;
using VU = hn::Vec<DU>;
using M = hn::Mask<D>;

// The Philox4x32-10 keys of the ten rounds.
struct PhiloxRounds {
    std::uint32_t k0[10];
    std::uint32_t k1[10];
};

PhiloxRounds philoxRounds(const PhiloxKey& key) {
    PhiloxRounds r{};
    std::uint32_t k0 = key[0];
    std::uint32_t k1 = key[1];
    for (int i = 0; i < 10; ++i) {
        r.k0[i] = k0;
        r.k1[i] = k1;
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    return r;
}

// Philox4x32-10 of the counters (c0, c1, c2, c3), each word in the low half
// of a 64-bit lane; the four output words likewise.
HWY_INLINE void philox(VU& c0, VU& c1, VU& c2, VU& c3, const PhiloxRounds& keys) {
    const DU du;
    const hn::Repartition<std::uint32_t, DU> d32;
    const VU low = hn::Set(du, 0xffffffffull);
    const auto m0 = hn::BitCast(d32, hn::Set(du, 0xD2511F53ull));
    const auto m1 = hn::BitCast(d32, hn::Set(du, 0xCD9E8D57ull));
    for (int r = 0; r < 10; ++r) {
        const VU p0 = hn::MulEven(m0, hn::BitCast(d32, c0));
        const VU p1 = hn::MulEven(m1, hn::BitCast(d32, c2));
        const VU hi0 = hn::ShiftRight<32>(p0);
        const VU hi1 = hn::ShiftRight<32>(p1);
        const VU n0 = hn::Xor(hn::Xor(hi1, c1), hn::Set(du, keys.k0[r]));
        const VU n2 = hn::Xor(hn::Xor(hi0, c3), hn::Set(du, keys.k1[r]));
        c1 = hn::And(p1, low);
        c3 = hn::And(p0, low);
        c0 = n0;
        c2 = n2;
    }
}

// w * 2^-32 of a 32-bit word w: w as a double exactly (2^52 + w, less 2^52),
// then the scale, as uniformFromWord.
HWY_INLINE V uniformOfWord(VU w) {
    const D d;
    const DU du;
    const V twoTo52 = hn::Set(d, 0x1.0p52);
    const V exact = hn::Sub(hn::BitCast(d, hn::Or(w, hn::Set(du, 0x4330000000000000ull))), twoTo52);
    return hn::Mul(exact, hn::Set(d, 0x1.0p-32));
}

struct SinCos {
    V sin;
    V cos;
};

// sineCosineToQuarterPi, term for term.
HWY_INLINE SinCos sineCosineToQuarterPi(V a) {
    const D d;
    const auto k = [&d](double c) { return hn::Set(d, c); };
    const V z = hn::Mul(a, a);
    // Horner's rule from the innermost term out, as the scalar expression
    // c1 + z (c2 + z (c3 + ...)) rounds it.
    V sp = k(1.58969099521155010221e-10);
    sp = hn::Add(k(-2.50507602534068634195e-08), hn::Mul(z, sp));
    sp = hn::Add(k(2.75573137070700676789e-06), hn::Mul(z, sp));
    sp = hn::Add(k(-1.98412698298579493134e-04), hn::Mul(z, sp));
    sp = hn::Add(k(8.33333333332248946124e-03), hn::Mul(z, sp));
    sp = hn::Add(k(-1.66666666666666324348e-01), hn::Mul(z, sp));
    const V s = hn::Add(a, hn::Mul(hn::Mul(a, z), sp));
    V cp = k(-1.13596475577881948265e-11);
    cp = hn::Add(k(2.08757232129817482790e-09), hn::Mul(z, cp));
    cp = hn::Add(k(-2.75573143513906633035e-07), hn::Mul(z, cp));
    cp = hn::Add(k(2.48015872894767294178e-05), hn::Mul(z, cp));
    cp = hn::Add(k(-1.38888888888741095749e-03), hn::Mul(z, cp));
    cp = hn::Add(k(4.16666666666666019037e-02), hn::Mul(z, cp));
    const V r = hn::Mul(z, cp);
    const V c = hn::Add(hn::Sub(k(1.0), hn::Mul(k(0.5), z)), hn::Mul(z, r));
    return {s, c};
}

// azimuthByOctant, term for term: the octant o = floor(8u) (u >= 0), the
// angle within it, the mirror and the quarter turn by bits.
HWY_INLINE SinCos azimuthByOctant(V u) {
    const D d;
    const DU du;
    const V v = hn::Mul(hn::Set(d, 8.0), u);
    const V of = hn::Floor(v);
    // o in the low bits: 2^52 + o is exact.
    const VU o = hn::And(hn::BitCast(du, hn::Add(of, hn::Set(d, 0x1.0p52))), hn::Set(du, 0xfull));
    const SinCos sc = sineCosineToQuarterPi(hn::Mul(hn::Sub(v, of), hn::Set(d, Pi / 4)));
    const VU one = hn::Set(du, 1);
    const VU s = hn::Xor(hn::BitCast(du, sc.sin), hn::ShiftLeft<63>(hn::And(o, one)));
    const VU c = hn::BitCast(du, sc.cos);
    const VU q = hn::And(hn::ShiftRight<1>(hn::Add(o, one)), hn::Set(du, 3));
    const VU swap = hn::Sub(hn::Zero(du), hn::And(q, one));
    const VU sinSign = hn::ShiftLeft<63>(hn::ShiftRight<1>(q));
    const VU cosSign = hn::ShiftLeft<63>(hn::And(hn::Xor(q, hn::ShiftRight<1>(q)), one));
    const VU sinBits = hn::Xor(hn::Or(hn::And(c, swap), hn::AndNot(swap, s)), sinSign);
    const VU cosBits = hn::Xor(hn::Or(hn::And(s, swap), hn::AndNot(swap, c)), cosSign);
    return {hn::BitCast(d, sinBits), hn::BitCast(d, cosBits)};
}


HWY_INLINE M maskOf(const std::uint64_t* bits) {
    const D d;
    const DU du;
    return hn::RebindMask(d, hn::Ne(hn::Load(du, bits), hn::Zero(du)));
}

HWY_INLINE void storeMask(M mask, std::uint64_t* bits) {
    const D d;
    const DU du;
    hn::Store(hn::BitCast(du, hn::VecFromMask(d, mask)), du, bits);
}

// A uniform of 53 bits from words hi and lo, as uniformFromWords: the
// integer below 2^53 converted exactly, then the scale.
HWY_INLINE V uniformOfWords(VU hi, VU lo) {
    const D d;
    const hn::RebindToSigned<D> di;
    const VU bits = hn::Or(hn::ShiftLeft<21>(hi), hn::ShiftRight<11>(lo));
    return hn::Mul(hn::ConvertTo(d, hn::BitCast(di, bits)), hn::Set(d, 0x1.0p-53));
}


// logarithm (math/polynomials.h), term for term: the exponent and the
// mantissa from the bits, then the polynomial.
HWY_INLINE V logarithm(V x) {
    const D d;
    const DU du;
    const hn::RebindToSigned<D> di;
    using namespace logarithm_terms;
    const auto k = [&d](double c) { return hn::Set(d, c); };
    const VU shifted = hn::Add(hn::BitCast(du, x), hn::Set(du, Shift));
    const auto exponent = hn::Sub(hn::BitCast(di, hn::ShiftRight<52>(shifted)), hn::Set(di, 1023));
    const V m = hn::BitCast(
        d, hn::Add(hn::And(shifted, hn::Set(du, 0x000fffffffffffffull)), hn::Set(du, MantissaOfHalfRoot2)));
    const V f = hn::Sub(m, k(1.0));
    const V hfsq = hn::Mul(hn::Mul(k(0.5), f), f);
    const V s = hn::Div(f, hn::Add(k(2.0), f));
    const V z = hn::Mul(s, s);
    const V w = hn::Mul(z, z);
    const V t1 = hn::Mul(w, hn::Add(k(Lg2),
                                    hn::Mul(w, hn::Add(k(Lg4), hn::Mul(w, k(Lg6))))));
    const V t2 = hn::Mul(
        z, hn::Add(k(Lg1),
                   hn::Mul(w, hn::Add(k(Lg3),
                                      hn::Mul(w, hn::Add(k(Lg5), hn::Mul(w, k(Lg7))))))));
    const V R = hn::Add(t2, t1);
    const V dk = hn::ConvertTo(d, exponent);
    const V sum = hn::Add(hn::Sub(hn::Add(hn::Mul(s, hn::Add(hfsq, R)), hn::Mul(dk, k(Ln2Low))), hfsq), f);
    return hn::Add(sum, hn::Mul(dk, k(Ln2High)));
}

#endif
}  // namespace HWY_NAMESPACE
}  // namespace tubeflow
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
