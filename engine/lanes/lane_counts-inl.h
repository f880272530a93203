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

// The flight of each lane in `active` that ended at height end[i] after a
// path of length[i], at a wall collision where wallBits has the lane, at a
// gas collision where gasBits has it, into
// the crossings and the profile: locatePlanes, tallyCrossings and
// profileFlight<EqualSections> of countLocatedFlights, term for term, each
// lane's start where its last flight ended.
template <bool EqualSections>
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
    const M active = hn::LoadMaskBits(d, &activeBits);
    const M wall = hn::LoadMaskBits(d, &wallBits);
    const M gas = hn::LoadMaskBits(d, &gasBits);
    const V e = hn::Load(d, end);
    const V flight = hn::Load(d, length);
    const V s = hn::Load(d, c.start);
    const M eNumber = hn::Not(hn::IsNaN(e));

    // locatePlanes of e: k = floor(e / spacing), clamped, then the two
    // planes k and k + 1 (a NaN past the last, which compares false). A
    // height that is not a number is located at 0 and counts nothing.
    const V scaled = hn::Mul(hn::IfThenElseZero(eNumber, e), hn::Set(d, c.planesPerUnitZ));
    const VI k = hn::ConvertTo(di, hn::Min(hn::Max(scaled, zero), hn::Set(d, c.lastIndex)));
    const V zk = hn::GatherIndex(d, c.padded, k);
    const V zk1 = hn::GatherIndex(d, c.padded, hn::Add(k, oneI));
    const VI endAtOrBelow = hn::Add(hn::Add(k, bit(hn::Le(zk, e))), bit(hn::Le(zk1, e)));
    const VI endBelow = hn::Add(hn::Add(k, bit(hn::Lt(zk, e))), bit(hn::Lt(zk1, e)));

    // tallyCrossings: the cells where the flight's run of planes begins and
    // ends, by its direction.
    const M down = hn::Gt(hn::Sub(s, e), zero);
    const VI downBit = bit(down);
    VI startAtOrBelow = hn::Load(di, c.startAtOrBelow);
    VI startBelow = hn::Load(di, c.startBelow);
    const M crossed = hn::And(active, hn::And(eNumber, hn::Not(hn::IsNaN(s))));
    const VI runBegins = hn::Add(hn::ShiftLeft<2>(select(down, endBelow, startAtOrBelow)), downBit);
    const VI runEnds =
        hn::Add(hn::ShiftLeft<2>(select(down, startBelow, endAtOrBelow)), hn::Add(downBit, hn::Set(di, 2)));
    const VI crossings = bit(crossed);
    startAtOrBelow = select(crossed, endAtOrBelow, startAtOrBelow);
    startBelow = select(crossed, endBelow, startBelow);
    hn::Store(startAtOrBelow, di, c.startAtOrBelow);
    hn::Store(startBelow, di, c.startBelow);

    // profileFlight: the sections of the flight's ends (that of e from
    // where e lies among the planes, as sectionOf), its first and last piece
    // and the piece of each section it passes whole.
    const M profiled = hn::And(active, hn::And(eNumber, hn::Not(hn::IsNaN(flight))));
    const VI startSection = hn::Load(di, c.section);
    const VI endSection = hn::Min(hn::Max(hn::Sub(startAtOrBelow, oneI), hn::Zero(di)), hn::Set(di, c.lastSection));
    const VI section = select(profiled, endSection, startSection);
    hn::Store(section, di, c.section);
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
    const auto piece = [&](V x) {
        return hn::IfThenElseZero(profiled, hn::Mul(hn::Sub(hn::Add(hn::Mul(x, share), grid), grid), units));
    };
    const V pieceA = piece(hn::IfThenElse(
        within, flight, hn::Mul(hn::Sub(hn::GatherIndex(d, c.planes, hn::Add(a, oneI)), low), perHeight)));
    const V pieceB =
        piece(hn::IfThenElse(within, zero, hn::Mul(hn::Sub(high, hn::GatherIndex(d, c.planes, b)), perHeight)));
    V whole = zero;
    if constexpr (EqualSections) {
        const M passes = hn::RebindMask(d, hn::Gt(hn::Sub(b, a), oneI));
        whole = hn::IfThenElseZero(passes, piece(hn::Mul(hn::Set(d, c.sectionHeight), perHeight)));
    }
    const VI countAt =
        hn::Add(hn::ShiftLeft<2>(section), hn::Add(oneI, hn::Add(bit(wall), hn::ShiftLeft<1>(bit(gas)))));  // 1 + FlightEnd
    hn::Store(e, d, c.start);

    // The cells, lane by lane: two lanes may add to one crossing cell.
    alignas(64) std::int64_t runBeginsAt[CountLanes], runEndsAt[CountLanes], crossingsOf[CountLanes];
    alignas(64) std::int64_t aAt[CountLanes], bAt[CountLanes], countsAt[CountLanes];
    alignas(64) double pieceAOf[CountLanes], pieceBOf[CountLanes], wholeOf[CountLanes], perHeightOf[CountLanes];
    hn::Store(runBegins, di, runBeginsAt);
    hn::Store(runEnds, di, runEndsAt);
    hn::Store(crossings, di, crossingsOf);
    hn::Store(hn::ShiftLeft<2>(a), di, aAt);
    hn::Store(hn::ShiftLeft<2>(b), di, bAt);
    hn::Store(countAt, di, countsAt);
    hn::Store(pieceA, d, pieceAOf);
    hn::Store(pieceB, d, pieceBOf);
    if constexpr (EqualSections) {
        hn::Store(whole, d, wholeOf);
    } else {
        hn::Store(hn::IfThenElseZero(profiled, perHeight), d, perHeightOf);
    }
    std::int64_t* const cells = c.crossings;
    for (unsigned lanes = activeBits; lanes != 0; lanes &= lanes - 1) {
        const int i = __builtin_ctz(lanes);
        cells[runBeginsAt[i]] += crossingsOf[i];
        cells[runEndsAt[i]] += crossingsOf[i];
        double* const pieces = c.pieces[i];
        pieces[aAt[i]] += pieceAOf[i];
        pieces[bAt[i] + 1] += pieceBOf[i];
        if constexpr (EqualSections) {
            pieces[aAt[i] + 4 + 2] += wholeOf[i];
            pieces[bAt[i] + 3] += wholeOf[i];
        } else {
            for (std::int64_t j = aAt[i] + 4; j < bAt[i]; j += 4) {
                const std::int64_t section = j / 4;
                const double passed = (c.planes[section + 1] - c.planes[section]) * perHeightOf[i];
                pieces[j] += ((passed * c.share + 0x1.8p32) - 0x1.8p32) * c.units;
            }
        }
        c.counts[i][countsAt[i]] += 1;
    }
    // A flight with an end or a length that is not a number begins nowhere.
    const M unprofiled = hn::AndNot(profiled, active);
    if (HWY_UNLIKELY(!hn::AllFalse(d, unprofiled))) {
        alignas(64) std::int64_t sectionOf[CountLanes];
        hn::Store(section, di, sectionOf);
        std::uint8_t bits[8] = {};
        hn::StoreMaskBits(d, unprofiled, bits);
        for (unsigned lanes = bits[0]; lanes != 0; lanes &= lanes - 1) {
            const int i = __builtin_ctz(lanes);
            c.counts[i][4 * sectionOf[i]] -= 1;
        }
    }
}

}  // namespace lane_counts
#endif
}  // namespace HWY_NAMESPACE
}  // namespace tubeflow
HWY_AFTER_NAMESPACE();

#endif  // include guard
