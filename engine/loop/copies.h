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
// The flight of a copy from the exit onto a plane is fixed by its turned
// state: a copy draws nothing but its desorption trial (every R-th copy),
// from streams of its own (MoleculeStreams::startCopy), so a count is still
// a function of the seeds and the molecule index alone.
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
// gain (no placement, or a tube where they are not exact), otherwise 256.
// Measured (bench/copies_fom, maps of 101 x 101 cells, tubes of 10 and 50
// radii), K = 256 gave the map's cells the most figure of merit: at some
// 20 ns a copy, 256 copies cost about what the walk of a transmitted
// molecule through a tube of 10 radii costs, while 1024 add little, a cell
// then often holding several copies of one molecule.
int copiesFor(const RunConfiguration& c);

// The copies of the molecule being carried in each cell of one placement's
// map they landed in: an open-addressed table of cells with linear probing,
// at most half full when every copy lands in a cell of its own, so that its
// size grows with K, not with the cells of the maps.
struct CopyCellCounts {
    std::vector<std::uint32_t> keys;     // cell + 1, 0 in an empty slot
    std::vector<std::uint16_t> counts;   // copies in the cell (K <= 1024 fits)
    std::vector<std::uint32_t> touched;  // the slots in use, in the order of their first copy
    std::uint32_t used = 0;              // of `touched`
    int shift = 32;                      // 32 - log2 of the slots

    // n more copies in cell `cell`.
    void add(std::uint32_t cell, std::uint32_t n) {
        const std::uint32_t key = cell + 1;
        std::uint32_t* const slots = keys.data();
        const std::uint32_t mask = static_cast<std::uint32_t>(keys.size() - 1);
        std::uint32_t slot = (key * 0x9E3779B1u) >> shift;
        while (slots[slot] != key) {
            if (slots[slot] == 0) {
                slots[slot] = key;
                touched[used++] = slot;
                break;
            }
            slot = (slot + 1) & mask;
        }
        counts[slot] = static_cast<std::uint16_t>(counts[slot] + n);
    }
};

// The flight of the copies of one molecule onto one placement, in the
// placement's frame, as a function of the cosine c and sine s of a copy's
// turn: a turn about the axis is linear in (c, s), and so is the frame, so
// the copy's position is p = c pc + s ps + p0 and its direction
// d = c dc + s ds + d0. Made once per molecule and placement: a copy then
// costs a few products, one division and its cell.
struct TurnedFlight {
    Vector3 pc{}, ps{}, p0{};
    Vector3 dc{}, ds{}, d0{};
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
    CopyCellCounts hits;  // copies of the molecule in each cell of the placement being carried
    ConfigurationCounts db{};  // desorption trials of the molecule's copies that would desorb back
    // The molecule's copies in the criterion region of an error target
    // (engine/loop/error_target.h), for the check points: per placement
    // whose bit is set in MoleculeState::regionPlacements, their number and
    // the region's cells they landed in (offset in the region, copies).
    std::array<std::uint32_t, MaxConfigurations> regionCopies{};
    std::array<std::uint32_t, MaxConfigurations> regionSpans{};  // cells of each placement in regionCells
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regionCells;  // placement after placement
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
    // cos(i AngleBinWidth degrees) for i = 1 .. floor(180 / AngleBinWidth),
    // falling: an angle acos(v) lies in column i or beyond exactly when v is
    // at most the i-th, so a copy's arrival angles are binned by comparisons
    // instead of two arccosines (arrivalAngleColumns).
    std::vector<double> angleEdges;
    std::array<TurnedFlight, MaxConfigurations> flights{};  // of the molecule being carried
};

constexpr int DesorptionTrials = 8;

CopyCarrier makeCopyCarrier(const RunConfiguration& c, int K);

// Takes the tallies of an earlier run without copies into the units of
// copies: each map and histogram cell times 2^CopyUnitBits, and as second
// moments the counts themselves (a molecule's weight in a cell was 0 or 1,
// so its square is the weight). The tallies must be sized with copies.
void takeIntoCopyUnits(const RunConfiguration& c, RunTallies& t);

// While the molecules of a run with K copies run, each map cell's second
// moment S2 is held as its excess S2 - f C over the cell's first moment C,
// f = 2^unitBits / K the units of one copy: a molecule whose copies in a cell
// number n adds n^2 - n there (in units of f^2), nothing for a single copy,
// the common case, which then costs one addition to the tallies, not two.
// holdSquaresAsExcess before the run (after the read-back), and
// releaseSquaresFromExcess after it (after the sum over ranks), before
// anything reads the second moments. Whole numbers in 64 bits: exact.
void holdSquaresAsExcess(RunTallies& t, int K);
void releaseSquaresFromExcess(RunTallies& t, int K);

namespace detail {

// v turned about the tube axis by the angle whose cosine and sine are c, s.
inline Vector3 turnedAboutAxis(const Vector3& v, double c, double s) { return {c * v.x - s * v.y, s * v.x + c * v.y, v.z}; }

// The turned flight of the exit state (P, D) through the frame f.
inline TurnedFlight turnedFlight(const Vector3& P, const Vector3& D, const CopyCarrier::Frame& f) {
    TurnedFlight t;
    t.pc = P.x * f.ax + P.y * f.ay;
    t.ps = P.x * f.ay - P.y * f.ax;
    t.p0 = P.z * f.az + f.b;
    t.dc = D.x * f.ax + D.y * f.ay;
    t.ds = D.x * f.ay - D.y * f.ax;
    t.d0 = D.z * f.az;
    return t;
}

// The value of one of the turned flight's linear forms at the turn (c, s).
inline double atTurn(double a, double b, double z, double c, double s) { return c * a + s * b + z; }

inline Vector3 directionAtTurn(const TurnedFlight& t, double c, double s) {
    return {atTurn(t.dc.x, t.ds.x, t.d0.x, c, s), atTurn(t.dc.y, t.ds.y, t.d0.y, c, s),
            atTurn(t.dc.z, t.ds.z, t.d0.z, c, s)};
}

// Where the copy turned by (c, s) meets the plane z' = 0 of the placement:
// p - r d with r = p_z / d_z. False when the plane lies behind the copy (or
// the copy flies parallel to it).
inline bool copyLands(const TurnedFlight& t, double c, double s, double& x, double& y) {
    const double pz = atTurn(t.pc.z, t.ps.z, t.p0.z, c, s);
    const double dz = atTurn(t.dc.z, t.ds.z, t.d0.z, c, s);
    const double r = pz / dz;
    if (!(r <= 1e-12)) return false;  // NaN too
    x = atTurn(t.pc.x, t.ps.x, t.p0.x, c, s) - r * atTurn(t.dc.x, t.ds.x, t.d0.x, c, s);
    y = atTurn(t.pc.y, t.ps.y, t.p0.y, c, s) - r * atTurn(t.dc.y, t.ds.y, t.d0.y, c, s);
    return true;
}

// The cell of a landing point (x, y) on the map, as binSubstrateArrival
// finds it but with the division by the map's side taken as a product with
// its inverse: a landing point within rounding of a cell edge may fall in the
// next cell, which no tally can tell. False off the map.
inline bool landsOnMap(double x, double y, const CopyCarrier& carrier, int& row, int& column) {
    // On the map both lie in [0, cells), where truncation is the floor.
    const double u = (x + carrier.halfSide) * carrier.cellsPerLength;
    const double v = (y + carrier.halfSide) * carrier.cellsPerLength;
    if (!(u >= 0.0 && u < carrier.cells && v >= 0.0 && v < carrier.cells)) return false;
    column = static_cast<int>(u);
    row = static_cast<int>(v);
    return true;
}

// The molecule's copies in LIS, LOS and the window of one placement, or its
// desorption trials, and their squares, into the worker's tallies.
inline void addWithSquare(double& first, double& second, double n) {
    first += n;
    second += n * n;
}

// The column of the angle acos(v): the edges at least v.
inline int angleColumn(const std::vector<double>& edges, double v) {
    int column = 0;
    while (column < static_cast<int>(edges.size()) && edges[static_cast<std::size_t>(column)] >= v) ++column;
    return column;
}

// The zenith and azimuth columns of an arrival direction d, as
// arrivalAngleColumns gives them but from the carrier's edges: within
// rounding of a bin edge an angle may fall in the next bin.
template <class Grid>
inline void binCopyAngles(const Vector3& d, const CopyCarrier& carrier, Grid& ZenithHistogram, Grid& AzimuthHistogram,
                          int AngleBinWidth, int row) {
    const int zenith = angleColumn(carrier.angleEdges, -d.z);
    if (zenith < ZenithHistogram.columns) ZenithHistogram.at(row, zenith) += 1;
    // Azimuth from +x: upward for dy >= 0, downward from the last column for
    // dy < 0; column 0 along the normal.
    const double rho = std::sqrt(d.x * d.x + d.y * d.y);
    int azimuth = 0;
    if (rho > 0.0) {
        azimuth = angleColumn(carrier.angleEdges, d.x / rho);
        if (d.y < 0) azimuth = 360 / AngleBinWidth - azimuth - 1;
    }
    if (azimuth >= 0 && azimuth < AzimuthHistogram.columns) AzimuthHistogram.at(row, azimuth) += 1;
}

// Lists the cells of the criterion region of placement k that the molecule's
// copies landed in, when the region's uniformity is the criterion.
inline void listRegionCells(const CriterionRegion& criterion, CopyCarrier& carrier, int k) {
    carrier.regionSpans[k] = 0;
    if (!criterion.uniformity) return;
    const CopyCellCounts& hits = carrier.hits;
    const std::uint32_t cells = static_cast<std::uint32_t>(carrier.cells);
    for (std::uint32_t i = 0; i < hits.used; ++i) {
        const std::uint32_t slot = hits.touched[i];
        const std::uint32_t cell = hits.keys[slot] - 1;
        const int row = static_cast<int>(cell / cells);
        const int column = static_cast<int>(cell % cells);
        if (!criterion.contains(row, column)) continue;
        carrier.regionCells.emplace_back(criterion.offset(row, column), hits.counts[slot]);  // within its capacity
        ++carrier.regionSpans[k];
    }
}

// The K copies of a molecule onto placement k, into the worker's tallies: a
// molecule's copies in each cell are summed in the carrier's table first, so
// that the square of its weight there is taken once. No draw: the flight
// from the exit onto a plane is fixed by the turned state.
template <class Tallies>
inline void carryCopiesOnto(int k, const TurnedFlight& t, const RunConfiguration& c, const CriterionRegion& criterion,
                            Tallies& tallies, CopyCarrier& carrier, MoleculeState& m) {
    // Held here: the table's stores could otherwise alias the carrier's ints.
    const int cells = carrier.cells;
    const std::int64_t windowHalf = carrier.windowHalf;
    const std::int64_t windowRow = c.AngularWindowRow;
    const std::int64_t windowColumn = c.AngularWindowColumn;
    CopyCellCounts& hits = carrier.hits;
    std::uint32_t lis = 0;
    std::uint32_t los = 0;
    std::uint32_t window = 0;
    std::uint32_t inRegion = 0;
    // Neighbouring copies often share a cell: a run of them goes into the
    // table as one addition.
    std::uint32_t runCell = 0;
    std::uint32_t run = 0;
    for (const auto& [ci, si] : carrier.turns) {
        double x = 0.0;
        double y = 0.0;
        if (!copyLands(t, ci, si, x, y)) {
            ++lis;
            continue;
        }
        int row = 0;
        int column = 0;
        if (!landsOnMap(x, y, carrier, row, column)) {
            ++los;
            continue;
        }
        const std::uint32_t cell =
            static_cast<std::uint32_t>(row) * static_cast<std::uint32_t>(cells) + static_cast<std::uint32_t>(column);
        if (cell != runCell || run == 0) {
            if (run > 0) hits.add(runCell, run);
            runCell = cell;
            run = 0;
        }
        ++run;
        if (criterion.contains(row, column)) ++inRegion;
        if (std::abs(row - windowRow) <= windowHalf && std::abs(column - windowColumn) <= windowHalf) {
            ++window;
            binCopyAngles(directionAtTurn(t, ci, si), carrier, tallies.ZenithHistogram, tallies.AzimuthHistogram,
                          c.AngleBinWidth, m.lastEvent);
        }
    }
    if (run > 0) hits.add(runCell, run);
    addWithSquare(tallies.LIS[k], tallies.LIS2[k], lis);
    addWithSquare(tallies.LOS[k], tallies.LOS2[k], los);
    tallies.W2[k] += static_cast<double>(window) * window;
    tallies.R2[k] += static_cast<double>(inRegion) * inRegion;
    if (inRegion > 0) {
        m.regionPlacements |= std::uint32_t{1} << k;
        carrier.regionCopies[k] = inRegion;
        listRegionCells(criterion, carrier, k);
    }
    for (std::uint32_t i = 0; i < hits.used; ++i) {
        const std::uint32_t slot = hits.touched[i];
        const std::uint32_t cell = hits.keys[slot] - 1;
        const std::uint32_t n = hits.counts[slot];
        addToCell(tallies.Maps[k], cell, n);
        if (n > 1) addToCell(tallies.MapSquares[k], cell, n * n - n);  // held as excess: holdSquaresAsExcess
        hits.keys[slot] = 0;
        hits.counts[slot] = 0;
    }
    hits.used = 0;
}

// The desorption trials of every R-th copy, each from the copy's own
// streams, placement after placement as the copy arrives on them, each
// trial standing for R copies.
template <class Forms, class Streams, class Tallies>
inline void trialDesorption(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                            Tallies& tallies, CopyCarrier& carrier) {
    ConfigurationCounts& db = carrier.db;
    for (int i = 0; i < carrier.K; i += carrier.R) {
        const auto [ci, si] = carrier.turns[static_cast<std::size_t>(i)];
        streams.startCopy(i);
        for (int k = 0; k < c.ConfigurationCount; ++k) {
            Vector3 landing{0.0, 0.0, 0.0};
            if (!copyLands(carrier.flights[k], ci, si, landing.x, landing.y)) continue;
            countDesorptionBack<Forms>(streams, landing, db, substrates[k], k);
        }
    }
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        addWithSquare(tallies.DB[k], tallies.DB2[k], db[k] * carrier.R);
        db[k] = 0.0;
    }
}

}  // namespace detail

// Carries the K rotated copies of a molecule that left through the exit onto
// the substrate of every placement. The offset u is the molecule's next draw
// of SurfaceStream: copy i is the exit state turned by 2 pi u / K and then by
// 2 pi i / K, from the carrier's table, so one cosine and sine a molecule.
// Only the desorption trials draw, each from its copy's own streams. The
// molecule's exit state is left as it was.
template <class Forms, class Streams, class Tallies>
inline void carryRotatedCopies(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                               const CriterionRegion& criterion, Tallies& tallies, CopyCarrier& carrier,
                               MoleculeState& m) {
    const double u = streams.draw(SurfaceStream);
    const double offset = 2 * (Pi * u) / carrier.K;
    const double co = std::cos(offset);
    const double so = std::sin(offset);
    const Vector3 P = detail::turnedAboutAxis(m.position, co, so);
    const Vector3 D = detail::turnedAboutAxis(m.direction, co, so);
    m.regionPlacements = 0;
    carrier.regionCells.clear();
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        carrier.flights[k] = detail::turnedFlight(P, D, carrier.frames[k]);
        detail::carryCopiesOnto(k, carrier.flights[k], c, criterion, tallies, carrier, m);
    }
    detail::trialDesorption<Forms>(streams, c, substrates, tallies, carrier);
}

// The carry of followMolecule (engine/loop/simulation.h) with rotated copies.
template <class Forms>
struct RotatedCopies {
    CopyCarrier* carrier;
    template <class Streams, class Tallies>
    void operator()(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                    const CriterionRegion& criterion, Tallies& tallies, MoleculeState& m) const {
        carryRotatedCopies<Forms>(streams, c, substrates, criterion, tallies, *carrier, m);
    }
};

}  // namespace tubeflow
