// The gas, the hole and uptake in lanes, for each vector target (Highway's
// per-target header, as lane_math-inl.h): the draws of the streams they take
// (PathStream, ScatterStream, HoleStream) for the lanes that make one, the
// gas step of a flight in a uniform gas and under the pressure drop, the
// hole's test and the uptake's. Each is term for term the scalar step of
// physics/gas_phase.h and physics/exit_tests.h with the cheaper forms, with
// the same operations in the same order: a lane draws what the scalar walk
// draws for its molecule, in the order it draws it, so that each stream of
// each molecule gives the same numbers on every path.

#if defined(TUBEFLOW_ENGINE_LANES_LANE_GAS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TUBEFLOW_ENGINE_LANES_LANE_GAS_INL_H_
#undef TUBEFLOW_ENGINE_LANES_LANE_GAS_INL_H_
#else
#define TUBEFLOW_ENGINE_LANES_LANE_GAS_INL_H_
#endif

#include <hwy/highway.h>

#include <cstdint>

#include "engine/lanes/lane_math-inl.h"
#include "engine/lanes/lane_walk.h"

HWY_BEFORE_NAMESPACE();
namespace tubeflow {
namespace HWY_NAMESPACE {
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3

// The counter's second word of block `blocks` of `stream` (MoleculeStreams):
// the stream, the copy's bits and the block number's high bits.
HWY_INLINE VU counterWord1(VU blocks, RandomStreamId stream, VU copyBits) {
    const DU du;
    const VU high = hn::And(hn::ShiftRight<32>(blocks), hn::Set(du, 0x7ffffull));
    return hn::Or(hn::Or(hn::Set(du, std::uint64_t{stream} << 30), copyBits), high);
}

// Philox of block `blocks` of `stream` of each lane's molecule, its four
// words in c0 .. c3.
HWY_INLINE void streamBlock(VU blocks, RandomStreamId stream, VU molecule, VU copyBits, const PhiloxRounds& keys,
                            VU& c0, VU& c1, VU& c2, VU& c3) {
    const DU du;
    const VU low = hn::Set(du, 0xffffffffull);
    c0 = hn::And(blocks, low);
    c1 = counterWord1(blocks, stream, copyBits);
    c2 = hn::And(molecule, low);
    c3 = hn::ShiftRight<32>(molecule);
    philox(c0, c1, c2, c3, keys);
}

// The next block of `stream` of every lane that holds two draws or fewer,
// after its draws: its two uniforms of 53 bits.
HWY_INLINE void drawAhead(LaneDraws& s, RandomStreamId stream, VU molecule, VU copyBits, const PhiloxRounds& keys) {
    const D d;
    const DU du;
    const VU queued = hn::Load(du, s.queued);
    const auto take = hn::Lt(queued, hn::Set(du, 3));
    const VU blocks = hn::Load(du, s.blocks);
    VU c0, c1, c2, c3;
    streamBlock(blocks, stream, molecule, copyBits, keys, c0, c1, c2, c3);
    const V first = uniformOfWords(c0, c1);
    const V second = uniformOfWords(c2, c3);
    for (int j = 0; j < DrawsAhead; ++j) {
        const M atFirst = hn::RebindMask(d, hn::And(take, hn::Eq(queued, hn::Set(du, j))));
        const M atSecond = hn::RebindMask(d, hn::And(take, hn::Eq(queued, hn::Set(du, j - 1))));
        const V slot = hn::Load(d, s.next[j]);
        hn::Store(hn::IfThenElse(atFirst, first, hn::IfThenElse(atSecond, second, slot)), d, s.next[j]);
    }
    hn::Store(hn::Add(blocks, hn::IfThenElseZero(take, hn::Set(du, 1))), du, s.blocks);
    hn::Store(hn::Add(queued, hn::IfThenElseZero(take, hn::Set(du, 2))), du, s.queued);
}

// MoleculeStreams::draw of `stream` in the lanes `draw`: each takes its next
// draw. A lane that holds none makes its block first; when a lane that drew
// holds one draw or none after it, the next blocks are made ahead. The other
// lanes draw nothing.
HWY_INLINE V drawLanes(LaneDraws& s, RandomStreamId stream, M draw, VU molecule, VU copyBits,
                       const PhiloxRounds& keys) {
    const D d;
    const DU du;
    const auto drawing = hn::RebindMask(du, draw);
    if (!hn::AllFalse(du, hn::And(drawing, hn::Eq(hn::Load(du, s.queued), hn::Zero(du))))) {
        drawAhead(s, stream, molecule, copyBits, keys);
    }
    const V u = hn::Load(d, s.next[0]);
    for (int j = 0; j + 1 < DrawsAhead; ++j) {
        hn::Store(hn::IfThenElse(draw, hn::Load(d, s.next[j + 1]), hn::Load(d, s.next[j])), d, s.next[j]);
    }
    const VU queued = hn::Sub(hn::Load(du, s.queued), hn::IfThenElseZero(drawing, hn::Set(du, 1)));
    hn::Store(queued, du, s.queued);
    if (!hn::AllFalse(du, hn::And(drawing, hn::Lt(queued, hn::Set(du, 2))))) {
        drawAhead(s, stream, molecule, copyBits, keys);
    }
    return u;
}

// drawFreePathFactor of the cheaper forms in the lanes `draw`: a draw of
// exactly 0 is thrown away and drawn again, then -ln u.
HWY_INLINE V drawFreePathFactors(LaneDraws& s, M draw, VU molecule, VU copyBits, const PhiloxRounds& keys) {
    const D d;
    V u = drawLanes(s, PathStream, draw, molecule, copyBits, keys);
    for (M zero = hn::And(draw, hn::Eq(u, hn::Zero(d))); !hn::AllFalse(d, zero);) {
        const V again = drawLanes(s, PathStream, zero, molecule, copyBits, keys);
        u = hn::IfThenElse(zero, again, u);
        zero = hn::And(zero, hn::Eq(again, hn::Zero(d)));
    }
    return hn::Neg(logarithm(u));
}

// The next block of `stream` of every lane that holds two pairs or fewer:
// its two pairs of 32-bit uniforms, words 0 and 1, then 2 and 3.
HWY_INLINE void drawPairsAhead(LanePairs& s, RandomStreamId stream, VU molecule, VU copyBits,
                               const PhiloxRounds& keys) {
    const D d;
    const DU du;
    const VU queued = hn::Load(du, s.queued);
    const auto take = hn::Lt(queued, hn::Set(du, 3));
    const VU blocks = hn::Load(du, s.blocks);
    VU c0, c1, c2, c3;
    streamBlock(blocks, stream, molecule, copyBits, keys, c0, c1, c2, c3);
    const V a0 = uniformOfWord(c0);
    const V a1 = uniformOfWord(c1);
    const V b0 = uniformOfWord(c2);
    const V b1 = uniformOfWord(c3);
    for (int j = 0; j < DrawsAhead; ++j) {
        const M atFirst = hn::RebindMask(d, hn::And(take, hn::Eq(queued, hn::Set(du, j))));
        const M atSecond = hn::RebindMask(d, hn::And(take, hn::Eq(queued, hn::Set(du, j - 1))));
        const V first = hn::Load(d, s.first[j]);
        const V second = hn::Load(d, s.second[j]);
        hn::Store(hn::IfThenElse(atFirst, a0, hn::IfThenElse(atSecond, b0, first)), d, s.first[j]);
        hn::Store(hn::IfThenElse(atFirst, a1, hn::IfThenElse(atSecond, b1, second)), d, s.second[j]);
    }
    hn::Store(hn::Add(blocks, hn::IfThenElseZero(take, hn::Set(du, 1))), du, s.blocks);
    hn::Store(hn::Add(queued, hn::IfThenElseZero(take, hn::Set(du, 2))), du, s.queued);
}

// MoleculeStreams::drawPair32 of `stream` in the lanes `draw`, into (a, b),
// made ahead as drawLanes makes its draws.
HWY_INLINE void drawPairLanes(LanePairs& s, RandomStreamId stream, M draw, VU molecule, VU copyBits,
                              const PhiloxRounds& keys, V& a, V& b) {
    const D d;
    const DU du;
    const auto drawing = hn::RebindMask(du, draw);
    if (!hn::AllFalse(du, hn::And(drawing, hn::Eq(hn::Load(du, s.queued), hn::Zero(du))))) {
        drawPairsAhead(s, stream, molecule, copyBits, keys);
    }
    a = hn::Load(d, s.first[0]);
    b = hn::Load(d, s.second[0]);
    for (int j = 0; j + 1 < DrawsAhead; ++j) {
        hn::Store(hn::IfThenElse(draw, hn::Load(d, s.first[j + 1]), hn::Load(d, s.first[j])), d, s.first[j]);
        hn::Store(hn::IfThenElse(draw, hn::Load(d, s.second[j + 1]), hn::Load(d, s.second[j])), d, s.second[j]);
    }
    const VU queued = hn::Sub(hn::Load(du, s.queued), hn::IfThenElseZero(drawing, hn::Set(du, 1)));
    hn::Store(queued, du, s.queued);
    if (!hn::AllFalse(du, hn::And(drawing, hn::Lt(queued, hn::Set(du, 2))))) {
        drawPairsAhead(s, stream, molecule, copyBits, keys);
    }
}

// A flight of every lane as the gas step takes it and leaves it: its start,
// its direction, its length to the wall, where it ends, the path and the
// direction after it.
struct GasFlight {
    V startX, startY, startZ;
    V dx, dy, dz;
    V t;
    V x, y, z;
    V pathLength;
    V nx, ny, nz;
};

// The gas step of every lane (collideInGas, or collideInLinearGas under the
// pressure drop): the lanes whose free path ran out on this flight are moved
// back to where it ran out, their paths shortened, their next direction
// drawn isotropically (ScatterStream) and a new free path drawn (PathStream).
// Returns those lanes.
template <GasKind Gas>
HWY_INLINE M collideInGasLanes(LaneMolecules& l, const LaneRun& run, const PhiloxRounds& keys, GasFlight& f) {
    const D d;
    const DU du;
    const V zero = hn::Zero(d);
    const V one = hn::Set(d, 1.0);
    const V two = hn::Set(d, 2.0);
    V sinceCollision = hn::Add(hn::Load(d, l.sinceCollision), f.t);
    V freePath = hn::Load(d, l.freePath);
    M collides;
    V excess;
    if constexpr (Gas == GasKind::Uniform) {
        collides = hn::Gt(sinceCollision, freePath);
        excess = hn::Sub(sinceCollision, freePath);
    } else {
        // The optical depth of the part of the flight inside the tube: up to
        // the inlet plane, or to the exit face where the flight crosses it.
        const ExitFace& face = run.face;
        const V t = hn::Add(hn::Add(hn::Mul(hn::Sub(f.x, f.startX), f.dx), hn::Mul(hn::Sub(f.y, f.startY), f.dy)),
                            hn::Mul(hn::Sub(f.z, f.startZ), f.dz));
        const M belowInlet = hn::Lt(f.z, zero);
        V inside = hn::IfThenElse(belowInlet, hn::Sub(t, hn::Div(f.z, f.dz)), t);
        const M aboveLowest = hn::AndNot(belowInlet, hn::Gt(f.z, hn::Set(d, face.lowestZ)));
        if (!hn::AllFalse(d, aboveLowest)) {
            const V s = hn::Set(d, face.s);
            const V c = hn::Set(d, face.c);
            const V denominator = hn::Sub(hn::Mul(c, f.dz), hn::Mul(s, f.dx));
            const V beyond = hn::Sub(hn::Sub(hn::Mul(c, f.z), hn::Mul(s, f.x)), hn::Mul(c, hn::Set(d, face.TubeLength)));
            const V tau = hn::Div(beyond, denominator);
            const V crossingX = hn::Sub(f.x, hn::Mul(tau, f.dx));
            const V crossingY = hn::Sub(f.y, hn::Mul(tau, f.dy));
            const M withinRim =
                hn::Not(hn::Gt(hn::Sqrt(hn::Add(hn::Mul(crossingX, crossingX), hn::Mul(crossingY, crossingY))), one));
            const M crosses = hn::And(hn::And(aboveLowest, hn::Ne(denominator, zero)),
                                      hn::And(hn::Gt(beyond, zero), withinRim));
            inside = hn::IfThenElse(crosses, hn::Sub(t, tau), inside);
        }
        const V B = hn::Sub(one, hn::Mul(hn::Set(d, run.slope), f.startZ));
        const V A = hn::Mul(hn::Set(d, 0.5 * run.slope), f.dz);
        const V depth = hn::Mul(inside, hn::Sub(B, hn::Mul(A, inside)));
        collides = hn::Gt(depth, freePath);
        // std::max(B^2 - 4 A F, 0.0): 0 where it is below 0.
        V discriminant = hn::Sub(hn::Mul(B, B), hn::Mul(hn::Mul(hn::Set(d, 4.0), A), freePath));
        discriminant = hn::IfThenElse(hn::Lt(discriminant, zero), zero, discriminant);
        excess = hn::Sub(t, hn::Div(hn::Mul(two, freePath), hn::Add(B, hn::Sqrt(discriminant))));
        freePath = hn::IfThenElse(collides, freePath, hn::Sub(freePath, depth));
    }
    if (!hn::AllFalse(d, collides)) {
        f.x = hn::IfThenElse(collides, hn::Sub(f.x, hn::Mul(excess, f.dx)), f.x);
        f.y = hn::IfThenElse(collides, hn::Sub(f.y, hn::Mul(excess, f.dy)), f.y);
        f.z = hn::IfThenElse(collides, hn::Sub(f.z, hn::Mul(excess, f.dz)), f.z);
        f.pathLength = hn::IfThenElse(collides, hn::Sub(f.pathLength, excess), f.pathLength);
        sinceCollision = hn::IfThenZeroElse(collides, sinceCollision);
        const VU molecule = hn::Load(du, l.molecule);
        const VU copyBits = hn::Load(du, l.copyBits);
        // isotropicDirection: the azimuth of the first, the polar angle by
        // the root of the second.
        V first, second;
        drawPairLanes(l.scatter, ScatterStream, collides, molecule, copyBits, keys, first, second);
        const V polarSin = hn::Mul(two, hn::Sqrt(hn::Mul(second, hn::Sub(one, second))));
        const V polarCos = hn::Sub(hn::Mul(two, second), one);
        const SinCos phi = azimuthByOctant(first);
        f.nx = hn::IfThenElse(collides, hn::Mul(polarSin, phi.cos), f.nx);
        f.ny = hn::IfThenElse(collides, hn::Mul(polarSin, phi.sin), f.ny);
        f.nz = hn::IfThenElse(collides, polarCos, f.nz);
        const V factor = drawFreePathFactors(l.freePaths, collides, molecule, copyBits, keys);
        freePath = hn::IfThenElse(collides, hn::Mul(factor, hn::Set(d, run.MeanFreePath)), freePath);
    }
    hn::Store(sinceCollision, d, l.sinceCollision);
    hn::Store(freePath, d, l.freePath);
    return collides;
}

// passesThroughHole in the lanes `candidates` (ended at the wall): the wall
// point in the hole, and a draw of HoleStream below the probability.
HWY_INLINE M passesThroughHoleLanes(LaneMolecules& l, const HoleAxis& hole, const PhiloxRounds& keys, M candidates,
                                    V x, V y, V z) {
    const D d;
    const DU du;
    const V w2 = hn::Sub(hn::Mul(hn::Set(d, hole.c), hn::Sub(z, hn::Set(d, hole.HolePosition))),
                         hn::Mul(hn::Set(d, hole.s), x));
    const M within = hn::Not(hn::Gt(hn::Sqrt(hn::Add(hn::Mul(y, y), hn::Mul(w2, w2))), hn::Set(d, hole.HoleRadius)));
    const M inHole = hn::And(candidates, hn::And(hn::Gt(x, hn::Zero(d)), within));
    if (hn::AllFalse(d, inHole)) return inHole;
    const V u = drawLanes(l.hole, HoleStream, inHole, hn::Load(du, l.molecule), hn::Load(du, l.copyBits), keys);
    return hn::And(inHole, hn::Lt(u, hn::Set(d, hole.HoleTransmissionProbability)));
}

// isTakenUp in the lanes `wall` (a wall collision): a draw of PathStream
// below the probability, which is above 0.
HWY_INLINE M isTakenUpLanes(LaneMolecules& l, double UptakeProbability, const PhiloxRounds& keys, M wall) {
    const D d;
    const DU du;
    if (hn::AllFalse(d, wall)) return wall;
    const V u = drawLanes(l.freePaths, PathStream, wall, hn::Load(du, l.molecule), hn::Load(du, l.copyBits), keys);
    return hn::And(wall, hn::Lt(u, hn::Set(d, UptakeProbability)));
}

#endif
}  // namespace HWY_NAMESPACE
}  // namespace tubeflow
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
