// The counts of one flight of every lane (engine/lanes/lane_counts.h), in
// each vector target's namespace: included by the walk's source once per
// target, after the vector library's own header.

#if defined(TUBEFLOW_LANE_COUNTS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TUBEFLOW_LANE_COUNTS_INL_H_
#undef TUBEFLOW_LANE_COUNTS_INL_H_
#else
#define TUBEFLOW_LANE_COUNTS_INL_H_
#endif

#include <hwy/highway.h>

#include <cstdint>

#include "engine/lanes/lane_counts.h"

HWY_BEFORE_NAMESPACE();
namespace tubeflow {
namespace HWY_NAMESPACE {
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
namespace lane_counts {

namespace hn = hwy::HWY_NAMESPACE;

// A non-negative whole number below 2^52, held in a double, as an integer.
template <class D>
HWY_INLINE hn::Vec<hn::RebindToSigned<D>> wholeNumber(D d, hn::Vec<D> x) {
    const hn::RebindToSigned<D> di;
    const hn::Vec<D> twoTo52 = hn::Set(d, 0x1.0p52);
    return hn::Sub(hn::BitCast(di, hn::Add(x, twoTo52)), hn::BitCast(di, twoTo52));
}

// The flight of each lane in `activeBits` that ended at height end[i] after
// a path of length[i], at a wall collision where wallBits has the lane, at a
// gas collision where gasBits has it, into
// the crossings and the profile: locatePlanes, tallyCrossings and
// profileFlight<EqualSections> of countLocatedFlights, term for term, each
// lane's start where its last flight ended, its counts by the two points
// (lane_counts.h).
//
// InRegisters: the planes and their padding fit in LaneCounts::table (at most
// 16 values), so that the AVX-512 path looks them up in two registers; the
// other paths and more planes gather them from memory. The same values
// either way.
template <bool EqualSections, bool InRegisters>
HWY_INLINE void countFlights(LaneCounts& c, const double* end, const double* length, std::uint8_t wallBits,
                             std::uint8_t gasBits, std::uint8_t activeBits) {
    using D = hn::ScalableTag<double>;
    using DI = hn::RebindToSigned<D>;
    using V = hn::Vec<D>;
    using VI = hn::Vec<DI>;
    using M = hn::Mask<D>;
    const D d;
    const DI di;
    const V zero = hn::Zero(d);
    const VI oneI = hn::Set(di, 1);
    // 1 in the lanes of a mask, 0 elsewhere.
    const auto bit = [&](M m) { return hn::And(hn::VecFromMask(di, hn::RebindMask(di, m)), oneI); };
    const auto select = [&](M m, VI yes, VI no) { return hn::IfThenElse(hn::RebindMask(di, m), yes, no); };
    M active = hn::LoadMaskBits(d, &activeBits);
    const M wall = hn::LoadMaskBits(d, &wallBits);
    const M gas = hn::LoadMaskBits(d, &gasBits);
    const V e = hn::Load(d, end);
    const V flight = hn::Load(d, length);
    const V s = hn::Load(d, c.start);
#if HWY_TARGET == HWY_AVX3
    const __m512d tableLow = _mm512_load_pd(c.table);
    const __m512d tableHigh = _mm512_load_pd(c.table + 8);
#endif
    // The value at index i of the padded planes (CrossingTally::padded).
    const auto plane = [&](VI i) {
#if HWY_TARGET == HWY_AVX3
        if constexpr (InRegisters) return V{_mm512_permutex2var_pd(tableLow, i.raw, tableHigh)};
#endif
        return hn::GatherIndex(d, c.padded, i);
    };

    // A flight with a value that is not a number is counted alone.
    const M numbers = hn::Not(hn::IsNaN(hn::Add(hn::Add(e, s), hn::Mul(flight, zero))));
    const M alone = hn::AndNot(numbers, active);
    if (HWY_UNLIKELY(!hn::AllFalse(d, alone))) {
        std::uint8_t bits[8] = {};
        hn::StoreMaskBits(d, alone, bits);
        for (unsigned lanes = bits[0]; lanes != 0; lanes &= lanes - 1) {
            const int i = __builtin_ctz(lanes);
            countRecordedFlight(c, i, end[i], length[i], ((wallBits >> i) & 1u) + 2 * ((gasBits >> i) & 1u));
        }
        active = hn::And(active, numbers);
        hn::StoreMaskBits(d, active, bits);
        activeBits = bits[0];
    }
    const auto update = [&](VI now, VI before) { return hn::IfThenElse(hn::RebindMask(di, active), now, before); };

    // locatePlanes of e: k = floor(e / spacing), clamped, then the two
    // planes k and k + 1 (a NaN past the last, which compares false).
    const V scaled = hn::Mul(e, hn::Set(d, c.planesPerUnitZ));
    const VI k = wholeNumber(d, hn::Floor(hn::Min(hn::Max(scaled, zero), hn::Set(d, c.lastIndex))));
    const V zk = plane(k);
    const V zk1 = plane(hn::Add(k, oneI));
    const VI endAtOrBelow = hn::Add(hn::Add(k, bit(hn::Le(zk, e))), bit(hn::Le(zk1, e)));
    const VI endOnPlane = hn::Add(bit(hn::Eq(zk, e)), bit(hn::Eq(zk1, e)));
    const VI startAtOrBelow = hn::Load(di, c.startAtOrBelow);
    const VI startBelow = hn::Load(di, c.startBelow);
    const VI startOnPlane = hn::Sub(startAtOrBelow, startBelow);

    // The sections of the ends (sectionOf), and the flight's pieces: the
    // first (in the lower section a) and the last (in the upper b), and one
    // of each section it passes whole.
    const M down = hn::Gt(hn::Sub(s, e), zero);
    const VI downBit = bit(down);
    const VI startSection = hn::Load(di, c.section);
    const VI endSection = hn::Min(hn::Max(hn::Sub(endAtOrBelow, oneI), hn::Zero(di)), hn::Set(di, c.lastSection));
    const M within = hn::RebindMask(d, hn::Eq(startSection, endSection));
    const VI a = hn::Min(startSection, endSection);
    const VI b = hn::Max(startSection, endSection);
    const V low = hn::Min(s, e);   // lowerOf(s, e)
    const V high = hn::Max(e, s);  // higherOf(s, e)
    const V perHeight = hn::Div(flight, hn::Sub(high, low));
    const V grid = hn::Set(d, 0x1.8p32);
    // flightPiece of the molecule's share, in units (each 1 for a molecule).
    const V share = hn::Set(d, c.share);
    const V units = hn::Set(d, c.units);
    const auto piece = [&](V x) { return hn::Mul(hn::Sub(hn::Add(hn::Mul(x, share), grid), grid), units); };
    const V pieceA = piece(hn::IfThenElse(
        within, flight, hn::Mul(hn::Sub(plane(hn::Add(a, oneI)), low), perHeight)));
    const V pieceB =
        piece(hn::IfThenElse(within, zero, hn::Mul(hn::Sub(high, plane(b)), perHeight)));
    V whole = zero;
    if constexpr (EqualSections) {
        const M passes = hn::RebindMask(d, hn::Gt(hn::Sub(b, a), oneI));
        whole = hn::IfThenElseZero(passes, piece(hn::Mul(hn::Set(d, c.sectionHeight), perHeight)));
    }
    // The lower end takes the first piece and begins the run, the upper end
    // the last piece and ends it; the run's piece is kept out of the lower
    // section's own.
    const V lowPieces = hn::Sub(pieceA, whole);
    const V highRun = hn::Neg(whole);
    const V startPieces = hn::IfThenElse(down, pieceB, lowPieces);
    const V startRun = hn::IfThenElse(down, highRun, whole);
    const V endPieces = hn::IfThenElse(down, lowPieces, pieceB);
    const V endRun = hn::IfThenElse(down, whole, highRun);

    // The start's cells: its point, with what waits there, and its pieces.
    const VI ended = hn::Load(di, c.ended);
    const VI pointAt = hn::Add(
        hn::ShiftLeft<1>(hn::Add(hn::Mul(hn::Add(hn::ShiftLeft<1>(startAtOrBelow), startOnPlane),
                                         hn::Set(di, FlightKinds + 1)),
                                 ended)),
        downBit);
    const V pieces = hn::Add(hn::Load(d, c.pendingPieces), startPieces);
    const V run = hn::Add(hn::Load(d, c.pendingRun), startRun);
    alignas(64) std::int64_t pointOf[CountLanes], piecesAt[CountLanes], aAt[CountLanes], bAt[CountLanes];
    alignas(64) double piecesOf[CountLanes], runOf[CountLanes], perHeightOf[CountLanes];
    hn::Store(pointAt, di, pointOf);
    hn::Store(hn::Add(hn::ShiftLeft<2>(startSection), oneI), di, piecesAt);
    hn::Store(pieces, d, piecesOf);
    hn::Store(run, d, runOf);
    if constexpr (!EqualSections) {
        hn::Store(hn::ShiftLeft<2>(a), di, aAt);
        hn::Store(hn::ShiftLeft<2>(b), di, bAt);
        hn::Store(perHeight, d, perHeightOf);
    }

    // The end is the next flight's start; what it takes of this flight waits.
    const auto activeOr = [&](V now, V before) { return hn::IfThenElse(active, now, before); };
    hn::Store(activeOr(e, hn::Load(d, c.start)), d, c.start);
    hn::Store(update(endAtOrBelow, startAtOrBelow), di, c.startAtOrBelow);
    hn::Store(update(hn::Sub(endAtOrBelow, endOnPlane), startBelow), di, c.startBelow);
    hn::Store(update(endSection, startSection), di, c.section);
    const VI flightEnd = hn::Add(bit(wall), hn::ShiftLeft<1>(bit(gas)));  // FlightEnd
    hn::Store(update(hn::Add(hn::Mul(downBit, hn::Set(di, FlightKinds / 2)), flightEnd), ended), di, c.ended);
    hn::Store(activeOr(endPieces, hn::Load(d, c.pendingPieces)), d, c.pendingPieces);
    hn::Store(activeOr(endRun, hn::Load(d, c.pendingRun)), d, c.pendingRun);

    // The cells, lane by lane: two lanes may add to one cell of points.
    std::int64_t* const points = c.points.data();
    for (unsigned lanes = activeBits; lanes != 0; lanes &= lanes - 1) {
        const int i = __builtin_ctz(lanes);
        points[pointOf[i]] += 1;
        double* const laneCells = c.pieces[i];
        laneCells[piecesAt[i]] += piecesOf[i];
        laneCells[piecesAt[i] + 1] += runOf[i];
        if constexpr (!EqualSections) {
            for (std::int64_t j = aAt[i] + 4; j < bAt[i]; j += 4) {
                const std::int64_t section = j / 4;
                const double passed = (c.planes[section + 1] - c.planes[section]) * perHeightOf[i];
                laneCells[j] += ((passed * c.share + 0x1.8p32) - 0x1.8p32) * c.units;
            }
        }
    }
}

}  // namespace lane_counts
#endif
}  // namespace HWY_NAMESPACE
}  // namespace tubeflow
HWY_AFTER_NAMESPACE();

#endif  // include guard
