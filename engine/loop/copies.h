#pragma once
// Rotated copies of a transmitted molecule (--copies K, the parallel mode).
//
// Below the exit of a tube with a straight exit face and no hole, nothing
// breaks the symmetry about the tube axis (a uniform gas, and a pressure that
// depends on z only, keep it). So the exit state (position, direction) of a
// transmitted molecule has a distribution that a rotation about the axis
// does not change: every rotated state is an equally valid exit. The
// molecule is carried onto the substrates as K copies of its exit state,
// turned by the azimuths 2 pi (i + u) / K, i = 0 .. K - 1, with one random
// offset u per molecule, each copy of weight 1/K. Every substrate tally stays
// unbiased; its variance falls, because one costly walk through the tube now
// feeds K landing points. The tube's own counts are not touched: the molecule
// is transmitted once.
//
// Each copy draws from streams of its own (MoleculeStreams::startCopy), so a
// count is still a function of the seeds and the molecule index alone.
//
// A worker counts every copy as 1 and every molecule's square of its copy
// count in a cell as a whole number; the run's tallies take them at 1/K and
// 1/K^2 of a molecule (CountScale, results/tallies.h). K is a power of two:
// every weight is dyadic, so every sum is exact in any order.

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/loop/error_target.h"
#include "physics/count_grid.h"
#include "physics/exit_tests.h"
#include "physics/molecule.h"
#include "physics/random.h"
#include "physics/substrate.h"
#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

// True when rotated copies of the exit state are exact for this tube: a
// straight exit face and no hole (whose place on the wall breaks the
// symmetry below the exit).
bool copiesAreExact(const RunConfiguration& c);

// The K that --copies auto takes, from the parameters alone (never from a
// clock, so that the result files stay reproducible): 1 where copies cannot
// gain (no placement, or a tube where they are not exact), otherwise 64. At
// some 40 ns a copy, 64 copies cost about what the walk of a transmitted
// molecule through a tube of 10 radii costs; measured (bench/copies_fom),
// K = 64 gave the map's cells the most figure of merit for tubes of 10 and
// 50 radii, K = 256 less, as a cell then often holds several copies of one
// molecule.
int copiesFor(const RunConfiguration& c);

// The copies of the molecule being carried in each map cell they landed in:
// an open-addressed table of (placement, cell) keys with linear probing, at
// most half full when every copy lands in a cell of its own, so that its size
// grows with K and the placements, not with the cells of the maps.
struct CopyCellCounts {
    std::vector<std::uint64_t> keys;     // (placement << 32 | cell) + 1, 0 in an empty slot
    std::vector<std::uint16_t> counts;   // copies in the cell (K <= 1024 fits)
    std::vector<std::uint32_t> touched;  // the slots in use, in the order of their first copy
    int shift = 64;                      // 64 - log2 of the slots

    // One more copy in cell `cell` of placement k.
    void add(int k, std::uint32_t cell) {
        const std::uint64_t key = ((static_cast<std::uint64_t>(k) << 32) | cell) + 1;
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
        const std::size_t mask = keys.size() - 1;
        while (keys[slot] != key) {
            if (keys[slot] == 0) {
                keys[slot] = key;
                touched.push_back(static_cast<std::uint32_t>(slot));
                break;
            }
            slot = (slot + 1) & mask;
        }
        ++counts[slot];
    }
};

// What a worker needs to carry rotated copies: the rotations of the K
// equally spaced azimuths, made once, and the counts of the molecule being
// carried, folded into the worker's tallies when its copies have landed. No
// allocation per molecule.
struct CopyCarrier {
    int K = 1;
    // The desorption trial (DB), the costliest step of a copy, is made on
    // every R-th copy only, each trial of weight R/K: still an unbiased
    // estimate, at the cost of at most DesorptionTrials trials a molecule.
    int R = 1;
    std::vector<std::pair<double, double>> turns;  // cos and sin of 2 pi i / K
    CopyCellCounts hits;  // copies of the molecule in each map cell
    // Copies of the molecule that missed the plane, landed off the map,
    // would desorb back, landed in the angular window, per placement.
    std::array<std::uint32_t, MaxConfigurations> lis{}, los{}, window{};
    ConfigurationCounts db{};
    // The map's cells per side, half its side and its cells per unit length,
    // and half the side of the angular window in cells.
    int cells = 0;
    double halfSide = 0.0;
    double cellsPerLength = 0.0;
    std::int64_t windowHalf = 0;
    // The substrate frame of each placement as one affine map, p' = A p + b
    // and d' = A d: the two rotations and shifts of toSubstrateFrame composed
    // once, a cheaper form of the same transform for the copies.
    struct Frame {
        Vector3 ax{}, ay{}, az{};  // the columns of A
        Vector3 b{};
    };
    std::array<Frame, MaxConfigurations> frames{};
};

constexpr int DesorptionTrials = 8;

CopyCarrier makeCopyCarrier(const RunConfiguration& c, int K);

// Takes the tallies of an earlier run without copies into the units of
// copies: each map and histogram cell times 2^CopyUnitBits, and as second
// moments the counts themselves (a molecule's weight in a cell was 0 or 1,
// so its square is the weight). The tallies must be sized with copies.
void takeIntoCopyUnits(const RunConfiguration& c, RunTallies& t);

namespace detail {

// v turned about the tube axis by the angle whose cosine and sine are c, s.
inline Vector3 turnedAboutAxis(const Vector3& v, double c, double s) { return {c * v.x - s * v.y, s * v.x + c * v.y, v.z}; }

// The cell of a landing point on the map, as binSubstrateArrival finds it
// but with the division by the map's side taken as a product with its
// inverse: a landing point within rounding of a cell edge may fall in the
// next cell, which no tally can tell. False off the map.
inline bool landsOnMap(Vector3& substratePosition, const CopyCarrier& carrier, int& row, int& column) {
    if (std::fabs(substratePosition.z) < 1e-12) substratePosition.z = 0.0;
    if (substratePosition.z != 0.0) return false;
    // On the map both lie in [0, cells), where truncation is the floor.
    const double x = (substratePosition.x + carrier.halfSide) * carrier.cellsPerLength;
    const double y = (substratePosition.y + carrier.halfSide) * carrier.cellsPerLength;
    if (!(x >= 0.0 && x < carrier.cells && y >= 0.0 && y < carrier.cells)) return false;
    column = static_cast<int>(x);
    row = static_cast<int>(y);
    return true;
}

// The flight of a copy from the exit onto the plane of a placement, as
// arriveAtSubstrate makes it, through the composed frame. False when the
// plane lies behind the copy.
inline bool copyArrives(const Vector3& P, const Vector3& D, const CopyCarrier::Frame& f, Vector3& substratePosition,
                        Vector3& substrateDirection) {
    const Vector3 p = P.x * f.ax + P.y * f.ay + P.z * f.az + f.b;
    const Vector3 d = D.x * f.ax + D.y * f.ay + D.z * f.az;
    const double r = p.z / d.z;
    if (std::isnan(r) || -r < -1e-12) return false;
    substratePosition = p - r * d;
    substrateDirection = d;
    return true;
}

// One copy onto every placement, into the carrier's counts of the molecule;
// with a desorption trial when `trial`.
template <class Forms, class Streams, class Tallies>
inline void carryCopy(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                      Tallies& tallies, CopyCarrier& carrier, MoleculeState& m, bool trial) {
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        if (!copyArrives(m.position, m.direction, carrier.frames[k], m.substratePosition, m.substrateDirection)) {
            ++carrier.lis[k];
            continue;
        }
        if (trial) countDesorptionBack<Forms>(streams, m.substratePosition, carrier.db, substrates[k], k);
        int row = 0;
        int column = 0;
        if (!landsOnMap(m.substratePosition, carrier, row, column)) {
            ++carrier.los[k];
            continue;
        }
        const std::uint32_t cell = static_cast<std::uint32_t>(row) * static_cast<std::uint32_t>(carrier.cells) +
                                   static_cast<std::uint32_t>(column);
        carrier.hits.add(k, cell);
        m.inAngularWindow = std::abs(std::int64_t{row} - c.AngularWindowRow) <= carrier.windowHalf &&
                            std::abs(std::int64_t{column} - c.AngularWindowColumn) <= carrier.windowHalf;
        if (m.inAngularWindow) {
            ++carrier.window[k];
            binArrivalAngles(m.substrateDirection, tallies.ZenithHistogram, tallies.AzimuthHistogram, c.AngleBinWidth,
                             m.lastEvent);
        }
    }
}

// Adds the molecule's copy counts and their squares into the worker's
// tallies and empties the carrier.
template <class Tallies>
inline void foldCopies(const RunConfiguration& c, Tallies& t, CopyCarrier& carrier, MoleculeState& m) {
    m.regionPlacements = 0;
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        const auto square = [](double n) { return n * n; };
        t.LIS[k] += carrier.lis[k];
        t.LIS2[k] += square(carrier.lis[k]);
        t.LOS[k] += carrier.los[k];
        t.LOS2[k] += square(carrier.los[k]);
        const double db = carrier.db[k] * carrier.R;  // in copies: each trial stands for R of them
        t.DB[k] += db;
        t.DB2[k] += square(db);
        t.W2[k] += square(carrier.window[k]);
        if (carrier.window[k] > 0) m.regionPlacements |= std::uint32_t{1} << k;
        carrier.lis[k] = carrier.los[k] = carrier.window[k] = 0;
        carrier.db[k] = 0.0;
    }
    CopyCellCounts& hits = carrier.hits;
    for (const std::uint32_t slot : hits.touched) {
        const std::uint64_t key = hits.keys[slot] - 1;
        const int k = static_cast<int>(key >> 32);
        const std::uint32_t cell = static_cast<std::uint32_t>(key);
        const std::uint32_t n = hits.counts[slot];
        addToCell(t.Maps[k], cell, n);
        addToCell(t.MapSquares[k], cell, n * n);
        hits.keys[slot] = 0;
        hits.counts[slot] = 0;
    }
    hits.touched.clear();
}

}  // namespace detail

// Carries the K rotated copies of a molecule that left through the exit onto
// the substrate of every placement. The offset u is the molecule's next draw
// of SurfaceStream; each copy then draws from its own streams. The molecule's
// exit state is left as it was.
template <class Forms, class Streams, class Tallies>
inline void carryRotatedCopies(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                               Tallies& tallies, CopyCarrier& carrier, MoleculeState& m) {
    const double u = streams.draw(SurfaceStream);
    const double offset = 2 * (Pi * u) / carrier.K;
    const double co = std::cos(offset);
    const double so = std::sin(offset);
    const Vector3 P = detail::turnedAboutAxis(m.position, co, so);
    const Vector3 D = detail::turnedAboutAxis(m.direction, co, so);
    const Vector3 exitPosition = m.position;
    const Vector3 exitDirection = m.direction;
    for (int i = 0; i < carrier.K; ++i) {
        const auto [ci, si] = carrier.turns[static_cast<std::size_t>(i)];
        m.position = detail::turnedAboutAxis(P, ci, si);
        m.direction = detail::turnedAboutAxis(D, ci, si);
        streams.startCopy(i);
        // R is a power of two: every R-th copy without a division per copy.
        detail::carryCopy<Forms>(streams, c, substrates, tallies, carrier, m, (i & (carrier.R - 1)) == 0);
    }
    m.position = exitPosition;
    m.direction = exitDirection;
    detail::foldCopies(c, tallies, carrier, m);
}

// The carry of followMolecule (engine/loop/simulation.h) with rotated copies.
// Its copies mark the angular window alone: a --region criterion, which
// needs whole counts per cell, is not taken with copies.
template <class Forms>
struct RotatedCopies {
    CopyCarrier* carrier;
    template <class Streams, class Tallies>
    void operator()(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                    const CriterionRegion&, Tallies& tallies, MoleculeState& m) const {
        carryRotatedCopies<Forms>(streams, c, substrates, tallies, *carrier, m);
    }
};

}  // namespace tubeflow
