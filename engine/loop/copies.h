#pragma once
// Rotated copies of a molecule (--copies K, the parallel mode).
//
// Below a height z_s nothing breaks the symmetry of the tube about its axis
// (a uniform gas, and a pressure that depends on z only, keep it): z_s is
// TubeLength for a straight exit face, the lowest point of a tilted face
// (TubeLength - |tan alpha|), and below the hole when there is one. So the
// state (position, direction) of a molecule where it first gets above z_s has
// a distribution that a rotation about the axis does not change: every
// rotated state is an equally valid continuation. The molecule goes on as K
// copies of that state, turned by the azimuths 2 pi (i + u) / K, i = 0 ..
// K - 1, with one random offset u per molecule, each copy of weight 1/K.
// Every tally stays unbiased; the substrate's variance falls, because one
// costly walk through the tube feeds K landing points.
//
//   Straight exit, no hole: the copies are made at the exit, and each costs
//   only its flight onto the placements (carryRotatedCopies). The tube's own
//   counts are not touched: the molecule is transmitted once.
//   Tilted exit or a hole: the molecule splits at the first flight that
//   reaches the wall above z_s, and each copy walks the rest of its way with
//   draws of its own, through the top of the tube, back down if it goes
//   down, out through the face, the hole or the inlet (walkRotatedCopies).
//   The tube's counts are then sums of copy weights too.
//
// The flight of a copy from the exit onto a plane is fixed by its turned
// state: a copy draws nothing but its desorption trial (every R-th copy),
// from streams of its own (MoleculeStreams::startCopy), so a count is still
// a function of the seeds and the molecule index alone.
//
// A worker counts every copy as 1 and every molecule's square of its copy
// count in a cell as a whole number (with walking copies, a molecule counts
// K before it splits); the run's tallies take them at 1/K and 1/K^2 of a
// molecule (CountScale, results/tallies.h). K is a power of two: every
// weight is dyadic, so every sum is exact in any order.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/loop/error_target.h"
#include "engine/loop/simulation.h"
#include "physics/angle_histograms.h"
#include "physics/section_profile.h"
#include "physics/substrate_maps.h"
#include "physics/exit_tests.h"
#include "physics/molecule.h"
#include "math/random.h"
#include "physics/substrate.h"
#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

// True when rotated copies of the exit state are exact for this tube: a
// straight exit face and no hole (whose place on the wall breaks the
// symmetry below the exit). Otherwise the copies walk.
bool copiesAreExact(const RunConfiguration& c);

// z_s: the height below which the tube is symmetric about its axis, the
// lowest point of the exit face or, lower, of the hole's opening on the wall
// (a bound a little below it). A molecule splits into walking copies at the
// first flight that reaches the wall above it.
double splitHeight(const RunConfiguration& c);

// Whether copies can walk in this tube: not where its exit face dips below
// the inlet plane (TubeLength < |tan ExitAngle|). No part of such a tube is
// symmetric about its axis, so that a copy turned from where its molecule
// split may lie outside the tube, whose walls it would then never leave.
bool copiesCanWalk(const RunConfiguration& c);

// The K that --copies auto takes, from the parameters and the study's
// criterion region (--region or --centre, in map coordinates X0, X1, Y0, Y1;
// nullptr for the whole map) alone, never from a clock, so that the result
// files stay reproducible. 1 where copies cannot gain (no placement, or
// copies that would walk through more than half of the tube). For the whole
// map: 256 for a straight exit and 64 where copies walk. Measured
// (bench/copies_fom, maps of 101 x 101 cells, tubes of 10 and 50 radii),
// K = 256 gave the map's cells the most figure of merit: a copy that does
// not walk costs some 8 to 11 ns beyond plain counting at that K, so that
// 256 copies cost less than the walk of a transmitted molecule through a
// tube of 10 radii, while 1024 add little, a cell then often holding
// several copies of one molecule. A copy that walks costs some 140 ns (a
// few wall collisions), and there K = 64 gains most (doc/parallel-mode.md
// holds the measurements).
// For a region, its mean gains at most G = 1 / (the fraction of the ring
// about the tube axis's landing point that the region covers), the least G
// over the placements: 1 copy where G < RegionGainForCopies (a region about
// the axis gains about 1.1 in variance, and copies lower its figure of
// merit), else 16, and 64 where the copies are exact and G reaches
// RegionGainForMoreCopies.
constexpr double RegionGainForCopies = 2.0;
constexpr double RegionGainForMoreCopies = 12.0;
int copiesFor(const RunConfiguration& c, const double* region = nullptr);

// The copies of the molecule being carried in each cell of one placement's
// map they landed in, listed in the order of their first copy (one round a
// molecule and placement), with a stamp per cell of the map that tells a
// cell already listed in this round: nothing to clear after a round but,
// every 65535 rounds, the stamps (two bytes a map cell). The list is written
// where the map takes it (listRoom): in a block's list of the map's
// additions itself, so that it is written once. The copies come in
// the order of their turns along the curve where they land, so that a cell
// met again is rare: the last copies beside the first ones, or a curve that
// comes back along itself, whose cells come back in the order they left.
// Such a cell is looked for from the first and from where the last one met
// again was found.
struct CopyCellCounts {
    std::vector<std::uint16_t> stamps;  // per cell of the map, the round it was last listed in
    std::uint16_t round = 1;            // no stamp is 1 before the first round
    // Each cell and its copies, in the order of its first copy: in the room
    // the map gives for them, or in `buffer`.
    ListedMap::Addition* cells = nullptr;
    std::vector<ListedMap::Addition> buffer;
    std::uint32_t used = 0;             // of `cells`
    std::uint32_t found = 0;            // where a cell met again was last found

    // n more copies in cell `cell`.
    void add(std::uint32_t cell, std::uint32_t n) {
        std::uint16_t& stamp = stamps[cell];
        if (stamp != round) {
            stamp = round;
            cells[used] = {cell, n};
            ++used;
            return;
        }
        cells[metAgain(cell)].n += n;
    }

    // Where the listed cell `cell` is.
    std::uint32_t metAgain(std::uint32_t cell) {
        if (cells[0].cell == cell) return 0;
        std::uint32_t i = found < used ? found : used - 1;
        for (std::uint32_t step = 0; step < used; ++step) {
            if (cells[i].cell == cell) return found = i;
            i = i == 0 ? used - 1 : i - 1;
        }
        return 0;  // not reached: a cell has the round's stamp only when it is listed
    }

    // Forgets the list: every cell is new in the next round.
    void nextRound() {
        used = 0;
        found = 0;
        if (++round == 0) {
            std::fill(stamps.begin(), stamps.end(), std::uint16_t{0});
            round = 1;
        }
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

// The bounds a landing pass tests a copy's cell against, in cells, as
// doubles (whole numbers, exact): the map, the angular window's rows and
// columns, those of the criterion region (empty where first > last).
struct CopyMapBounds {
    double windowRow0 = 0.0, windowRow1 = -1.0, windowColumn0 = 0.0, windowColumn1 = -1.0;
    double regionRow0 = 0.0, regionRow1 = -1.0, regionColumn0 = 0.0, regionColumn1 = -1.0;
    double halfSide = 0.0, cellsPerLength = 0.0, cells = 0.0;
};

// The column of an angle acos(v) of the angular histograms, from v, by an
// index computation: the edges cos(i AngleBinWidth degrees), i = 1 ..
// floor(180 / AngleBinWidth), fall, and the angle lies in column i or beyond
// exactly when v is at most the i-th, so its column is the number of edges at
// least v. The interval [-1, 1] of v is cut into buckets, the bucket of v
// being trunc((v + 1) scale), which never falls as v grows: an edge in a
// higher bucket than v's is above v, one in a lower bucket below it, so the
// column is the number of edges in higher buckets (`first`, per bucket) and
// those of v's own bucket at least v, the next `slots` edges compared (the
// most that one bucket holds; -infinity past the last edge). Exact for any
// number of buckets; there are enough that a bucket holds one or two edges.
struct AngleBuckets {
    std::vector<double> edges;
    std::vector<std::uint16_t> first;
    double scale = 0.5;
    int buckets = 1;
    int slots = 0;
};

AngleBuckets makeAngleBuckets(int AngleBinWidth);

// The bucket of v: the lowest for v <= -1, the highest for v >= 1 and for a
// v that is not a number, which then has no edge at least it (column 0).
inline int angleBucket(const AngleBuckets& a, double v) {
    const double t = (v + 1.0) * a.scale;
    return t < a.buckets ? (t > 0.0 ? static_cast<int>(t) : 0) : a.buckets - 1;
}

inline int angleColumn(const AngleBuckets& a, double v) {
    const int first = a.first[static_cast<std::size_t>(angleBucket(a, v))];
    int column = first;
    for (int j = 0; j < a.slots; ++j) column += a.edges[static_cast<std::size_t>(first + j)] >= v;
    return column;
}

// What a worker needs to carry rotated copies: the rotations of the K
// equally spaced azimuths, made once, and the counts of the molecule being
// carried, folded into the worker's tallies when its copies have landed. No
// allocation per molecule.
struct CopyCarrier {
    int K = 1;
    // The copies walk from the split height on (a tilted exit face or a
    // hole), and how many of the molecule's copies left through the exit.
    bool walks = false;
    double splitHeight = 0.0;
    std::uint32_t transmitted = 0;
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
    // A copy's arrival angles are binned from their cosines, without two
    // arccosines (arrivalAngleColumns).
    AngleBuckets angles;
    std::array<TurnedFlight, MaxConfigurations> flights{};  // of the molecule being carried
    // With walking copies: the exit state and last event of each of the
    // molecule's copies that left through the exit, and their flights onto
    // the placement being carried (K of each, made once).
    std::vector<std::pair<Vector3, Vector3>> exits;
    std::vector<LastEvent> exitEvents;
    std::vector<TurnedFlight> walkedFlights;
    // The landing pass's codes of the copies on the placement being carried
    // and their runs (CopyRuns), a whole number of lanes of 8 long, and the
    // cells they landed in as they go into the maps.
    CopyMapBounds bounds;
    std::vector<std::uint64_t> codes, runCodes;
    std::vector<std::uint32_t> runStarts;
    std::vector<ListedMap::Addition> sharedCells;  // of more than one copy, with the excess of their square
};

// The bounds of the map, the window and the criterion region for the copies.
CopyMapBounds copyMapBounds(const RunConfiguration& c, const CopyCarrier& carrier, const CriterionRegion& criterion);

constexpr int DesorptionTrials = 8;

CopyCarrier makeCopyCarrier(const RunConfiguration& c, int K);

// Takes the tallies of an earlier run without copies into the units of
// copies: each map and histogram cell times 2^CopyUnitBits, and as second
// moments the counts themselves (a molecule's weight in a cell was 0 or 1,
// so its square is the weight). The tallies must be sized with copies.
void takeIntoCopyUnits(const RunConfiguration& c, RunTallies& t);

// The same for the tube's counts of an earlier run whose copies did not walk,
// before a run whose copies walk: the second moments of the four ends are
// the counts themselves, and so are the products of the weights in LIS, LOS
// and DB with that in TR (1 for every transmitted molecule).
void takeTubeIntoCopyUnits(const RunConfiguration& c, RunTallies& t);

// The products W_TR and R_TR of a run whose copies walk continuing a set
// whose copies did not (no Squares_Tube.txt): a transmitted molecule's weight
// in TR was 1, so they are the window's and the region's counts (R_TR while
// R2 holds for the region). A set whose copies walked has them in
// Squares_Tube.txt.
void startTransmissionProducts(const RunConfiguration& c, RunTallies& t, const CriterionRegion& region);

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

// The molecule's copies in LIS, LOS or DB of placement k (its desorption
// trials for DB), and their square, into the worker's tallies.
inline void addWithSquare(Weighted<ConfigurationCounts>& part, int k, double n) {
    part[static_cast<std::size_t>(k)] += n;
    part.squares[static_cast<std::size_t>(k)] += n * n;
}

// The zenith and azimuth columns of an arrival direction d, as
// arrivalAngleColumns gives them but from the cosines of the bins' edges: within
// rounding of a bin edge an angle may fall in the next bin.
template <class Grid>
inline void binCopyAngles(const Vector3& d, const CopyCarrier& carrier, Grid& ZenithHistogram, Grid& AzimuthHistogram,
                          int AngleBinWidth, int row) {
    const int zenith = angleColumn(carrier.angles, -d.z);
    if (zenith < ZenithHistogram.columns) ZenithHistogram.at(row, zenith) += 1;
    // Azimuth from +x: upward for dy >= 0, downward from the last column for
    // dy < 0; column 0 along the normal.
    const double rho = std::sqrt(d.x * d.x + d.y * d.y);
    int azimuth = 0;
    if (rho > 0.0) {
        azimuth = angleColumn(carrier.angles, d.x / rho);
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
        const std::uint32_t cell = hits.cells[i].cell;
        const int row = static_cast<int>(cell / cells);
        const int column = static_cast<int>(cell % cells);
        if (!criterion.contains(row, column)) continue;
        carrier.regionCells.emplace_back(criterion.offset(row, column), hits.cells[i].n);  // within its capacity
        ++carrier.regionSpans[k];
    }
}

// The copies made at the exit: the K turns of the molecule's turned flight.
struct TurnsOfFlight {
    const TurnedFlight& t;
    const std::vector<std::pair<double, double>>& turns;
    LastEvent lastEvent;
    std::size_t size() const { return turns.size(); }
    bool lands(std::size_t i, double& x, double& y) const {
        return copyLands(t, turns[i].first, turns[i].second, x, y);
    }
    Vector3 direction(std::size_t i) const { return directionAtTurn(t, turns[i].first, turns[i].second); }
    LastEvent event(std::size_t) const { return lastEvent; }
};

// The copies that walked out through the exit: each its own flight (unturned)
// and its own last event.
struct WalkedCopies {
    const std::vector<TurnedFlight>& flights;
    const std::vector<LastEvent>& events;
    std::size_t n;
    std::size_t size() const { return n; }
    bool lands(std::size_t i, double& x, double& y) const { return copyLands(flights[i], 1.0, 0.0, x, y); }
    Vector3 direction(std::size_t i) const { return directionAtTurn(flights[i], 1.0, 0.0); }
    LastEvent event(std::size_t i) const { return events[i]; }
};

// The landing code of one copy (copyLandingCode), as a landing pass makes it
// for every copy of a molecule: the copy's cell on the map, row after row,
// with CopyInWindow and CopyInRegion set where the cell lies in the angular
// window or in the criterion region; or CopyNotLanded, the plane behind the
// copy, or CopyOffMap, a landing point off the map. A code below CopyOffMap
// is a cell.
constexpr std::uint64_t CopyNotLanded = std::uint64_t{1} << 63;
constexpr std::uint64_t CopyOffMap = std::uint64_t{1} << 62;
constexpr std::uint64_t CopyInWindow = std::uint64_t{1} << 32;
constexpr std::uint64_t CopyInRegion = std::uint64_t{1} << 33;

inline std::uint64_t copyLandingCode(bool lands, double x, double y, const CopyCarrier& carrier,
                                     const CopyMapBounds& bounds) {
    if (!lands) return CopyNotLanded;
    int row = 0;
    int column = 0;
    if (!landsOnMap(x, y, carrier, row, column)) return CopyOffMap;
    const auto within = [](int i, double first, double last) { return first <= i && i <= last; };
    std::uint64_t code =
        static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(carrier.cells) + static_cast<std::uint64_t>(column);
    if (within(row, bounds.windowRow0, bounds.windowRow1) && within(column, bounds.windowColumn0, bounds.windowColumn1)) {
        code |= CopyInWindow;
    }
    if (within(row, bounds.regionRow0, bounds.regionRow1) && within(column, bounds.regionColumn0, bounds.regionColumn1)) {
        code |= CopyInRegion;
    }
    return code;
}

// The runs of the landing codes of a molecule's n copies on one placement,
// in the order of their turns: the longest stretches of neighbours of one
// code (copies behind the plane, copies off the map, or copies in one cell),
// run r of code runCodes[r] from copy starts[r] up to starts[r + 1] (the
// last one's end is n).
struct CopyRuns {
    const std::uint64_t* runCodes;
    const std::uint32_t* starts;
    std::uint32_t count;
};

// No landing code is all ones: the code before the first copy.
constexpr std::uint64_t NoCopyCode = ~std::uint64_t{0};

// The runs of n codes, as CopyRuns says; their number.
inline std::uint32_t findCopyRuns(const std::uint64_t* codes, std::size_t n, std::uint64_t* runCodes,
                                  std::uint32_t* starts) {
    std::uint32_t runs = 0;
    std::uint64_t last = NoCopyCode;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t code = codes[i];
        runCodes[runs] = code;
        starts[runs] = static_cast<std::uint32_t>(i);
        runs += code != last;
        last = code;
    }
    starts[runs] = static_cast<std::uint32_t>(n);
    return runs;
}

// The runs of the codes of the carrier's first n copies.
inline CopyRuns copyRunsOf(CopyCarrier& carrier, std::size_t n) {
    return {carrier.runCodes.data(), carrier.runStarts.data(),
            findCopyRuns(carrier.codes.data(), n, carrier.runCodes.data(), carrier.runStarts.data())};
}

// The codes of the copies, each landed in turn (the scalar walk's pass).
template <class Copies>
inline void landCopyByCopy(const Copies& copies, const CopyCarrier& carrier, std::uint64_t* codes) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
        double x = 0.0;
        double y = 0.0;
        const bool lands = copies.lands(i, x, y);
        codes[i] = copyLandingCode(lands, x, y, carrier, carrier.bounds);
    }
}

// The landing of each copy made one by one, and its desorption trials copy
// by copy (the scalar walk's way). Lane passes instead are a type with
//   void land(const TurnedFlight& t, const CopyMapBounds& bounds, std::size_t K, std::uint64_t* codes) const;
// that gives every copy the code copyLandingCode gives it, and
//   template <class Streams, class Tallies>
//   void trialDesorption(const Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
//                        Tallies& tallies, CopyCarrier& carrier) const;
// that counts what trialDesorption counts.
struct LandCopyByCopy {};

// What the copies of one molecule gave on one placement besides the map.
struct PlacementCopies {
    std::uint32_t lis = 0;
    std::uint32_t los = 0;
    std::uint32_t window = 0;
    std::uint32_t inRegion = 0;
};

// The counting pass of the copies of a molecule (`copies`, TurnsOfFlight or
// WalkedCopies) onto placement k, from the runs of their landing codes, into
// the worker's tallies. LIS, LOS, the window and the region are sums of the
// runs' lengths by their codes' bits; each run of copies in one cell goes
// into the molecule's list of cells (CopyCellCounts) as one addition, so
// that the square of the molecule's weight in a cell is taken once.
template <class Tallies, class Copies>
inline PlacementCopies carryCopiesOnto(int k, const Copies& copies, const CopyRuns& runs,
                                       const RunConfiguration& c, const CriterionRegion& criterion, Tallies& tallies,
                                       CopyCarrier& carrier, MoleculeState& m) {
    CopyCellCounts& hits = carrier.hits;
    std::uint32_t lis = 0;
    std::uint32_t los = 0;
    std::uint32_t window = 0;
    std::uint32_t inRegion = 0;
    const ListRoom room = listRoom(tallies.Maps[k], hits.buffer.data(), copies.size());
    hits.cells = room.at;
    for (std::uint32_t r = 0; r < runs.count; ++r) {
        const std::uint64_t code = runs.runCodes[r];
        const std::uint32_t length = runs.starts[r + 1] - runs.starts[r];
        lis += code == CopyNotLanded ? length : 0;
        los += code == CopyOffMap ? length : 0;
        window += (static_cast<std::uint32_t>(code >> 32) & 1u) * length;
        inRegion += (static_cast<std::uint32_t>(code >> 33) & 1u) * length;
        if (code < CopyOffMap) hits.add(static_cast<std::uint32_t>(code), length);
    }
    for (std::uint32_t r = 0; window > 0 && r < runs.count; ++r) {
        if ((runs.runCodes[r] & CopyInWindow) == 0) continue;
        for (std::uint32_t i = runs.starts[r]; i < runs.starts[r + 1]; ++i) {
            binCopyAngles(copies.direction(i), carrier, tallies.ZenithHistogram, tallies.AzimuthHistogram,
                          c.AngleBinWidth, copies.event(i));
        }
    }
    addWithSquare(tallies.LIS, k, lis);
    addWithSquare(tallies.LOS, k, los);
    tallies.W.squares[k] += static_cast<double>(window) * window;
    tallies.R.squares[k] += static_cast<double>(inRegion) * inRegion;
    if (inRegion > 0) {
        m.regionPlacements |= std::uint32_t{1} << k;
        carrier.regionCopies[k] = inRegion;
        listRegionCells(criterion, carrier, k);
    }
    // The cells and their copies, and the cells of more than one copy with
    // the square of the molecule's weight there (held as excess:
    // holdSquaresAsExcess), each list into its map at once.
    ListedMap::Addition* const sharedCells = carrier.sharedCells.data();
    std::uint32_t shared = 0;
    for (std::uint32_t i = 0; i < hits.used; ++i) {
        const auto [cell, copiesInCell] = hits.cells[i];
        sharedCells[shared] = {cell, copiesInCell * copiesInCell - copiesInCell};
        shared += copiesInCell > 1;
    }
    listInRoom(tallies.Maps[k], room, hits.used);
    addToCells(tallies.Maps.squares[k], sharedCells, shared);
    hits.nextRound();
    return {lis, los, window, inRegion};
}

// The molecule's desorption trials, each standing for R copies, and their
// squares into the worker's tallies.
template <class Tallies>
inline void foldDesorption(const RunConfiguration& c, Tallies& tallies, CopyCarrier& carrier) {
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        addWithSquare(tallies.DB, k, carrier.db[k] * carrier.R);
        carrier.db[k] = 0.0;
    }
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
    foldDesorption(c, tallies, carrier);
}

// Keeps the exit state of the molecule's n-th copy that walked out through
// the exit, and makes its desorption trials on every placement from the
// copy's own streams, where its walk left them.
template <class Forms, class Streams>
inline void keepWalkedExit(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                           CopyCarrier& carrier, const MoleculeState& m, std::uint32_t n) {
    carrier.exits[n] = {m.position, m.direction};
    carrier.exitEvents[n] = m.lastEvent;
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        const TurnedFlight t = turnedFlight(m.position, m.direction, carrier.frames[k]);
        Vector3 landing{0.0, 0.0, 0.0};
        if (copyLands(t, 1.0, 0.0, landing.x, landing.y)) {
            countDesorptionBack<Forms>(streams, landing, carrier.db, substrates[k], k);
        }
    }
}

// Carries the molecule's n copies that walked out through the exit onto
// every placement, with the products of its weights in LIS, LOS, the
// angular window, the criterion region and DB and in TR (n copies).
template <class Tallies>
inline void carryWalkedCopies(const RunConfiguration& c, const CriterionRegion& criterion, Tallies& tallies,
                              CopyCarrier& carrier, MoleculeState& m, std::uint32_t n) {
    m.regionPlacements = 0;
    carrier.regionCells.clear();
    carrier.bounds = copyMapBounds(c, carrier, criterion);
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        for (std::uint32_t i = 0; i < n; ++i) {
            carrier.walkedFlights[i] = turnedFlight(carrier.exits[i].first, carrier.exits[i].second, carrier.frames[k]);
        }
        const WalkedCopies walked{carrier.walkedFlights, carrier.exitEvents, n};
        landCopyByCopy(walked, carrier, carrier.codes.data());
        const PlacementCopies p = carryCopiesOnto(k, walked, copyRunsOf(carrier, n), c, criterion, tallies, carrier, m);
        tallies.LIS.withTR[k] += static_cast<double>(p.lis) * n;
        tallies.LOS.withTR[k] += static_cast<double>(p.los) * n;
        tallies.W.withTR[k] += static_cast<double>(p.window) * n;
        tallies.R.withTR[k] += static_cast<double>(p.inRegion) * n;
        tallies.DB.withTR[k] += carrier.db[k] * carrier.R * n;  // before foldDesorption empties db
    }
    foldDesorption(c, tallies, carrier);
    carrier.transmitted = n;
}

// The copies of one molecule that ended in each of the four ends of the tube.
struct EndCounts {
    std::uint32_t inlet = 0, exit = 0, hole = 0, uptake = 0;
    std::uint32_t& operator[](WalkEnd end) {
        switch (end) {
            case WalkEnd::Inlet: return inlet;
            case WalkEnd::Exit: return exit;
            case WalkEnd::Hole: return hole;
            default: return uptake;
        }
    }
};

// Adds the square of each of the molecule's weights in the four ends of the
// tube, in copies.
template <class Tallies>
inline void foldEnds(Tallies& t, const EndCounts& ends) {
    const auto square = [](std::uint32_t n) { return static_cast<double>(n) * static_cast<double>(n); };
    t.BS.squares += square(ends.inlet);
    t.TR.squares += square(ends.exit);
    t.TRH.squares += square(ends.hole);
    t.UT.squares += square(ends.uptake);
}

}  // namespace detail

namespace detail {

// Where the K copies of a molecule split: the molecule's state turned by its
// offset (2 pi u / K, u the molecule's next draw of SurfaceStream), and where
// the split flight starts among the planes and in the profile, where every
// copy's record starts (a turn keeps the height).
struct CopySplit {
    MoleculeState state;
    double startHeight = 0.0;
    PlaneIndex startPlanes;
    int section = 0;
};

// The molecule split where its flight `prefix` (flown, not yet finished)
// reached the wall above the split height: its counts before the split are
// K copies' worth each.
template <class Streams, class Tallies>
CopySplit splitIntoCopies(Streams& streams, Tallies& tallies, const CopyCarrier& carrier, const MoleculeState& m,
                          const MoleculePath& path, const Walk& prefix) {
    const auto K = static_cast<std::uint64_t>(carrier.K);
    tallies.TC += static_cast<double>(prefix.wallCollisions * K);
    tallies.MC += static_cast<double>(prefix.gasCollisions * K);
    const double u = streams.draw(SurfaceStream);
    const double offset = 2 * (Pi * u) / carrier.K;
    const double co = std::cos(offset);
    const double so = std::sin(offset);
    CopySplit split{m, path.recordStart, path.startPlanes, path.section};
    for (Vector3* v : {&split.state.position, &split.state.flightStart, &split.state.direction,
                       &split.state.nextDirection}) {
        *v = turnedAboutAxis(*v, co, so);
    }
    return split;
}

// Copy i of the split: its state turned by its turn, its walk that of the
// split flight with no collision counted yet, its record started where the
// split flight starts, its streams at their first draw.
template <class Streams>
void startWalkedCopy(Streams& streams, const CopySplit& split, const CopyCarrier& carrier, int i, const Walk& prefix,
               MoleculeState& m, Walk& walk, MoleculePath& path) {
    const auto [ci, si] = carrier.turns[static_cast<std::size_t>(i)];
    m.position = turnedAboutAxis(split.state.position, ci, si);
    m.flightStart = turnedAboutAxis(split.state.flightStart, ci, si);
    m.direction = turnedAboutAxis(split.state.direction, ci, si);
    m.nextDirection = turnedAboutAxis(split.state.nextDirection, ci, si);
    m.pathLength = split.state.pathLength;
    m.pathSinceCollision = split.state.pathSinceCollision;
    m.freePath = split.state.freePath;
    m.lastEvent = split.state.lastEvent;
    walk = prefix;
    walk.wallCollisions = 0;
    walk.gasCollisions = 0;
    path.recordStart = split.startHeight;
    path.startPlanes = split.startPlanes;
    path.section = split.section;
    path.recorded = 0;
    path.held = false;
    streams.startCopy(i);
}

// A copy's record is full: counted into its holdings, each flight 1 of K.
template <bool Profile>
void holdWalkedCopyRecord(MoleculePath& path, const RunGeometry& g, const CopyCarrier& carrier) {
    countRecord<Profile, true>(path, g, path.later, path.laterProfile, {1, static_cast<double>(carrier.K)});
    path.held = true;
}

// Copy i ended (its streams where its walk left them): its record counted,
// each flight 1 of K, its end counted; one that left through the exit keeps
// its exit state at place `exit` of the carrier's exits and makes its
// desorption trials.
template <class Forms, class Streams, class Tallies>
void endWalkedCopy(Streams& streams, const RunConfiguration& c, const RunGeometry& g, Tallies& tallies,
             CrossingTally& crossings, MoleculePath& path, CopyCarrier& carrier, const MoleculeState& m,
             const Walk& walk, std::uint32_t exit) {
    constexpr bool Profile = Forms::TalliesSectionProfile;
    endPath<Profile, true>(path, g, crossings, {1, static_cast<double>(carrier.K)});
    countWalkEnd(tallies, m, walk, 1);
    if (walk.end == WalkEnd::Exit) keepWalkedExit<Forms>(streams, c, g.substrates, carrier, m, exit);
}

}  // namespace detail

// The K copies of a molecule split where its flight `prefix` (flown, not yet
// finished) reached the wall above the split height: each copy turned about
// the axis, with streams of its own, finishes that flight and walks on to its
// end; the transmitted ones are carried onto the substrates. The molecule's
// counts before the split are K copies' worth each. The offset u is the
// molecule's next draw of SurfaceStream.
template <class Forms, class Streams, class Tallies>
MoleculeEnd walkRotatedCopies(Streams& streams, const RunConfiguration& c, const RunGeometry& g, Tallies& tallies,
                              CrossingTally& crossings, MoleculePath& path, CopyCarrier& carrier, MoleculeState& m,
                              const detail::Walk& prefix) {
    constexpr bool Profile = Forms::TalliesSectionProfile;
    const detail::CopySplit split = detail::splitIntoCopies(streams, tallies, carrier, m, path, prefix);
    detail::EndCounts ends;
    for (int i = 0; i < carrier.K; ++i) {
        detail::Walk walk;
        detail::startWalkedCopy(streams, split, carrier, i, prefix, m, walk, path);
        // A copy is never given up: it walks to its end.
        detail::RecordCursor cursor = detail::recordCursor(path);
        for (;;) {
            bool full = false;
            if (detail::finishFlight<Forms>(streams, c, g, cursor, m, walk, full)) break;
            if (full) {
                detail::keepRecord(path, cursor);
                detail::holdWalkedCopyRecord<Profile>(path, g, carrier);
                cursor = detail::recordCursor(path);
            }
            detail::startFlight<Forms>(streams, m, walk);
        }
        detail::keepRecord(path, cursor);
        detail::endWalkedCopy<Forms>(streams, c, g, tallies, crossings, path, carrier, m, walk, ends.exit);
        ++ends[walk.end];
    }
    detail::foldEnds(tallies, ends);
    detail::carryWalkedCopies(c, g.criterion, tallies, carrier, m, ends.exit);
    return carrier.transmitted > 0 ? MoleculeEnd::Transmitted : MoleculeEnd::Ended;
}

// Carries the K rotated copies of a molecule that left through the exit onto
// the substrate of every placement. The offset u is the molecule's next draw
// of SurfaceStream: copy i is the exit state turned by 2 pi u / K and then by
// 2 pi i / K, from the carrier's table, so one cosine and sine a molecule.
// Only the desorption trials draw, each from its copy's own streams. The
// molecule's exit state is left as it was.
template <class Forms, class Streams, class Tallies, class Landing = detail::LandCopyByCopy>
inline void carryRotatedCopies(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                               const CriterionRegion& criterion, Tallies& tallies, CopyCarrier& carrier,
                               MoleculeState& m, const Landing& landing = {}) {
    const double u = streams.draw(SurfaceStream);
    const double offset = 2 * (Pi * u) / carrier.K;
    const double co = std::cos(offset);
    const double so = std::sin(offset);
    const Vector3 P = detail::turnedAboutAxis(m.position, co, so);
    const Vector3 D = detail::turnedAboutAxis(m.direction, co, so);
    m.regionPlacements = 0;
    carrier.regionCells.clear();
    carrier.bounds = copyMapBounds(c, carrier, criterion);
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        carrier.flights[k] = detail::turnedFlight(P, D, carrier.frames[k]);
        const detail::TurnsOfFlight turned{carrier.flights[k], carrier.turns, m.lastEvent};
        if constexpr (std::is_same_v<Landing, detail::LandCopyByCopy>) {
            (void)landing;
            detail::landCopyByCopy(turned, carrier, carrier.codes.data());
        } else {
            landing.land(carrier.flights[k], carrier.bounds, carrier.turns.size(), carrier.codes.data());
        }
        detail::carryCopiesOnto(k, turned, detail::copyRunsOf(carrier, turned.size()), c, criterion, tallies, carrier,
                                m);
    }
    if constexpr (std::is_same_v<Landing, detail::LandCopyByCopy>) {
        detail::trialDesorption<Forms>(streams, c, substrates, tallies, carrier);
    } else {
        landing.trialDesorption(streams, c, substrates, tallies, carrier);
    }
}

// The carry of followMolecule (engine/loop/simulation.h) with rotated copies.
template <class Forms>
struct RotatedCopies {
    static constexpr bool Walks = false;
    static constexpr std::int64_t weight() { return 1; }
    CopyCarrier* carrier;
    template <class Streams, class Tallies>
    void operator()(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                    const CriterionRegion& criterion, Tallies& tallies, MoleculeState& m) const {
        carryRotatedCopies<Forms>(streams, c, substrates, criterion, tallies, *carrier, m);
    }
};

// The carry of followMolecule with copies that walk from the split height on
// (a tilted exit face or a hole). Every count is in copies: a molecule that
// ends without splitting (at the inlet or in uptake below the split height)
// counts K.
template <class Forms>
struct WalkingCopies {
    static constexpr bool Walks = true;
    CopyCarrier* carrier;
    std::int64_t weight() const { return carrier->K; }
    double splitHeight() const { return carrier->splitHeight; }

    template <class Streams, class Tallies>
    MoleculeEnd walkCopies(Streams& streams, const RunConfiguration& c, const RunGeometry& g, Tallies& tallies,
                           CrossingTally& crossings, MoleculePath& path, MoleculeState& m,
                           const detail::Walk& prefix) const {
        return walkRotatedCopies<Forms>(streams, c, g, tallies, crossings, path, *carrier, m, prefix);
    }

    // The second moment of a molecule that ended whole, in its one end.
    template <class Tallies>
    void countWhole(Tallies& tallies, detail::WalkEnd end) const {
        detail::EndCounts ends;
        ends[end] = static_cast<std::uint32_t>(carrier->K);
        detail::foldEnds(tallies, ends);
        carrier->transmitted = ends.exit;
    }

    // A molecule leaves through the exit only above the split height, so it
    // has always split; were it ever to leave whole, it would land as K
    // copies of itself.
    template <class Streams, class Tallies>
    void operator()(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                    const CriterionRegion& criterion, Tallies& tallies, MoleculeState& m) const {
        const auto K = static_cast<std::uint32_t>(carrier->K);
        for (std::uint32_t i = 0; i < K; ++i) {
            streams.startCopy(static_cast<int>(i));
            detail::keepWalkedExit<Forms>(streams, c, substrates, *carrier, m, i);
        }
        detail::carryWalkedCopies(c, criterion, tallies, *carrier, m, K);
    }
};

}  // namespace tubeflow
