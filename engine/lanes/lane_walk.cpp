// The flight of every lane at once, compiled for AVX2 and for AVX-512 from
// one source by the vector library's targets (Highway): each target's code
// lies in a namespace of its own, and walkBlockInLanes calls the one asked
// for. Each operation is the one the scalar walk makes, in its order.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/lanes/lane_walk.cpp"
#ifndef TUBEFLOW_LANE_TARGETS
#define TUBEFLOW_LANE_TARGETS
// AVX-512 (F, VL, DQ, BW), AVX2 (with FMA), and the build's own baseline,
// which the library needs and the program never calls.
#define HWY_TARGETS (HWY_AVX3 | HWY_AVX2 | HWY_STATIC_TARGET)
#endif
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "engine/lanes/lane_counts-inl.h"
#include "engine/lanes/lane_walk.h"

HWY_BEFORE_NAMESPACE();
namespace tubeflow {
namespace HWY_NAMESPACE {
// Only the vector targets hold a walk; the baseline's namespace stays empty.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
namespace {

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

// The wall step's message for the lanes whose flight from the inlet starts
// outside the unit cylinder (`outside`).
HWY_NOINLINE void reportOutside(V a, V b, V c, V discriminant, M outside, const LaneMolecules& l) {
    const D d;
    alignas(64) double av[MaxLanes], bv[MaxLanes], cv[MaxLanes], dv[MaxLanes];
    hn::Store(a, d, av);
    hn::Store(b, d, bv);
    hn::Store(c, d, cv);
    hn::Store(discriminant, d, dv);
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(d, outside, bits);
    for (std::size_t i = 0; i < hn::Lanes(d); ++i) {
        if ((bits[0] >> i) & 1u) {
            reportNegativeDiscriminant(av[i], bv[i], cv[i], dv[i], {l.x[i], l.y[i], l.z[i]},
                                       {l.dx[i], l.dy[i], l.dz[i]});
        }
    }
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

// Emits `n` molecules (first + offset on) at the inlet, one per lane, into
// e: emitMolecule of the cheaper forms in molecular flow, term for term. The
// inlet point by rejection from the square, a fresh SurfaceStream block per
// trial, until every lane has its point; the direction of the cosine law from
// words 0 and 1 of the first PathStream block.
HWY_INLINE void emitLanes(const LaneBlock& block, LaneEmissions& e, std::uint32_t offset, int n,
                          const PhiloxRounds& keys) {
    const D d;
    const DU du;
    const VU low = hn::Set(du, 0xffffffffull);
    const VU lane = hn::Iota(du, 0);
    const VU molecule = hn::Add(hn::Set(du, block.first + offset), lane);
    const VU c2 = hn::And(molecule, low);
    const VU c3 = hn::ShiftRight<32>(molecule);
    M pending = hn::RebindMask(d, hn::Lt(lane, hn::Set(du, static_cast<std::uint64_t>(n))));
    const V one = hn::Set(d, 1.0);
    const V two = hn::Set(d, 2.0);
    V x = hn::Zero(d);
    V y = hn::Zero(d);
    VU trials = hn::Zero(du);
    while (!hn::AllFalse(d, pending)) {
        VU w0 = hn::And(trials, low);
        VU w1 = hn::And(hn::ShiftRight<32>(trials), hn::Set(du, 0x7ffffull));  // SurfaceStream
        VU w2 = c2;
        VU w3 = c3;
        philox(w0, w1, w2, w3, keys);
        const V tx = hn::Sub(hn::Mul(two, uniformOfWords(w0, w1)), one);
        const V ty = hn::Sub(hn::Mul(two, uniformOfWords(w2, w3)), one);
        const M inside = hn::Not(hn::Gt(hn::Add(hn::Mul(tx, tx), hn::Mul(ty, ty)), one));
        const M accepted = hn::And(pending, inside);
        x = hn::IfThenElse(accepted, tx, x);
        y = hn::IfThenElse(accepted, ty, y);
        trials = hn::Add(trials, hn::IfThenElseZero(hn::RebindMask(du, pending), hn::Set(du, 1)));
        pending = hn::AndNot(inside, pending);
    }
    VU w0 = hn::Zero(du);
    VU w1 = hn::Set(du, std::uint64_t{PathStream} << 30);
    VU w2 = c2;
    VU w3 = c3;
    philox(w0, w1, w2, w3, keys);
    // cosineLawDirection: the polar angle by roots of the second, the
    // azimuth of the first.
    const V second = uniformOfWord(w1);
    const V polarSin = hn::Sqrt(second);
    const V polarCos = hn::Sqrt(hn::Sub(one, second));
    const SinCos phi = azimuthByOctant(uniformOfWord(w0));
    hn::Store(x, d, e.x);
    hn::Store(y, d, e.y);
    hn::Store(hn::Mul(polarSin, phi.cos), d, e.dx);
    hn::Store(hn::Mul(polarSin, phi.sin), d, e.dy);
    hn::Store(polarCos, d, e.dz);
    hn::Store(trials, du, e.trials);
    e.offset = offset;
    e.count = n;
    e.taken = 0;
}

// One flight of every lane (flyToWall and finishFlight of the scalar walk,
// for a run that meets only walls). Writes the record's values of the
// flight: its end, its length and whether a wall collision ended it, and the
// lanes that ended through the inlet and through the exit.
HWY_INLINE void flyLanes(LaneMolecules& l, const ExitFace& face, const PhiloxRounds& keys, double* recordEnd,
                         double* recordLength, std::uint8_t& wallBits, std::uint8_t& inletBits,
                         std::uint8_t& exitBits) {
    const D d;
    const DU du;
    const V zero = hn::Zero(d);
    const V one = hn::Set(d, 1.0);
    const V two = hn::Set(d, 2.0);
    V x = hn::Load(d, l.x);
    V y = hn::Load(d, l.y);
    V z = hn::Load(d, l.z);
    V dx = hn::Load(d, l.dx);
    V dy = hn::Load(d, l.dy);
    V dz = hn::Load(d, l.dz);
    const M onWall = maskOf(l.onWall);
    const V startX = x;
    const V startY = y;
    const V startZ = z;
    V pathLength = hn::Load(d, l.pathLength);
    const V pathBefore = pathLength;

    // The flight length: the chord drawn with the direction, or for a flight
    // from the inlet the larger root of a t^2 + b t + c = 0 (distanceToWall),
    // made only when a lane has such a flight: divisions and square roots
    // cost the most of a flight.
    V t = hn::Load(d, l.chord);
    if (!hn::AllTrue(d, onWall)) {
        const V a = hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy));
        const V b = hn::Mul(two, hn::Add(hn::Mul(dx, x), hn::Mul(dy, y)));
        const V c = hn::Sub(hn::Add(hn::Mul(x, x), hn::Mul(y, y)), one);
        V discriminant = hn::Sub(hn::Mul(b, b), hn::Mul(hn::Mul(hn::Set(d, 4.0), a), c));
        const M outside = hn::AndNot(hn::Or(onWall, hn::Eq(a, zero)), hn::Lt(discriminant, zero));
        if (HWY_UNLIKELY(!hn::AllFalse(d, outside))) reportOutside(a, b, c, discriminant, outside, l);
        discriminant = hn::IfThenZeroElse(hn::Lt(discriminant, zero), discriminant);
        V root = hn::Div(hn::Sub(hn::Sqrt(discriminant), b), hn::Mul(two, a));
        root = hn::IfThenElse(hn::Eq(a, zero), hn::Set(d, AxialFlightLength), root);
        t = hn::IfThenElse(onWall, t, root);
    }
    x = hn::Add(x, hn::Mul(dx, t));
    y = hn::Add(y, hn::Mul(dy, t));
    z = hn::Add(z, hn::Mul(dz, t));
    pathLength = hn::Add(pathLength, t);

    // The re-emission draw: the next pair of 32-bit uniforms of SurfaceStream
    // (drawPair32: words 0 and 1 of a block, then its words 2 and 3). When a
    // lane's queue is empty, one Philox pass makes the next block of every
    // lane that holds fewer than two pairs, so that the pass serves two
    // flights of each.
    VU queued = hn::Load(du, l.queued);
    V first0 = hn::Load(d, l.queueFirst[0]);
    V second0 = hn::Load(d, l.queueSecond[0]);
    V first1 = hn::Load(d, l.queueFirst[1]);
    V second1 = hn::Load(d, l.queueSecond[1]);
    const auto none = hn::Eq(queued, hn::Zero(du));
    if (!hn::AllFalse(du, none)) {
        const auto one = hn::Eq(queued, hn::Set(du, 1));
        const auto fewer = hn::Or(none, one);
        VU blocks = hn::Load(du, l.blocks);
        const VU low = hn::Set(du, 0xffffffffull);
        const VU molecule = hn::Load(du, l.molecule);
        VU c0 = hn::And(blocks, low);
        VU c1 = hn::And(hn::ShiftRight<32>(blocks), hn::Set(du, 0x7ffffull));  // SurfaceStream is stream 0
        VU c2 = hn::And(molecule, low);
        VU c3 = hn::ShiftRight<32>(molecule);
        philox(c0, c1, c2, c3, keys);
        const V a0 = uniformOfWord(c0);
        const V a1 = uniformOfWord(c1);
        const V b0 = uniformOfWord(c2);
        const V b1 = uniformOfWord(c3);
        const M atFirst = hn::RebindMask(d, none);
        const M atSecond = hn::RebindMask(d, one);
        first0 = hn::IfThenElse(atFirst, a0, first0);
        second0 = hn::IfThenElse(atFirst, a1, second0);
        first1 = hn::IfThenElse(atFirst, b0, hn::IfThenElse(atSecond, a0, first1));
        second1 = hn::IfThenElse(atFirst, b1, hn::IfThenElse(atSecond, a1, second1));
        hn::Store(hn::IfThenElse(atSecond, b0, hn::Load(d, l.queueFirst[2])), d, l.queueFirst[2]);
        hn::Store(hn::IfThenElse(atSecond, b1, hn::Load(d, l.queueSecond[2])), d, l.queueSecond[2]);
        hn::Store(hn::Add(blocks, hn::IfThenElseZero(fewer, hn::Set(du, 1))), du, l.blocks);
        queued = hn::Add(queued, hn::IfThenElseZero(fewer, hn::Set(du, 2)));
    }
    const V first = first0;
    const V second = second0;
    // The queue moves on by the pair drawn.
    hn::Store(first1, d, l.queueFirst[0]);
    hn::Store(second1, d, l.queueSecond[0]);
    hn::Store(hn::Load(d, l.queueFirst[2]), d, l.queueFirst[1]);
    hn::Store(hn::Load(d, l.queueSecond[2]), d, l.queueSecond[1]);
    hn::Store(hn::Sub(queued, hn::Set(du, 1)), du, l.queued);
    // cosineLawPolarByRoots of the second, azimuthByOctant of the first.
    const V polarSin = hn::Sqrt(second);
    const V polarCos = hn::Sqrt(hn::Sub(one, second));
    const SinCos phi = azimuthByOctant(first);
    const V sinSin = hn::Mul(polarSin, phi.sin);
    const V nx = hn::Sub(hn::Mul(sinSin, y), hn::Mul(polarCos, x));
    const V ny = hn::Sub(hn::Mul(hn::Mul(hn::Neg(polarSin), phi.sin), x), hn::Mul(polarCos, y));
    const V nz = hn::Mul(phi.cos, polarSin);
    const V chord = hn::Div(hn::Mul(two, polarCos), hn::Add(hn::Mul(hn::Mul(polarSin, polarSin), hn::Mul(phi.sin, phi.sin)),
                                                           hn::Mul(polarCos, polarCos)));
    hn::Store(chord, d, l.chord);

    // The inlet: back along the flight to z = 0. The exit face
    // (crossesExitFace, leavesThroughExit), tested where a flight ends above
    // its lowest point. Each made only when a lane needs it.
    const M inlet = hn::Lt(z, zero);
    M exit = hn::Lt(zero, zero);  // no lane
    V length = hn::Sub(pathLength, pathBefore);
    if (!hn::AllFalse(d, inlet)) {
        const V back = hn::Div(z, dz);
        x = hn::IfThenElse(inlet, hn::Sub(x, hn::Mul(dx, back)), x);
        y = hn::IfThenElse(inlet, hn::Sub(y, hn::Mul(dy, back)), y);
        z = hn::IfThenElse(inlet, zero, z);
        const V fx = hn::Sub(x, startX);
        const V fy = hn::Sub(y, startY);
        const V fz = hn::Sub(z, startZ);
        const V inletLength = hn::Sqrt(hn::Add(hn::Add(hn::Mul(fx, fx), hn::Mul(fy, fy)), hn::Mul(fz, fz)));
        length = hn::IfThenElse(inlet, inletLength, length);
    }
    const M aboveLowest = hn::AndNot(inlet, hn::Gt(z, hn::Set(d, face.lowestZ)));
    if (!hn::AllFalse(d, aboveLowest)) {
        const V s = hn::Set(d, face.s);
        const V cf = hn::Set(d, face.c);
        const V denominator = hn::Sub(hn::Mul(cf, dz), hn::Mul(s, dx));
        const V beyond = hn::Sub(hn::Sub(hn::Mul(cf, z), hn::Mul(s, x)), hn::Mul(cf, hn::Set(d, face.TubeLength)));
        const V tau = hn::Div(beyond, denominator);
        const V crossingX = hn::Sub(x, hn::Mul(tau, dx));
        const V crossingY = hn::Sub(y, hn::Mul(tau, dy));
        const V crossingZ = hn::Sub(z, hn::Mul(tau, dz));
        const M withinRim =
            hn::Not(hn::Gt(hn::Sqrt(hn::Add(hn::Mul(crossingX, crossingX), hn::Mul(crossingY, crossingY))), one));
        exit = hn::And(hn::And(aboveLowest, hn::Ne(denominator, zero)), hn::And(hn::Gt(beyond, zero), withinRim));
        const V ox = hn::Sub(x, crossingX);
        const V oy = hn::Sub(y, crossingY);
        const V oz = hn::Sub(z, crossingZ);
        const V exitPath =
            hn::Sub(pathLength, hn::Sqrt(hn::Add(hn::Add(hn::Mul(ox, ox), hn::Mul(oy, oy)), hn::Mul(oz, oz))));
        x = hn::IfThenElse(exit, crossingX, x);
        y = hn::IfThenElse(exit, crossingY, y);
        z = hn::IfThenElse(exit, crossingZ, z);
        pathLength = hn::IfThenElse(exit, exitPath, pathLength);
        length = hn::IfThenElse(exit, hn::Sub(pathLength, pathBefore), length);
    }
    const M wall = hn::Not(hn::Or(inlet, exit));
    hn::Store(x, d, l.x);
    hn::Store(y, d, l.y);
    hn::Store(z, d, l.z);
    hn::Store(pathLength, d, l.pathLength);
    hn::Store(hn::IfThenElse(wall, nx, dx), d, l.dx);
    hn::Store(hn::IfThenElse(wall, ny, dy), d, l.dy);
    hn::Store(hn::IfThenElse(wall, nz, dz), d, l.dz);
    storeMask(wall, l.onWall);
    const VU collisions = hn::Load(du, l.wallCollisions);
    hn::Store(hn::Add(collisions, hn::IfThenElseZero(hn::RebindMask(du, wall), hn::Set(du, 1))), du, l.wallCollisions);

    // The record: a flight through a straight face ends at z = TubeLength
    // exactly; the length of a flight back through the inlet is that of its
    // way to the inlet plane, of any other the path it added.
    const V end = face.straight() ? hn::IfThenElse(exit, hn::Set(d, face.TubeLength), z) : z;
    hn::Store(end, d, recordEnd);
    hn::Store(length, d, recordLength);
    std::uint8_t bits[8];
    hn::StoreMaskBits(d, wall, bits);
    wallBits = bits[0];
    hn::StoreMaskBits(d, inlet, bits);
    inletBits = bits[0];
    hn::StoreMaskBits(d, exit, bits);
    exitBits = bits[0];
}

// A stop request: the lanes `inFlight` had not ended, nor had the molecules
// from `next` on.
bool giveUp(LaneWalker& w, unsigned inFlight, std::uint32_t next) {
    w.endedPrefix = next;
    for (unsigned bits = inFlight; bits != 0; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        if (w.offset[i] < w.endedPrefix) w.endedPrefix = w.offset[i];
    }
    lanes::dropLanes(w);
    return false;
}

}  // namespace

// copyLandingCode of every copy, term for term, a lane of copies at a time:
// the landing point p - r d on the placement's plane, r = p_z / d_z, each
// coordinate c a + s b + z at the copy's turn (c, s), its cell by
// truncation of (x + halfSide) cellsPerLength (on the map, in [0, cells),
// the integer conversion of the scalar pass) and the cell's bits. The
// whole-number doubles of the row and column are exact, as is row cells +
// column. K copies and the codes a whole number of lanes long.
void landCopies(const TurnedFlight& t, const CopyMapBounds& b, const double* turnCos, const double* turnSin,
                std::size_t K, std::uint64_t* codes) {
    const D d;
    const DU du;
    const hn::RebindToSigned<D> di;
    const auto at = [&](V c, V s, double a, double b, double z) {
        return hn::Add(hn::Add(hn::Mul(c, hn::Set(d, a)), hn::Mul(s, hn::Set(d, b))), hn::Set(d, z));
    };
    const auto within = [&](V i, double first, double last) {
        return hn::And(hn::Ge(i, hn::Set(d, first)), hn::Le(i, hn::Set(d, last)));
    };
    const V zero = hn::Zero(d);
    const V cells = hn::Set(d, b.cells);
    const V halfSide = hn::Set(d, b.halfSide);
    const V cellsPerLength = hn::Set(d, b.cellsPerLength);
    for (std::size_t i = 0; i < K; i += hn::Lanes(d)) {
        const V c = hn::LoadU(d, turnCos + i);
        const V s = hn::LoadU(d, turnSin + i);
        const V pz = at(c, s, t.pc.z, t.ps.z, t.p0.z);
        const V dz = at(c, s, t.dc.z, t.ds.z, t.d0.z);
        const V r = hn::Div(pz, dz);
        const auto lands = hn::Le(r, hn::Set(d, 1e-12));
        const V x = hn::Sub(at(c, s, t.pc.x, t.ps.x, t.p0.x), hn::Mul(r, at(c, s, t.dc.x, t.ds.x, t.d0.x)));
        const V y = hn::Sub(at(c, s, t.pc.y, t.ps.y, t.p0.y), hn::Mul(r, at(c, s, t.dc.y, t.ds.y, t.d0.y)));
        const V u = hn::Mul(hn::Add(x, halfSide), cellsPerLength);
        const V v = hn::Mul(hn::Add(y, halfSide), cellsPerLength);
        const auto onMap = hn::And(hn::And(hn::Ge(u, zero), hn::Lt(u, cells)), hn::And(hn::Ge(v, zero), hn::Lt(v, cells)));
        // Off the map u and v may be out of range of an integer: 0 there.
        const V column = hn::IfThenElseZero(onMap, hn::Trunc(u));
        const V row = hn::IfThenElseZero(onMap, hn::Trunc(v));
        const auto inWindow =
            hn::And(within(row, b.windowRow0, b.windowRow1), within(column, b.windowColumn0, b.windowColumn1));
        const auto inRegion =
            hn::And(within(row, b.regionRow0, b.regionRow1), within(column, b.regionColumn0, b.regionColumn1));
        auto code = hn::BitCast(du, hn::ConvertTo(di, hn::Add(hn::Mul(row, cells), column)));
        code = hn::Or(code, hn::IfThenElseZero(hn::RebindMask(du, inWindow), hn::Set(du, detail::CopyInWindow)));
        code = hn::Or(code, hn::IfThenElseZero(hn::RebindMask(du, inRegion), hn::Set(du, detail::CopyInRegion)));
        code = hn::IfThenElse(hn::RebindMask(du, onMap), code, hn::Set(du, detail::CopyOffMap));
        code = hn::IfThenElse(hn::RebindMask(du, lands), code, hn::Set(du, detail::CopyNotLanded));
        hn::StoreU(code, du, codes + i);
    }
}

// How the flights of a block are counted: recorded per lane and counted from
// the record (countRecord), or counted in lanes as they are flown
// (lane_counts::countFlights), with the sections a flight passes whole as a
// run or one by one.
enum class Counting { Recorded, InLanesEqualSections, InLanesBySection };

template <Counting How>
bool walkCountedBlock(const LaneBlock& block, LaneWalker& w) {
    constexpr bool InLanes = How != Counting::Recorded;
    const D d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const PhiloxRounds keys = philoxRounds(block.streams.key());
    const ExitFace& face = block.geometry.exitFace;
    std::uint32_t next = 0;
    const std::uint32_t count = static_cast<std::uint32_t>(block.count);
    // The next molecule into lane i, emitted in lanes when none is left.
    const auto start = [&](int i) {
        if (w.emitted.taken == w.emitted.count) {
            emitLanes(block, w.emitted, next, static_cast<int>(std::min<std::uint32_t>(lanes, count - next)), keys);
        }
        lanes::startLane(block, w, i);
        if constexpr (InLanes) startLaneCounts(w.counts, i);
        ++next;
    };
    w.emitted.count = 0;
    w.emitted.taken = 0;
    unsigned active = 0;
    for (int i = 0; i < lanes; ++i) {
        if (next < count) {
            start(i);
            active |= 1u << i;
        } else {
            lanes::parkLane(w, i);
        }
    }
    alignas(64) double recordEnd[MaxLanes];
    alignas(64) double recordLength[MaxLanes];
    std::size_t flightsSinceCheck = 0;  // of each lane, since a stop was looked at
    while (active != 0) {
        std::uint8_t wallBits = 0;
        std::uint8_t inletBits = 0;
        std::uint8_t exitBits = 0;
        flyLanes(w.lanes, face, keys, recordEnd, recordLength, wallBits, inletBits, exitBits);
        unsigned attention = 0;  // lanes that ended or whose record is full
        if constexpr (InLanes) {
            lane_counts::countFlights<How == Counting::InLanesEqualSections>(w.counts, recordEnd, recordLength,
                                                                             wallBits, static_cast<std::uint8_t>(active));
            // No record fills up: a stop is looked at as often as a full
            // record would look at it.
            if (++flightsSinceCheck == FlightsPerCheck) {
                flightsSinceCheck = 0;
                if (block.stop != nullptr && block.stop->load(std::memory_order_relaxed) != 0) {
                    return giveUp(w, active, next);
                }
            }
        } else {
            for (unsigned bits = active; bits != 0; bits &= bits - 1) {
                const int i = __builtin_ctz(bits);
                MoleculePath& path = w.paths[static_cast<std::size_t>(i)];
                const FlightEnd ended = (wallBits >> i) & 1u ? FlightEnd::WallCollision : FlightEnd::Other;
                path.flights[w.recorded[i]] = RecordedFlight{recordEnd[i], recordLength[i], ended};
                if (++w.recorded[i] == FlightsPerCheck) attention |= 1u << i;
            }
        }
        const unsigned endedLanes = (inletBits | exitBits) & active;
        attention |= endedLanes;
        for (unsigned bits = attention; bits != 0; bits &= bits - 1) {
            const int i = __builtin_ctz(bits);
            if (!((endedLanes >> i) & 1u)) {
                if (!lanes::holdRecord(block, w, i)) return giveUp(w, active, next);
                continue;
            }
            if constexpr (InLanes) {
                endLaneCounts(w.counts, i);
            } else {
                lanes::countRecord(block, w, i);
            }
            lanes::endLane(block, w, i, (exitBits >> i) & 1u);
            if (next < count && block.stop != nullptr && block.stop->load(std::memory_order_relaxed) != 0) {
                return giveUp(w, active & ~(1u << i), next);
            }
            if (next < count) {
                start(i);
            } else {
                lanes::parkLane(w, i);
                active &= ~(1u << i);
            }
        }
    }
    return true;
}

bool walkBlock(const LaneBlock& block, LaneWalker& w) {
    if (!w.counts.on) return walkCountedBlock<Counting::Recorded>(block, w);
    SectionProfile* profiles[CountLanes];
    for (int i = 0; i < CountLanes; ++i) profiles[i] = &w.paths[static_cast<std::size_t>(i)].profile;
    bindLaneCounts(w.counts, block.crossings, profiles);
    if (w.counts.equalSections) return walkCountedBlock<Counting::InLanesEqualSections>(block, w);
    return walkCountedBlock<Counting::InLanesBySection>(block, w);
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace tubeflow
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tubeflow {

bool walkBlockInLanes(Isa isa, const LaneBlock& block, LaneWalker& walker) {
    walker.exits.clear();
    walker.exitCells.clear();
    walker.exitCellCopies.clear();
    walker.regionCopies.clear();
    walker.regionSpans.clear();
    if (block.copies != nullptr && walker.turnCos.empty()) {
        // The turns in whole lanes of the widest path; the lanes past K are
        // never read.
        const std::size_t K = block.copies->turns.size();
        const std::size_t padded = (K + MaxLanes - 1) / MaxLanes * MaxLanes;
        walker.turnCos.assign(padded, 1.0);
        walker.turnSin.assign(padded, 0.0);
        for (std::size_t i = 0; i < K; ++i) {
            walker.turnCos[i] = block.copies->turns[i].first;
            walker.turnSin[i] = block.copies->turns[i].second;
        }
    }
#if HWY_ARCH_X86
    LaneBlock onPath = block;
    if (isa == Isa::Avx512) {
        onPath.landing = &N_AVX3::landCopies;
        return N_AVX3::walkBlock(onPath, walker);
    }
    onPath.landing = &N_AVX2::landCopies;
    return N_AVX2::walkBlock(onPath, walker);
#else
    // No processor but an x86 one has these paths (isaAvailable).
    (void)isa;
    (void)block;
    return false;
#endif
}

}  // namespace tubeflow
#endif
