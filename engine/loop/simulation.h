#pragma once
// The molecule loop: one molecule after another from the inlet until it ends
// at the exit, the inlet, the hole or in uptake, until TargetTransmitted
// molecules have left through the exit in this run.
//
// One physics code for both modes: followMolecule is a template on the forms
// of the formulas (ReferenceForms in the reference mode, CheaperForms in the
// parallel mode), on the stream source (SequentialStreams, MoleculeStreams)
// and on the tallies it adds to (the run's RunTallies, or a worker's
// WorkerTallies), chosen at compile time.

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/loop/error_target.h"
#include "engine/input/parameters.h"
#include "engine/loop/progress.h"
#include "results/tallies.h"
#include "physics/count_grid.h"
#include "physics/exit_tests.h"
#include "physics/gas_phase.h"
#include "physics/molecule.h"
#include "physics/source.h"
#include "physics/substrate.h"
#include "physics/wall.h"

namespace tubeflow {

// The stop request of a run: the number of the signal that asked the run to
// stop, 0 while none has. Written by the signal handler, read by the loop.
using StopRequest = std::atomic<int>;
static_assert(StopRequest::is_always_lock_free, "the signal handler writes the stop request");

// The geometry of a run in the form the molecule loop uses it, made once:
// the sines, cosines and tangents of the exit face, the hole and the
// substrate frames, and whether the sampling planes ascend.
struct RunGeometry {
    ExitFace exitFace;
    LinearGas linearGas;  // the pressure drop, parallel mode
    HoleAxis hole;
    SubstrateGeometries substrates;
    bool planesAscending = false;
    std::vector<double> planes;  // PlanePositions
    // The cells of each map over which a target error is taken: by default
    // the angular window.
    CriterionRegion criterion;
};

RunGeometry makeRunGeometry(const RunConfiguration& configuration);

// The stop request is looked at between molecules and, inside a molecule,
// every FlightsPerCheck flights: a molecule stuck in a very long flight chain
// still lets the run stop at once.
constexpr std::size_t FlightsPerCheck = 4096;

// The flights of the molecule in flight, recorded as it flies and counted
// (plane crossings and the profile along the tube) when it ends, in a loop
// of their own that the walk does not wait for: a molecule given up at a
// stop request is dropped with nothing of it counted. A molecule of more
// than FlightsPerCheck flights has each full record counted into holdings
// (`later`, `laterProfile`), added to the tallies when it ends. The profile
// (parallel mode) is counted into `profile`, the loop's own cells, which
// addSectionProfile adds to the tallies. Made once per loop; no allocation
// per molecule.
struct MoleculePath {
    std::vector<double> heights;    // heights[0]: where the record starts; heights[i]: where flight i ends
    std::vector<double> lengths;    // lengths[i - 1]: the length of flight i (the profile's path)
    std::vector<FlightEnd> ends;    // ends[i - 1]: what ended flight i
    std::size_t recorded = 0;       // flights in the record
    bool held = false;              // earlier flights of the molecule lie in the holdings
    PlaneIndex startPlanes;         // where the record starts among evenly ascending planes
    int section = 0;                // the profile's section of the start of the record
    CrossingTally later;
    SectionProfile laterProfile;
    SectionProfile profile;
};

MoleculePath makeMoleculePath(const RunGeometry& geometry);

enum class MoleculeEnd {
    Transmitted,  // left through the exit
    Ended,        // left through the inlet or the hole, or taken up
    Abandoned,    // given up at a stop request: nothing of it was counted
};

namespace detail {

inline void startPath(MoleculePath& path, const RunGeometry& g, double z) {
    path.heights[0] = z;
    path.recorded = 0;
    path.held = false;
    path.section = 0;
    if (g.planesAscending) path.startPlanes = locatePlanes(path.later, z);
}

// Records the flight that ended at height e; true when the record is full.
[[gnu::always_inline]] inline bool recordFlight(MoleculePath& path, double e, double length, FlightEnd ended) {
    path.lengths[path.recorded] = length;
    path.ends[path.recorded] = ended;
    path.heights[++path.recorded] = e;
    return path.recorded == FlightsPerCheck;
}

// Counts the recorded flights into `crossings` and, with the profile
// (Profile, when it is on), into `profile`, and empties the record.
template <bool Profile>
inline void countRecord(MoleculePath& path, const RunGeometry& g, CrossingTally& crossings, SectionProfile& profile) {
    PlaneIndex start = path.startPlanes;
    int section = path.section;
    const bool profileOn = Profile && profile.on;
    for (std::size_t i = 1; i <= path.recorded; ++i) {
        const double s = path.heights[i - 1];
        const double e = path.heights[i];
        tallyFlight(crossings, g.planes, s, e, start);
        if (profileOn) profileFlight(profile, section, g.planes, s, e, start, path.lengths[i - 1], path.ends[i - 1]);
    }
    path.startPlanes = start;
    path.section = section;
    path.heights[0] = path.heights[path.recorded];
    path.recorded = 0;
}

// The molecule has ended: its record and holdings are counted.
template <bool Profile>
inline void endPath(MoleculePath& path, const RunGeometry& g, CrossingTally& crossings) {
    if (!path.held) {
        countRecord<Profile>(path, g, crossings, path.profile);
        return;
    }
    countRecord<Profile>(path, g, path.later, path.laterProfile);
    mergeCrossings(crossings, path.later);
    mergeSectionProfile(path.profile, path.laterProfile);
}

// The molecule is given up: its record and holdings are emptied.
inline void dropPath(MoleculePath& path) {
    path.recorded = 0;
    if (!path.held) return;
    clearCrossings(path.later);
    clearSectionProfile(path.laterProfile);
}

// Carries a transmitted molecule from its exit point onto the substrate of
// every configuration in turn, each time from the same exit position and
// direction.
template <class Forms, class Streams, class Tallies>
inline void carryToSubstrates(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                              const CriterionRegion& criterion, Tallies& tallies, MoleculeState& m) {
    m.regionPlacements = 0;
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        if (!arriveAtSubstrate(m.position, m.direction, substrates[k], m.substratePosition, m.substrateDirection)) {
            tallies.LIS[k] += 1.0;
            continue;
        }
        countDesorptionBack<Forms>(streams, m.substratePosition, tallies.DB, substrates[k], k);
        MapCell cell;
        if (!binSubstrateArrival(m.substratePosition, c.MapSize, tallies.Maps, k, c.AngularWindowRow,
                                 c.AngularWindowColumn, c.AngularWindowSize, m.inAngularWindow, cell)) {
            tallies.LOS[k] += 1.0;
            continue;
        }
        if (criterion.contains(cell.row, cell.column)) {
            m.regionPlacements |= std::uint32_t{1} << k;
            m.regionCells[k] = criterion.offset(cell.row, cell.column);
        }
        if (m.inAngularWindow) {
            binArrivalAngles(m.substrateDirection, tallies.ZenithHistogram, tallies.AzimuthHistogram,
                             c.AngleBinWidth, m.lastEvent);
        }
    }
}

// The counts of a molecule that left through the exit, by its last event.
template <class Tallies>
inline void countTransmitted(Tallies& tallies, const MoleculeState& m) {
    tallies.TR += 1.0;
    switch (m.lastEvent) {
        case LMC:
            tallies.TR_LMC += 1.0;
            tallies.MC += 1.0;
            break;
        case LTC:
            tallies.TR_LTC += 1.0;
            tallies.TC += 1.0;
            break;
        case DFT:
            tallies.TR_DFT += 1.0;
            break;
    }
}

// The gas-phase step of one flight; true when it ended at a gas collision.
template <class Forms, class Streams>
inline bool collidesInGas(Streams& streams, const RunConfiguration& c, const RunGeometry& g, MoleculeState& m) {
    if (c.MolecularFlowOnly) return false;
    if (c.PressureGradientEnabled) {
        if constexpr (Forms::ExactPressureDrop) {
            return collideInLinearGas<Forms>(streams, m.position, m.flightStart, m.direction, m.nextDirection,
                                             m.pathLength, m.pathSinceCollision, c.MeanFreePath, m.freePath,
                                             g.linearGas, g.exitFace);
        } else {
            adjustFreePathForGradient(m.freePath, m.pathSinceCollision, m.position, m.flightStart, m.direction,
                                      g.exitFace, c.PressureDropPercent);
            return collideInGasWithGradient<Forms>(streams, m.position, m.direction, m.nextDirection,
                                                   m.pathLength, m.pathSinceCollision, c.MeanFreePath, m.freePath,
                                                   c.TubeLength, c.PressureDropPercent);
        }
    }
    return collideInGas<Forms>(streams, m.position, m.direction, m.nextDirection, m.pathLength,
                               m.pathSinceCollision, c.MeanFreePath, m.freePath);
}

}  // namespace detail

// Follows one molecule from the source to its end and adds its counts to the
// tallies and its plane crossings to `crossings`. When a stop
// is requested while it is in flight it is given up, and nothing of it is
// counted.
// How a molecule that left through the exit is carried onto the substrates:
// as itself, or as rotated copies of itself (RotatedCopies,
// engine/loop/copies.h), chosen at compile time.
template <class Forms>
struct PlainCarry {
    template <class Streams, class Tallies>
    void operator()(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                    const CriterionRegion& criterion, Tallies& tallies, MoleculeState& m) const {
        detail::carryToSubstrates<Forms>(streams, c, substrates, criterion, tallies, m);
    }
};

template <class Forms, class Streams, class Tallies, class Carry = PlainCarry<Forms>>
MoleculeEnd followMolecule(Streams& streams, const RunConfiguration& c, const RunGeometry& g, Tallies& tallies,
                           CrossingTally& crossings, MoleculePath& path, MoleculeState& m,
                           const StopRequest* stop, Carry&& carry = Carry{}) {
    enum class Exit { Inlet, Exit, Hole, Uptake };
    constexpr bool Profile = Forms::TalliesSectionProfile;
    emitMolecule<Forms>(streams, m.position, m.direction, m.pathLength, m.pathSinceCollision, c.MeanFreePath,
                        m.freePath, !c.MolecularFlowOnly);
    m.lastEvent = DFT;
    detail::startPath(path, g, m.position.z);
    // Counted once the molecule has ended.
    std::uint64_t wallCollisions = 0;
    std::uint64_t gasCollisions = 0;
    Exit exit = Exit::Inlet;
    bool startsOnWall = false;  // the flight starts where the wall re-emitted the molecule
    double chord = 0.0;         // then its length, drawn with its direction (Forms::ChordFromAngles)
    for (bool ended = false; !ended;) {
        m.flightStart = m.position;
        [[maybe_unused]] const double pathBefore = m.pathLength;
        FlightEnd flightEnd = FlightEnd::Other;  // the profile's count of the collision that ends the flight
        flyToWall<Forms>(streams, m.position, m.direction, m.nextDirection, m.pathLength, m.pathSinceCollision,
                         startsOnWall, chord);
        const bool gasCollision = detail::collidesInGas<Forms>(streams, c, g, m);
        if (leavesThroughInlet(m.position, m.direction)) {
            exit = Exit::Inlet;
            ended = true;
        } else if (leavesThroughExit(m.position, m.direction, m.pathLength, g.exitFace)) {
            exit = Exit::Exit;
            ended = true;
        } else {
            m.direction = m.nextDirection;
            if (gasCollision) {
                ++gasCollisions;
                flightEnd = FlightEnd::GasCollision;
                m.lastEvent = LMC;
                startsOnWall = false;
            } else if (c.HoleEnabled && passesThroughHole(streams, m.position, g.hole)) {
                exit = Exit::Hole;  // no wall collision is counted for the hole
                ended = true;
            } else {
                ++wallCollisions;
                flightEnd = FlightEnd::WallCollision;
                m.lastEvent = LTC;
                startsOnWall = true;
                if (isTakenUp<Forms>(streams, c.UptakeProbability)) {
                    exit = Exit::Uptake;
                    ended = true;
                }
            }
        }
        // Every flight, the last included, from its start to where it ended
        // (for the inlet and the exit, the crossing point). A flight through
        // a straight face ends at z = TubeLength exactly: old - tau D may
        // round to just below it and miss the sampling plane there.
        const double end = exit == Exit::Exit && g.exitFace.s == 0.0 ? g.exitFace.TubeLength : m.position.z;
        // The parallel mode's profile along the tube takes the flight's
        // length: pathLength follows it to a gas collision and to the exit
        // face, not back to the inlet. The reference mode keeps the profile
        // at zero.
        double flight = 0.0;
        if constexpr (Forms::TalliesSectionProfile) {
            flight = exit == Exit::Inlet && ended ? length(m.position - m.flightStart) : m.pathLength - pathBefore;
        }
        if (detail::recordFlight(path, end, flight, flightEnd) && !ended) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) {
                detail::dropPath(path);
                return MoleculeEnd::Abandoned;
            }
            detail::countRecord<Profile>(path, g, path.later, path.laterProfile);
            path.held = true;
        }
    }
    m.ended = true;
    detail::endPath<Profile>(path, g, crossings);
    // Whole counts below 2^53: the sums are those of adding 1.0 per event.
    tallies.TC += static_cast<double>(wallCollisions);
    tallies.MC += static_cast<double>(gasCollisions);
    switch (exit) {
        case Exit::Inlet: tallies.BS += 1.0; break;
        case Exit::Hole: tallies.TRH += 1.0; break;
        case Exit::Uptake: tallies.UT += 1.0; break;
        case Exit::Exit:
            detail::countTransmitted(tallies, m);
            carry(streams, c, g.substrates, g.criterion, tallies, m);
            return MoleculeEnd::Transmitted;
    }
    return MoleculeEnd::Ended;
}

// The reference mode: runs molecules with the reference forms on the
// sequential streams `streams` (seeded by the caller, which reads their draw
// counts afterwards) until TargetTransmitted have been transmitted, or until
// a stop is requested (between molecules, and every FlightsPerCheck flights
// inside one; the molecule then in flight is not counted). Returns the number
// transmitted in this run.
//
// With an error target, the run also ends at the first check point where the
// errors meet it (engine/loop/error_target.h).
std::int32_t runMolecules(SequentialStreams& streams, const RunConfiguration& configuration, RunTallies& tallies,
                          ProgressState& progress, const StopRequest* stop = nullptr,
                          const ErrorTarget* errorTarget = nullptr);

}  // namespace tubeflow
