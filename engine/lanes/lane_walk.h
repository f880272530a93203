#pragma once
// The parallel mode's walk in vector lanes: the molecules of a block side by
// side, one per lane (4 with AVX2, 8 with AVX-512), each flight of all lanes
// at once: the flight to the wall, the re-emission draw (Philox blocks and
// the angle polynomials in every lane), the gas step, the tests of the
// inlet, the exit face, the hole and uptake, the flight recorded. A lane whose molecule ends takes the next
// molecule of the block (compaction), so the lanes stay full until the block
// runs out.
//
// Every value is computed with the operations of the scalar walk
// (followMolecule with CheaperForms), in the same order, each rounded as
// IEEE 754 rounds it: no fused multiply-add on any path, the logarithm and the
// sine and cosine from the polynomials of math/polynomials.h. The files are
// therefore the same bytes on every path, and a processor without AVX-512,
// or with no vector unit, writes what this one writes.
//
// The lanes walk the molecules of every run but one whose copies walk, and
// there the copies from their molecule's split on (walkCopiesInLanes): in
// molecular flow or a gas (uniform, or under the pressure drop), with a hole
// or without, with uptake or without, each a walk compiled for its gas
// (GasKind). The gas step, the hole and uptake stay in the vectors: a gas
// collision ends about every other flight in a dense gas, and the hole and
// uptake are tested at every wall collision. Per molecule, not per flight,
// each lane leaves the vectors for a scalar side path: the emission at the
// inlet (a rejection loop with a varying number of draws), the counts of its
// recorded flights where they are not counted in lanes (crossings of the
// sampling planes and the profile, scattered into cells) and, for a molecule
// that left through the exit, the carry onto the substrates; a copy that
// walks finishes its split flight in one.

#include <cstdint>
#include <vector>

#include "engine/input/options.h"
#include "engine/lanes/lane_counts.h"
#include "engine/loop/copies.h"
#include "engine/loop/simulation.h"
#include "math/molecule_streams.h"
#include "results/tallies.h"

namespace tubeflow {

// The lanes of the widest path.
constexpr int MaxLanes = 8;
static_assert(MaxLanes == CountLanes, "the counts have a cell for every lane");

// A stream of 53-bit uniforms in lanes (MoleculeStreams::draw), made up to
// two blocks ahead of their turn, so that a Philox pass serves several lanes
// and a flight does not wait for it: each lane's next draws (the first
// first), how many it holds and the blocks it made.
constexpr int DrawsAhead = 4;

struct alignas(64) LaneDraws {
    double next[DrawsAhead][MaxLanes];
    std::uint64_t queued[MaxLanes];
    std::uint64_t blocks[MaxLanes];
};

// A stream of pairs of 32-bit uniforms in lanes (drawPair32), likewise.
struct alignas(64) LanePairs {
    double first[DrawsAhead][MaxLanes], second[DrawsAhead][MaxLanes];
    std::uint64_t queued[MaxLanes];
    std::uint64_t blocks[MaxLanes];
};

// The molecules in the lanes, one lane each: what a flight reads and writes,
// side by side. Masks are all ones (true) or zero.
struct alignas(64) LaneMolecules {
    double x[MaxLanes], y[MaxLanes], z[MaxLanes];        // position
    double dx[MaxLanes], dy[MaxLanes], dz[MaxLanes];     // direction of the flight
    double nx[MaxLanes], ny[MaxLanes], nz[MaxLanes];     // re-emission direction drawn at the wall point
    double chord[MaxLanes];                              // the flight length of the next direction
    double pathLength[MaxLanes];
    // The 32-bit uniform pairs of SurfaceStream made and not yet drawn, up to
    // three, the next first: a lane takes a block's two pairs a block ahead
    // of its turn, so that one Philox pass serves every lane for two flights.
    double queueFirst[3][MaxLanes], queueSecond[3][MaxLanes];
    std::uint64_t onWall[MaxLanes];      // mask: the flight starts where the wall re-emitted the molecule
    std::uint64_t queued[MaxLanes];      // pairs in the queue, 0 to 3
    std::uint64_t molecule[MaxLanes];    // the molecule's index
    std::uint64_t blocks[MaxLanes];      // SurfaceStream blocks made (drawn, or in the queue)
    std::uint64_t wallCollisions[MaxLanes];
    std::uint64_t lastEvent[MaxLanes];  // LMC, LTC or DFT
    std::uint64_t copyBits[MaxLanes];   // of the streams' counters: 0 for a molecule
    // The gas, the hole and uptake, in the runs that meet them.
    double freePath[MaxLanes];        // the free path (under the pressure drop, what is left of it)
    double sinceCollision[MaxLanes];  // the path since the inlet or the last gas collision
    std::uint64_t gasCollisions[MaxLanes];
    LanePairs scatter;   // ScatterStream: the directions of gas collisions
    LaneDraws freePaths; // PathStream: the free paths and the uptake draws
    LaneDraws hole;      // HoleStream
};

// The gas a run's lanes meet: none (molecular flow), uniform, or under the
// pressure drop. Chosen once per run: each is a walk of its own, compiled
// for it.
enum class GasKind { None, Uniform, Linear };

// The run's values the lanes' steps read.
struct LaneRun {
    ExitFace face;
    double MeanFreePath = 0.0;
    double slope = 0.0;  // of the pressure drop (LinearGas)
    bool holeEnabled = false;
    HoleAxis hole;
    bool uptake = false;  // UptakeProbability > 0
    double UptakeProbability = 0.0;
};

// Molecules emitted at the inlet in lanes, ahead of the lanes they go into:
// the point, the direction and the SurfaceStream blocks their rejection
// loop drew, and in a gas the first free path (from PathStream, after the
// block of the direction).
struct alignas(64) LaneEmissions {
    double x[MaxLanes], y[MaxLanes];
    double dx[MaxLanes], dy[MaxLanes], dz[MaxLanes];
    std::uint64_t trials[MaxLanes];
    double freePath[MaxLanes];  // in a gas
    LaneDraws freePaths;        // PathStream after the free path's draw
    std::uint32_t offset = 0;  // of the first, in the block
    int count = 0;             // emitted
    int taken = 0;             // of them, gone into lanes
};

// What a transmitted molecule of the block put into its record: its offset
// in the block, the placements whose region it landed in and where its
// values begin in LaneWalker's lists: a cell of each such placement as
// itself, or with rotated copies its copies in each region, the cells of each
// (its span) and the copies in each cell.
struct LaneExit {
    std::uint32_t offset;
    std::uint32_t placements;
    std::uint32_t firstCell;
    std::uint32_t firstPlacement;  // in regionCopies and regionSpans
};

// The landing codes (detail::copyLandingCode) of the K rotated copies of one
// turned flight, all at once in lanes of copies (the walk's path's own
// pass), for carryRotatedCopies.
using CopyLandingPass = void (*)(const TurnedFlight& t, const CopyMapBounds& bounds, const double* turnCos,
                                 const double* turnSin, std::size_t K, std::uint64_t* codes);

// The desorption trials of a molecule's rotated copies, every R-th copy's
// from its own streams (detail::trialDesorption), all trials at once, a lane
// for each (the walk's path's own pass): the trials that would desorb back
// into db, placement by placement.
struct CopyTrials {
    const TurnedFlight* flights;  // of the molecule onto each placement
    const SubstrateGeometries* substrates;
    int placements;
    // Of each trial copy, whole lanes long: its turn, and the second word of
    // its SurfaceStream's counter but the block number's high bits.
    const double* turnCos;
    const double* turnSin;
    const std::uint64_t* streamBits;
    std::uint64_t count;  // trials
    PhiloxKey key;
    std::uint64_t molecule;
};
using CopyTrialPass = void (*)(const CopyTrials& trials, ConfigurationCounts& db);

// The lane passes of carryRotatedCopies.
struct LaneLanding {
    CopyLandingPass pass;
    const double* turnCos;
    const double* turnSin;
    CopyTrialPass trials;
    const double* trialCos;
    const double* trialSin;
    const std::uint64_t* trialStreamBits;
    void land(const TurnedFlight& t, const CopyMapBounds& bounds, std::size_t K, std::uint64_t* codes) const {
        pass(t, bounds, turnCos, turnSin, K, codes);
    }
    template <class Streams, class Tallies>
    void trialDesorption(const Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                         Tallies& tallies, CopyCarrier& carrier) const {
        const CopyTrials t{carrier.flights.data(), &substrates, c.ConfigurationCount, trialCos, trialSin,
                           trialStreamBits, static_cast<std::uint64_t>(carrier.K / carrier.R), streams.key(),
                           streams.molecule()};
        trials(t, carrier.db);
        detail::foldDesorption(c, tallies, carrier);
    }
};

// A worker's lanes, made once.
struct LaneWalker {
    explicit LaneWalker(const RunGeometry& geometry);
    LaneMolecules lanes;
    LaneEmissions emitted;
    std::vector<MoleculePath> paths;      // each lane's record, holdings and profile cells
    std::size_t recorded[MaxLanes] = {};  // flights in each lane's record
    std::uint32_t offset[MaxLanes] = {};  // each lane's molecule, in the block
    MoleculeState molecule;               // of the lane in a side path
    LaneCounts counts;                    // the flights counted as they are flown, where they can be
    std::vector<LaneExit> exits;          // of the block, in the order the molecules ended
    std::vector<std::uint32_t> exitCells;
    std::vector<std::uint32_t> exitCellCopies;  // with rotated copies
    std::vector<std::uint32_t> regionCopies;    // with rotated copies, per placement of each exit
    std::vector<std::uint32_t> regionSpans;
    // The copies' turns in lanes of copies (made at the first block with
    // copies, a whole number of lanes long).
    std::vector<double> turnCos, turnSin;
    // Those of the copies that make the desorption trials (CopyTrials).
    std::vector<double> trialCos, trialSin;
    std::vector<std::uint64_t> trialStreamBits;
    // Of a block given up at a stop request: its molecules below this offset
    // had ended (the lanes take them in order).
    std::uint32_t endedPrefix = 0;
    // With copies that walk in lanes: which of the molecule's copies left
    // through the exit (their exit states lie at their own index of the
    // carrier's exits until they are put in index order).
    std::vector<std::uint8_t> copyExited;
};

// The copies of one molecule that walk in lanes from where it split, and
// where their counts go.
struct CopyWalk {
    MoleculeStreams& streams;
    const RunConfiguration& configuration;
    const RunGeometry& geometry;
    WorkerTallies& tallies;
    CrossingTally& crossings;
    CopyCarrier& carrier;
    const detail::CopySplit& split;
    const detail::Walk& prefix;  // the split flight, flown, not finished
    detail::EndCounts ends;      // the copies in each end of the tube
};

// walkRotatedCopies with the copies in lanes on the path `isa` (Avx2 or
// Avx512): the molecule `m` split where its flight `prefix` reached the wall
// above the split height (its record `path`); each copy finishes that flight
// in a scalar side path and walks on in a lane, side by side with the other
// copies, to its end. The same counts as walkRotatedCopies: each copy draws
// from its own streams what it draws there, and its exit state keeps its
// place among the copies'.
MoleculeEnd walkCopiesInLanes(Isa isa, MoleculeStreams& streams, const RunConfiguration& c, const RunGeometry& g,
                              WorkerTallies& tallies, CrossingTally& crossings, MoleculePath& path,
                              CopyCarrier& carrier, MoleculeState& m, const detail::Walk& prefix, LaneWalker& w);

// The carry of followMolecule with copies that walk, in lanes.
struct WalkingCopiesInLanes : WalkingCopies<CheaperForms> {
    Isa isa = Isa::Avx2;
    LaneWalker* walker = nullptr;

    MoleculeEnd walkCopies(MoleculeStreams& streams, const RunConfiguration& c, const RunGeometry& g,
                           WorkerTallies& tallies, CrossingTally& crossings, MoleculePath& path, MoleculeState& m,
                           const detail::Walk& prefix) const {
        return walkCopiesInLanes(isa, streams, c, g, tallies, crossings, path, *carrier, m, prefix, *walker);
    }
};

// One block of molecules for the lanes, and where its counts go.
struct LaneBlock {
    const RunConfiguration& configuration;
    const RunGeometry& geometry;
    MoleculeStreams& streams;
    WorkerTallies& tallies;
    CrossingTally& crossings;
    const StopRequest* stop;
    std::uint64_t first;
    std::uint64_t count;
    // The carry of a transmitted molecule: rotated copies of it (K of them,
    // made at a straight exit), or itself when null.
    CopyCarrier* copies;
    CopyLandingPass landing = nullptr;  // of the path, set by walkBlockInLanes
    CopyTrialPass trials = nullptr;     // likewise
};

// True when the lanes walk the molecules of this run: carried as themselves
// or as rotated copies made at the exit (not copies that walk).
bool walksInLanes(const RunConfiguration& configuration, int copies);

// Walks molecules first .. first + count - 1 on the path `isa` (Avx2 or
// Avx512, available on this processor) into the block's tallies and
// crossings and each lane's profile cells; the transmitted ones are listed in
// walker.exits. False when a stop request gave the block up: its counts are
// then to be dropped, the lanes' paths have been emptied, and
// walker.endedPrefix says how many of its first molecules had ended.
bool walkBlockInLanes(Isa isa, const LaneBlock& block, LaneWalker& walker);

namespace lanes {

// The scalar side paths of the lanes (engine/lanes/lane_ends.cpp).

// Puts the next emitted molecule (walker.emitted) into lane `lane`.
void startLane(const LaneBlock& block, LaneWalker& walker, int lane);

// Lane `lane`'s molecule ended: its record counted (a walk whose flights
// are not counted in lanes).
void countRecord(const LaneBlock& block, LaneWalker& walker, int lane);

// Lane `lane`'s molecule ended at `end`: its end counted, its carry made
// (its flights counted before).
void endLane(const LaneBlock& block, LaneWalker& walker, int lane, detail::WalkEnd end);

// Lane `lane`'s record is full: counted into its holdings. False when a stop
// is requested.
bool holdRecord(const LaneBlock& block, LaneWalker& walker, int lane);

// Copy i of the split into lane `lane`: it finishes the split flight in
// the scalar walk; false when that ended it (its end counted), else it goes
// on in the lane from the start of its next flight, its later flights
// counted in lanes (`countInLanes`: the split flight counted now) or
// recorded.
bool startCopyLane(CopyWalk& walk, LaneWalker& walker, int lane, int i, bool countInLanes);

// Lane `lane`'s copy ended at `end`: its record and its end counted.
void endCopyLane(CopyWalk& walk, LaneWalker& walker, int lane, detail::WalkEnd end);

// Lane `lane`'s copy's record is full: counted into its holdings.
void holdCopyRecord(CopyWalk& walk, LaneWalker& walker, int lane);

// A lane that runs no molecule, in a state that computes finite values.
void parkLane(LaneWalker& walker, int lane);

// Gives up the block: the lanes' records, holdings and profile cells emptied.
void dropLanes(LaneWalker& walker);

}  // namespace lanes

}  // namespace tubeflow
