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
#include "engine/lanes/lane_math-inl.h"
#include "engine/lanes/lane_gas-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tubeflow {
namespace HWY_NAMESPACE {
// Only the vector targets hold a walk; the baseline's namespace stays empty.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
namespace {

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

// Emits `n` molecules (first + offset on) at the inlet, one per lane, into
// e: emitMolecule of the cheaper forms, term for term. The inlet point by
// rejection from the square, a fresh SurfaceStream block per trial, until
// every lane has its point; the direction of the cosine law from words 0 and
// 1 of the first PathStream block; in a gas, the free path from the next
// draws of PathStream.
template <GasKind Gas>
HWY_INLINE void emitLanes(const LaneBlock& block, const LaneRun& run, LaneEmissions& e, std::uint32_t offset, int n,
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
    for (int j = 0; j < DrawsAhead; ++j) hn::Store(hn::Zero(d), d, e.freePaths.next[j]);
    hn::Store(hn::Set(du, 1), du, e.freePaths.blocks);
    hn::Store(hn::Zero(du), du, e.freePaths.queued);
    if constexpr (Gas != GasKind::None) {
        const M emitted = hn::RebindMask(d, hn::Lt(lane, hn::Set(du, static_cast<std::uint64_t>(n))));
        const V factor = drawFreePathFactors(e.freePaths, emitted, molecule, hn::Zero(du), keys);
        hn::Store(hn::Mul(factor, hn::Set(d, run.MeanFreePath)), d, e.freePath);
    }
    e.offset = offset;
    e.count = n;
    e.taken = 0;
}

// How the flight of each lane ended, a bit per lane: at a wall collision,
// at a gas collision, through the inlet, the exit, the hole, in uptake.
struct FlightBits {
    std::uint8_t wall = 0, gas = 0, inlet = 0, exit = 0, hole = 0, uptake = 0;
};

HWY_INLINE std::uint8_t bitsOfMask(M mask) {
    const D d;
    std::uint8_t bits[8];
    hn::StoreMaskBits(d, mask, bits);
    return bits[0];
}

// One flight of every lane (flyToWall and finishFlight of the scalar walk,
// for a run in the gas Gas, with its hole and uptake where the run has them:
// a branch per flight of all lanes on what the run is, the same one every
// time). Writes the record's values of the flight: its end and its length,
// and how each lane's flight ended.
template <GasKind Gas>
HWY_INLINE void flyLanes(LaneMolecules& l, const LaneRun& run, const PhiloxRounds& keys, double* recordEnd,
                         double* recordLength, FlightBits& ended) {
    const ExitFace& face = run.face;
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
        VU c1 = counterWord1(blocks, SurfaceStream, hn::Load(du, l.copyBits));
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

    // The gas: where the free path runs out on the flight, the molecule
    // collides there and takes an isotropic direction.
    M gas = hn::Lt(zero, zero);  // no lane
    V nextX = nx;
    V nextY = ny;
    V nextZ = nz;
    if constexpr (Gas != GasKind::None) {
        GasFlight f{startX, startY, startZ, dx, dy, dz, t, x, y, z, pathLength, nx, ny, nz};
        gas = collideInGasLanes<Gas>(l, run, keys, f);
        x = f.x;
        y = f.y;
        z = f.z;
        pathLength = f.pathLength;
        nextX = f.nx;
        nextY = f.ny;
        nextZ = f.nz;
    }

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
    // A flight that did not leave the tube ended at a gas collision, in the
    // hole, or at the wall, which may take the molecule up.
    const M stays = hn::Not(hn::Or(inlet, exit));
    const M gasCollision = hn::And(stays, gas);
    M wall = hn::AndNot(gas, stays);
    if (run.holeEnabled) {
        const M hole = passesThroughHoleLanes(l, run.hole, keys, wall, x, y, z);
        wall = hn::AndNot(hole, wall);
        ended.hole = bitsOfMask(hole);
    }
    if (run.uptake) ended.uptake = bitsOfMask(isTakenUpLanes(l, run.UptakeProbability, keys, wall));
    hn::Store(x, d, l.x);
    hn::Store(y, d, l.y);
    hn::Store(z, d, l.z);
    hn::Store(pathLength, d, l.pathLength);
    hn::Store(hn::IfThenElse(stays, nextX, dx), d, l.dx);
    hn::Store(hn::IfThenElse(stays, nextY, dy), d, l.dy);
    hn::Store(hn::IfThenElse(stays, nextZ, dz), d, l.dz);
    storeMask(wall, l.onWall);
    const VU collisions = hn::Load(du, l.wallCollisions);
    hn::Store(hn::Add(collisions, hn::IfThenElseZero(hn::RebindMask(du, wall), hn::Set(du, 1))), du, l.wallCollisions);
    VU lastEvent = hn::IfThenElse(hn::RebindMask(du, wall), hn::Set(du, LTC), hn::Load(du, l.lastEvent));
    if constexpr (Gas != GasKind::None) {
        const VU gasCollisions = hn::Load(du, l.gasCollisions);
        hn::Store(hn::Add(gasCollisions, hn::IfThenElseZero(hn::RebindMask(du, gasCollision), hn::Set(du, 1))), du,
                  l.gasCollisions);
        lastEvent = hn::IfThenElse(hn::RebindMask(du, gasCollision), hn::Set(du, LMC), lastEvent);
    }
    hn::Store(lastEvent, du, l.lastEvent);

    // The record: a flight through a straight face ends at z = TubeLength
    // exactly; the length of a flight back through the inlet is that of its
    // way to the inlet plane, of any other the path it added.
    const V end = face.straight() ? hn::IfThenElse(exit, hn::Set(d, face.TubeLength), z) : z;
    hn::Store(end, d, recordEnd);
    hn::Store(length, d, recordLength);
    ended.wall = bitsOfMask(wall);
    ended.gas = bitsOfMask(gasCollision);
    ended.inlet = bitsOfMask(inlet);
    ended.exit = bitsOfMask(exit);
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
// run or one by one, and the planes looked up in registers (AVX-512, at most
// 14 planes) or in memory.
enum class Counting {
    Recorded,
    InLanesEqualSections,
    InLanesBySection,
    InRegistersEqualSections,
    InRegistersBySection
};

// The flight of each active lane into its lane's record, where the flights
// are recorded and counted at the molecule's end: the lanes whose record is
// now full.
HWY_INLINE unsigned recordFlights(LaneWalker& w, unsigned active, const FlightBits& ended, const double* recordEnd,
                                  const double* recordLength) {
    unsigned full = 0;
    for (unsigned bits = active; bits != 0; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        MoleculePath& path = w.paths[static_cast<std::size_t>(i)];
        const FlightEnd flightEnd = (ended.wall >> i) & 1u  ? FlightEnd::WallCollision
                                    : (ended.gas >> i) & 1u ? FlightEnd::GasCollision
                                                            : FlightEnd::Other;
        path.flights[w.recorded[i]] = RecordedFlight{recordEnd[i], recordLength[i], flightEnd};
        if (++w.recorded[i] == FlightsPerCheck) full |= 1u << i;
    }
    return full;
}

constexpr bool equalSections(Counting how) {
    return how == Counting::InLanesEqualSections || how == Counting::InRegistersEqualSections;
}

constexpr bool inRegisters(Counting how) {
    return how == Counting::InRegistersEqualSections || how == Counting::InRegistersBySection;
}

namespace {

// The molecules of the block in lanes, in the gas Gas, their flights
// counted as How says.
template <GasKind Gas, Counting How>
bool walkMolecules(const LaneBlock& block, const LaneRun& run, LaneWalker& w) {
    constexpr bool InLanes = How != Counting::Recorded;
    const D d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const PhiloxRounds keys = philoxRounds(block.streams.key());
    std::uint32_t next = 0;
    const std::uint32_t count = static_cast<std::uint32_t>(block.count);
    // The next molecule into lane i, emitted in lanes when none is left.
    const auto start = [&](int i) {
        if (w.emitted.taken == w.emitted.count) {
            emitLanes<Gas>(block, run, w.emitted, next, static_cast<int>(std::min<std::uint32_t>(lanes, count - next)),
                             keys);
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
        FlightBits ended;
        flyLanes<Gas>(w.lanes, run, keys, recordEnd, recordLength, ended);
        unsigned attention = 0;  // lanes that ended or whose record is full
        if constexpr (InLanes) {
            lane_counts::countFlights<equalSections(How), inRegisters(How)>(
                w.counts, recordEnd, recordLength, ended.wall, ended.gas, static_cast<std::uint8_t>(active));
            // No record fills up: a stop is looked at as often as a full
            // record would look at it.
            if (++flightsSinceCheck == FlightsPerCheck) {
                flightsSinceCheck = 0;
                if (block.stop != nullptr && block.stop->load(std::memory_order_relaxed) != 0) {
                    return giveUp(w, active, next);
                }
            }
        } else {
            attention |= recordFlights(w, active, ended, recordEnd, recordLength);
        }
        const unsigned endedLanes = (ended.inlet | ended.exit | ended.hole | ended.uptake) & active;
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
            const detail::WalkEnd end = (ended.exit >> i) & 1u   ? detail::WalkEnd::Exit
                                        : (ended.inlet >> i) & 1u ? detail::WalkEnd::Inlet
                                        : (ended.hole >> i) & 1u  ? detail::WalkEnd::Hole
                                                                  : detail::WalkEnd::Uptake;
            lanes::endLane(block, w, i, end);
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

// The copies of one molecule in lanes (walkRotatedCopies, the copies side
// by side), each from the start of its flight after the split flight: the
// flights as the molecules' walk flies them, each counted as a copy's, 1 of
// K, as How says. A copy is never given up.
template <GasKind Gas, Counting How>
void walkCopyLanes(CopyWalk& cw, const LaneRun& run, LaneWalker& w) {
    constexpr bool InLanes = How != Counting::Recorded;
    const D d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const PhiloxRounds keys = philoxRounds(cw.streams.key());
    const int K = cw.carrier.K;
    int next = 0;
    // The next copy that goes on after the split flight into lane i.
    const auto start = [&](int i) {
        while (next < K) {
            if (lanes::startCopyLane(cw, w, i, next++, InLanes)) return true;
        }
        return false;
    };
    unsigned active = 0;
    for (int i = 0; i < lanes; ++i) {
        if (start(i)) {
            active |= 1u << i;
        } else {
            lanes::parkLane(w, i);
        }
    }
    alignas(64) double recordEnd[MaxLanes];
    alignas(64) double recordLength[MaxLanes];
    while (active != 0) {
        FlightBits ended;
        flyLanes<Gas>(w.lanes, run, keys, recordEnd, recordLength, ended);
        unsigned attention = 0;  // lanes that ended or whose record is full
        if constexpr (InLanes) {
            lane_counts::countFlights<equalSections(How), inRegisters(How)>(
                w.counts, recordEnd, recordLength, ended.wall, ended.gas, static_cast<std::uint8_t>(active));
        } else {
            attention |= recordFlights(w, active, ended, recordEnd, recordLength);
        }
        const unsigned endedLanes = (ended.inlet | ended.exit | ended.hole | ended.uptake) & active;
        attention |= endedLanes;
        for (unsigned bits = attention; bits != 0; bits &= bits - 1) {
            const int i = __builtin_ctz(bits);
            if (!((endedLanes >> i) & 1u)) {
                lanes::holdCopyRecord(cw, w, i);
                continue;
            }
            if constexpr (InLanes) endLaneCounts(w.counts, i);
            const detail::WalkEnd end = (ended.exit >> i) & 1u   ? detail::WalkEnd::Exit
                                        : (ended.inlet >> i) & 1u ? detail::WalkEnd::Inlet
                                        : (ended.hole >> i) & 1u  ? detail::WalkEnd::Hole
                                                                  : detail::WalkEnd::Uptake;
            lanes::endCopyLane(cw, w, i, end);
            if (!start(i)) {
                lanes::parkLane(w, i);
                active &= ~(1u << i);
            }
        }
    }
}

template <GasKind Gas>
void walkCopiesCounted(CopyWalk& cw, const LaneRun& run, LaneWalker& w) {
    if (!w.counts.on) return walkCopyLanes<Gas, Counting::Recorded>(cw, run, w);
    SectionProfile* profiles[CountLanes];
    for (int i = 0; i < CountLanes; ++i) profiles[i] = &w.paths[static_cast<std::size_t>(i)].profile;
    bindLaneCounts(w.counts, cw.crossings, profiles);
    w.counts.share = 1.0 / cw.carrier.K;
    w.counts.units = cw.carrier.K;
    // Only the AVX-512 path holds the planes in registers.
    const bool held = HWY_TARGET == HWY_AVX3 && w.counts.inTable;
    if (w.counts.equalSections) {
        if (held) {
            walkCopyLanes<Gas, Counting::InRegistersEqualSections>(cw, run, w);
        } else {
            walkCopyLanes<Gas, Counting::InLanesEqualSections>(cw, run, w);
        }
    } else {
        if (held) {
            walkCopyLanes<Gas, Counting::InRegistersBySection>(cw, run, w);
        } else {
            walkCopyLanes<Gas, Counting::InLanesBySection>(cw, run, w);
        }
    }
    addLanePoints(w.counts);  // a copy is never given up
    w.counts.share = 1.0;
    w.counts.units = 1.0;
}

// The walk compiled for the run's gas and how its flights are counted,
// chosen once per block.
template <Counting How>
bool walkCountedBlock(const LaneBlock& block, const LaneRun& run, LaneWalker& w) {
    const RunConfiguration& c = block.configuration;
    if (c.MolecularFlowOnly) return walkMolecules<GasKind::None, How>(block, run, w);
    if (c.PressureGradientEnabled) return walkMolecules<GasKind::Linear, How>(block, run, w);
    return walkMolecules<GasKind::Uniform, How>(block, run, w);
}

LaneRun laneRun(const RunConfiguration& c, const RunGeometry& g) {
    return {g.exitFace, c.MeanFreePath, g.linearGas.slope, c.HoleEnabled, g.hole, c.UptakeProbability > 0.0,
            c.UptakeProbability};
}

}  // namespace

void walkCopies(CopyWalk& cw, LaneWalker& w) {
    const RunConfiguration& c = cw.configuration;
    const LaneRun run = laneRun(c, cw.geometry);
    if (c.MolecularFlowOnly) return walkCopiesCounted<GasKind::None>(cw, run, w);
    if (c.PressureGradientEnabled) return walkCopiesCounted<GasKind::Linear>(cw, run, w);
    walkCopiesCounted<GasKind::Uniform>(cw, run, w);
}

// The desorption trials of a molecule's rotated copies (detail::trialDesorption),
// term for term, a lane for each trial copy: placement after placement, the
// copy's landing point p - r d, its next SurfaceStream draw of 32-bit
// uniforms (words 0 and 1 of its block for an even draw, 2 and 3 for an odd
// one, as drawPair32 takes a block and keeps its second half), the direction
// of the cosine law and whether its line meets the exit disc
// (lineMeetsExitDisc). A lane draws only where its copy lands.
void trialCopies(const CopyTrials& t, ConfigurationCounts& db) {
    const D d;
    const DU du;
    const PhiloxRounds keys = philoxRounds(t.key);
    const auto at = [&](V c, V s, double a, double b, double z) {
        return hn::Add(hn::Add(hn::Mul(c, hn::Set(d, a)), hn::Mul(s, hn::Set(d, b))), hn::Set(d, z));
    };
    const VU low = hn::Set(du, 0xffffffffull);
    const VU one = hn::Set(du, 1);
    const V zero = hn::Zero(d);
    const V unit = hn::Set(d, 1.0);
    const std::size_t lanes = hn::Lanes(d);
    for (std::size_t first = 0; first < t.count; first += lanes) {
        const M active = hn::RebindMask(d, hn::Lt(hn::Iota(du, first), hn::Set(du, t.count)));
        const V c = hn::LoadU(d, t.turnCos + first);
        const V s = hn::LoadU(d, t.turnSin + first);
        const VU streamBits = hn::LoadU(du, t.streamBits + first);
        VU drawn = hn::Zero(du);
        for (int k = 0; k < t.placements; ++k) {
            const TurnedFlight& f = t.flights[k];
            const SubstrateGeometry& g = (*t.substrates)[static_cast<std::size_t>(k)];
            const V pz = at(c, s, f.pc.z, f.ps.z, f.p0.z);
            const V dz = at(c, s, f.dc.z, f.ds.z, f.d0.z);
            const V r = hn::Div(pz, dz);
            const M lands = hn::And(active, hn::Le(r, hn::Set(d, 1e-12)));
            if (hn::AllFalse(d, lands)) continue;
            const V x = hn::Sub(at(c, s, f.pc.x, f.ps.x, f.p0.x), hn::Mul(r, at(c, s, f.dc.x, f.ds.x, f.d0.x)));
            const V y = hn::Sub(at(c, s, f.pc.y, f.ps.y, f.p0.y), hn::Mul(r, at(c, s, f.dc.y, f.ds.y, f.d0.y)));
            const VU block = hn::ShiftRight<1>(drawn);
            VU w0 = hn::And(block, low);
            VU w1 = hn::Or(streamBits, hn::And(hn::ShiftRight<32>(block), hn::Set(du, 0x7ffffull)));
            VU w2 = hn::Set(du, t.molecule & 0xffffffffull);
            VU w3 = hn::Set(du, t.molecule >> 32);
            philox(w0, w1, w2, w3, keys);
            const auto odd = hn::Ne(hn::And(drawn, one), hn::Zero(du));
            const V u3 = uniformOfWord(hn::IfThenElse(odd, w2, w0));
            const V u4 = uniformOfWord(hn::IfThenElse(odd, w3, w1));
            // cosineLawDirection: the polar angle by roots, the azimuth by octant.
            const V polarSin = hn::Sqrt(u4);
            const V polarCos = hn::Sqrt(hn::Sub(unit, u4));
            const SinCos phi = azimuthByOctant(u3);
            const V ex = hn::Mul(polarSin, phi.cos);
            const V ey = hn::Mul(polarSin, phi.sin);
            const V ez = polarCos;
            // lineMeetsExitDisc from P = (x, y, 0).
            const V nx = hn::Set(d, g.exitNormal.x);
            const V ny = hn::Set(d, g.exitNormal.y);
            const V nz = hn::Set(d, g.exitNormal.z);
            const V cx = hn::Set(d, g.exitCentre.x);
            const V cy = hn::Set(d, g.exitCentre.y);
            const V cz = hn::Set(d, g.exitCentre.z);
            const V towards = hn::Add(hn::Add(hn::Mul(nx, hn::Sub(cx, x)), hn::Mul(ny, hn::Sub(cy, y))),
                                      hn::Mul(nz, hn::Sub(cz, zero)));
            const V along = hn::Add(hn::Add(hn::Mul(nx, ex), hn::Mul(ny, ey)), hn::Mul(nz, ez));
            const V tt = hn::Div(towards, along);
            const V qx = hn::Sub(hn::Add(x, hn::Mul(ex, tt)), cx);
            const V qy = hn::Sub(hn::Add(y, hn::Mul(ey, tt)), cy);
            const V qz = hn::Sub(hn::Add(zero, hn::Mul(ez, tt)), cz);
            const V distance = hn::Sqrt(hn::Add(hn::Add(hn::Mul(qx, qx), hn::Mul(qy, qy)), hn::Mul(qz, qz)));
            const M back = hn::And(lands, hn::Le(distance, unit));
            db[static_cast<std::size_t>(k)] += static_cast<double>(hn::CountTrue(d, back));
            drawn = hn::Add(drawn, hn::IfThenElseZero(hn::RebindMask(du, lands), one));
        }
    }
}

bool walkBlock(const LaneBlock& block, LaneWalker& w) {
    const LaneRun run = laneRun(block.configuration, block.geometry);
    if (!w.counts.on) return walkCountedBlock<Counting::Recorded>(block, run, w);
    SectionProfile* profiles[CountLanes];
    for (int i = 0; i < CountLanes; ++i) profiles[i] = &w.paths[static_cast<std::size_t>(i)].profile;
    bindLaneCounts(w.counts, block.crossings, profiles);
    // Only the AVX-512 path holds the planes in registers.
    const bool held = HWY_TARGET == HWY_AVX3 && w.counts.inTable;
    bool walked;
    if (w.counts.equalSections) {
        walked = held ? walkCountedBlock<Counting::InRegistersEqualSections>(block, run, w)
                      : walkCountedBlock<Counting::InLanesEqualSections>(block, run, w);
    } else {
        walked = held ? walkCountedBlock<Counting::InRegistersBySection>(block, run, w)
                      : walkCountedBlock<Counting::InLanesBySection>(block, run, w);
    }
    if (walked) {
        addLanePoints(w.counts);
    } else {
        dropLanePoints(w.counts);
    }
    return walked;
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
        const std::size_t R = static_cast<std::size_t>(block.copies->R);
        const std::size_t trials = K / R;
        const std::size_t lanes = (trials + MaxLanes - 1) / MaxLanes * MaxLanes;
        walker.trialCos.assign(lanes, 1.0);
        walker.trialSin.assign(lanes, 0.0);
        walker.trialStreamBits.assign(lanes, 0);
        for (std::size_t j = 0; j < trials; ++j) {
            walker.trialCos[j] = walker.turnCos[j * R];
            walker.trialSin[j] = walker.turnSin[j * R];
            // As MoleculeStreams::startCopy(j R) makes them.
            walker.trialStreamBits[j] = (std::uint64_t{SurfaceStream} << 30) | (std::uint64_t{j * R + 1} << 19);
        }
    }
#if HWY_ARCH_X86
    LaneBlock onPath = block;
    if (isa == Isa::Avx512) {
        onPath.landing = &N_AVX3::landCopies;
        onPath.trials = &N_AVX3::trialCopies;
        return N_AVX3::walkBlock(onPath, walker);
    }
    onPath.landing = &N_AVX2::landCopies;
    onPath.trials = &N_AVX2::trialCopies;
    return N_AVX2::walkBlock(onPath, walker);
#else
    // No processor but an x86 one has these paths (isaAvailable).
    (void)isa;
    (void)block;
    return false;
#endif
}

MoleculeEnd walkCopiesInLanes(Isa isa, MoleculeStreams& streams, const RunConfiguration& c, const RunGeometry& g,
                              WorkerTallies& tallies, CrossingTally& crossings, MoleculePath& path,
                              CopyCarrier& carrier, MoleculeState& m, const detail::Walk& prefix, LaneWalker& w) {
    const detail::CopySplit split = detail::splitIntoCopies(streams, tallies, carrier, m, path, prefix);
    CopyWalk cw{streams, c, g, tallies, crossings, carrier, split, prefix, {}};
    w.copyExited.assign(static_cast<std::size_t>(carrier.K), 0);
#if HWY_ARCH_X86
    if (isa == Isa::Avx512) {
        N_AVX3::walkCopies(cw, w);
    } else {
        N_AVX2::walkCopies(cw, w);
    }
#else
    (void)isa;
#endif
    // The exit states in the order of the copies, as the scalar walk keeps
    // them.
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < w.copyExited.size(); ++i) {
        if (!w.copyExited[i]) continue;
        carrier.exits[n] = carrier.exits[i];
        carrier.exitEvents[n] = carrier.exitEvents[i];
        ++n;
    }
    detail::foldEnds(tallies, cw.ends);
    detail::carryWalkedCopies(c, g.criterion, tallies, carrier, m, n);
    return carrier.transmitted > 0 ? MoleculeEnd::Transmitted : MoleculeEnd::Ended;
}

}  // namespace tubeflow
#endif
