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
#include <type_traits>
#include <vector>

#include "engine/loop/error_target.h"
#include "engine/input/parameters.h"
#include "engine/loop/progress.h"
#include "results/tallies.h"
#include "physics/angle_histograms.h"
#include "physics/section_profile.h"
#include "physics/substrate_maps.h"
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
    double recordStart = 0.0;             // the height where the first recorded flight starts
    std::vector<RecordedFlight> flights;  // FlightsPerCheck of them
    std::size_t recorded = 0;             // flights in the record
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
    path.recordStart = z;
    path.recorded = 0;
    path.held = false;
    path.section = 0;
    if (g.planesAscending) path.startPlanes = locatePlanes(path.later, z);
}

// Where the walk writes the next flight of the record: the record's first
// flight and the count so far, held by the walk in values of its own (in
// registers) and handed back to the path (keepRecord) before the record is
// counted or dropped. Held in the path itself, the count would be loaded and
// stored on every flight, since the streams' 64-bit counters written between
// two flights could, to the compiler, be the same memory.
struct RecordCursor {
    RecordedFlight* flights;
    std::size_t recorded;
};

inline RecordCursor recordCursor(MoleculePath& path) { return {path.flights.data(), path.recorded}; }

inline void keepRecord(MoleculePath& path, const RecordCursor& cursor) { path.recorded = cursor.recorded; }

// Records the flight that ended at height e; true when the record is full.
[[gnu::always_inline]] inline bool recordFlight(RecordCursor& cursor, double e, double length, FlightEnd ended) {
    cursor.flights[cursor.recorded] = RecordedFlight{e, length, ended};
    return ++cursor.recorded == FlightsPerCheck;
}

// The recorded flights among evenly ascending planes, counted from the
// tally's and the profile's plain values read once (PlaneLocator,
// ProfileCells): the loop keeps them in registers, where the cells it writes
// on every flight could otherwise be taken to change them. ProfileOn and
// EqualSections are those of the profile, chosen once per record.
template <bool ProfileOn, bool EqualSections, bool Weighted>
inline void countLocatedFlights(MoleculePath& path, const RunGeometry& g, CrossingTally& crossings,
                                SectionProfile& profile, FlightWeight w) {
    const PlaneLocator locator = planeLocator(crossings);
    std::int64_t* const cells = crossings.cells.data();
    const ProfileCells profileAt = profileCells(profile, g.planes);
    const RecordedFlight* const flights = path.flights.data();
    const std::size_t recorded = path.recorded;
    PlaneIndex start = path.startPlanes;
    int section = path.section;
    double s = path.recordStart;
    const std::int64_t weight = Weighted ? w.weight : 1;
    if constexpr (ProfileOn) startChain(profileAt, section, weight);
    for (std::size_t i = 0; i < recorded; ++i) {
        const RecordedFlight flight = flights[i];
        // A flight with an end that is not a number crosses nothing and
        // leaves the located start as it was.
        if (!std::isnan(s) && !std::isnan(flight.end)) {
            const PlaneIndex end = locatePlanes(locator, flight.end);
            if constexpr (Weighted) {
                tallyCrossings(cells, s, flight.end, start, end, w.weight);
            } else {
                tallyCrossings(cells, s, flight.end, start, end);
            }
            start = end;
        }
        if constexpr (ProfileOn) {
            if constexpr (Weighted) {
                profileFlight<EqualSections>(profileAt, section, s, flight, start, w);
            } else {
                profileFlight<EqualSections>(profileAt, section, s, flight, start);
            }
        }
        s = flight.end;
    }
    if constexpr (ProfileOn) endChain(profileAt, section, weight);
    path.startPlanes = start;
    path.section = section;
    path.recordStart = s;
    path.recorded = 0;
}

// Counts the recorded flights into `crossings` and, with the profile
// (Profile, when it is on), into `profile`, and empties the record; with
// Weighted, each `w` times.
template <bool Profile, bool Weighted = false>
inline void countRecord(MoleculePath& path, const RunGeometry& g, CrossingTally& crossings, SectionProfile& profile,
                        FlightWeight w = {}) {
    const bool profileOn = Profile && profile.on;
    if (crossings.ascending) {
        if (!profileOn) return countLocatedFlights<false, false, Weighted>(path, g, crossings, profile, w);
        if (profile.equalSections) return countLocatedFlights<Profile, true, Weighted>(path, g, crossings, profile, w);
        return countLocatedFlights<Profile, false, Weighted>(path, g, crossings, profile, w);
    }
    // Other planes are counted plane by plane.
    PlaneIndex start = path.startPlanes;
    int section = path.section;
    double s = path.recordStart;
    for (std::size_t i = 0; i < path.recorded; ++i) {
        const RecordedFlight& flight = path.flights[i];
        if constexpr (Weighted) {
            tallyFlight(crossings, g.planes, s, flight.end, start, w.weight);
            if (profileOn) profileFlight(profile, section, g.planes, s, flight, start, w);
        } else {
            tallyFlight(crossings, g.planes, s, flight.end, start);
            if (profileOn) profileFlight(profile, section, g.planes, s, flight, start);
        }
        s = flight.end;
    }
    path.startPlanes = start;
    path.section = section;
    path.recordStart = s;
    path.recorded = 0;
}

// The molecule has ended: its record and holdings are counted.
template <bool Profile, bool Weighted = false>
inline void endPath(MoleculePath& path, const RunGeometry& g, CrossingTally& crossings, FlightWeight w = {}) {
    if (!path.held) {
        countRecord<Profile, Weighted>(path, g, crossings, path.profile, w);
        return;
    }
    countRecord<Profile, Weighted>(path, g, path.later, path.laterProfile, w);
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

// The counts of a molecule (or of `weight` copies) that left through the
// exit, by its last event.
template <class Tallies>
inline void countTransmitted(Tallies& tallies, const MoleculeState& m, double weight = 1.0) {
    tallies.TR += weight;
    switch (m.lastEvent) {
        case LMC:
            tallies.TR_LMC += weight;
            tallies.MC += weight;
            break;
        case LTC:
            tallies.TR_LTC += weight;
            tallies.TC += weight;
            break;
        case DFT:
            tallies.TR_DFT += weight;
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

// How a walk through the tube ended.
enum class WalkEnd { Inlet, Exit, Hole, Uptake };

// What a walk (a molecule, or a copy of it) carries from one flight to the
// next besides the molecule state, and what it counts until it ends.
struct Walk {
    std::uint64_t wallCollisions = 0;
    std::uint64_t gasCollisions = 0;
    WalkEnd end = WalkEnd::Inlet;
    bool startsOnWall = false;  // the flight starts where the wall re-emitted the molecule
    double chord = 0.0;         // then its length, drawn with its direction (Forms::ChordFromAngles)
    double pathBefore = 0.0;    // pathLength at the start of the flight
};

// Starts a flight: flies the molecule to the wall.
template <class Forms, class Streams>
[[gnu::always_inline]] inline void startFlight(Streams& streams, MoleculeState& m, Walk& walk) {
    m.flightStart = m.position;
    walk.pathBefore = m.pathLength;
    flyToWall<Forms>(streams, m.position, m.direction, m.nextDirection, m.pathLength, m.pathSinceCollision,
                     walk.startsOnWall, walk.chord);
}

// True for a run whose molecules meet nothing but the wall, the inlet and
// the exit: molecular flow, no hole, no uptake. With the forms that draw only
// what can matter, such a walk makes no draw and no test for the gas, the
// hole or uptake, so the molecule loop may leave those steps out
// (WallsOnly) and keep the same draws and results.
inline bool meetsOnlyWalls(const RunConfiguration& c) {
    return c.MolecularFlowOnly && !c.HoleEnabled && !(c.UptakeProbability > 0.0);
}

// The rest of a flight after flyToWall: the gas phase, the tests of the
// inlet, the exit, the hole and uptake, and the flight recorded at `cursor`.
// True when the walk ended; `full` when the record is full. WallsOnly: the
// run meets only walls (meetsOnlyWalls), chosen once for a loop of molecules,
// and the steps of the gas, the hole and uptake are left out.
template <class Forms, bool WallsOnly = false, class Streams>
[[gnu::always_inline]] inline bool finishFlight(Streams& streams, const RunConfiguration& c, const RunGeometry& g,
                                                RecordCursor& cursor, MoleculeState& m, Walk& walk, bool& full) {
    static_assert(!WallsOnly || Forms::DrawsOnlyWhatCanMatter, "forms that draw at every step must make each test");
    bool ended = false;
    FlightEnd flightEnd = FlightEnd::Other;  // the profile's count of the collision that ends the flight
    bool gasCollision = false;
    if constexpr (!WallsOnly) gasCollision = collidesInGas<Forms>(streams, c, g, m);
    if (leavesThroughInlet(m.position, m.direction)) {
        walk.end = WalkEnd::Inlet;
        ended = true;
    } else if (leavesThroughExit(m.position, m.direction, m.pathLength, g.exitFace)) {
        walk.end = WalkEnd::Exit;
        ended = true;
    } else {
        m.direction = m.nextDirection;
        if (gasCollision) {
            ++walk.gasCollisions;
            flightEnd = FlightEnd::GasCollision;
            m.lastEvent = LMC;
            walk.startsOnWall = false;
        } else if (!WallsOnly && c.HoleEnabled && passesThroughHole(streams, m.position, g.hole)) {
            walk.end = WalkEnd::Hole;  // no wall collision is counted for the hole
            ended = true;
        } else {
            ++walk.wallCollisions;
            flightEnd = FlightEnd::WallCollision;
            m.lastEvent = LTC;
            walk.startsOnWall = true;
            if (!WallsOnly && isTakenUp<Forms>(streams, c.UptakeProbability)) {
                walk.end = WalkEnd::Uptake;
                ended = true;
            }
        }
    }
    const bool leftThroughExit = ended && walk.end == WalkEnd::Exit;
    // Every flight, the last included, from its start to where it ended
    // (for the inlet and the exit, the crossing point). A flight through
    // a straight face ends at z = TubeLength exactly: old - tau D may
    // round to just below it and miss the sampling plane there.
    const double end = leftThroughExit && g.exitFace.straight() ? g.exitFace.TubeLength : m.position.z;
    // The parallel mode's profile along the tube takes the flight's
    // length: pathLength follows it to a gas collision and to the exit
    // face, not back to the inlet. The reference mode keeps the profile
    // at zero.
    double flight = 0.0;
    if constexpr (Forms::TalliesSectionProfile) {
        flight = ended && walk.end == WalkEnd::Inlet ? length(m.position - m.flightStart) : m.pathLength - walk.pathBefore;
    }
    full = recordFlight(cursor, end, flight, flightEnd);
    return ended;
}

// The counts of a walk that ended, each `weight` times, but for the
// substrate step of a transmitted one.
template <class Tallies>
inline void countWalkEnd(Tallies& tallies, const MoleculeState& m, const Walk& walk, std::int64_t weight) {
    const double w = static_cast<double>(weight);
    // Whole counts below 2^53: the sums are those of adding w per event.
    tallies.TC += static_cast<double>(walk.wallCollisions * static_cast<std::uint64_t>(weight));
    tallies.MC += static_cast<double>(walk.gasCollisions * static_cast<std::uint64_t>(weight));
    switch (walk.end) {
        case WalkEnd::Inlet: tallies.BS += w; break;
        case WalkEnd::Hole: tallies.TRH += w; break;
        case WalkEnd::Uptake: tallies.UT += w; break;
        case WalkEnd::Exit: countTransmitted(tallies, m, w); break;
    }
}

}  // namespace detail

// How a molecule that left through the exit is carried onto the substrates:
// as itself, or as rotated copies of itself (RotatedCopies,
// engine/loop/copies.h), chosen at compile time. A carry whose copies walk
// (WalkingCopies, engine/loop/copies.h) splits the molecule inside the tube
// instead, at the first flight that reaches the wall above its split height.
template <class Forms>
struct PlainCarry {
    static constexpr bool Walks = false;
    static constexpr std::int64_t weight() { return 1; }
    template <class Streams, class Tallies>
    void operator()(Streams& streams, const RunConfiguration& c, const SubstrateGeometries& substrates,
                    const CriterionRegion& criterion, Tallies& tallies, MoleculeState& m) const {
        detail::carryToSubstrates<Forms>(streams, c, substrates, criterion, tallies, m);
    }
};

// Follows one molecule from the source to its end and adds its counts to the
// tallies and its plane crossings to `crossings`. When a stop is requested
// while it is in flight it is given up, and nothing of it is counted. With a
// carry whose copies walk, every count is in copies: the molecule counts
// carry.weight() (K) until it splits, each copy 1. WallsOnly: as for
// finishFlight, for a run that meets only walls.
template <class Forms, bool WallsOnly = false, class Streams, class Tallies, class Carry = PlainCarry<Forms>>
MoleculeEnd followMolecule(Streams& streams, const RunConfiguration& c, const RunGeometry& g, Tallies& tallies,
                           CrossingTally& crossings, MoleculePath& path, MoleculeState& m,
                           const StopRequest* stop, Carry&& carry = Carry{}) {
    constexpr bool Profile = Forms::TalliesSectionProfile;
    constexpr bool Walks = std::remove_reference_t<Carry>::Walks;
    emitMolecule<Forms>(streams, m.position, m.direction, m.pathLength, m.pathSinceCollision, c.MeanFreePath,
                        m.freePath, !c.MolecularFlowOnly);
    m.lastEvent = DFT;
    detail::startPath(path, g, m.position.z);
    const std::int64_t weight = carry.weight();
    const FlightWeight whole{weight, static_cast<double>(weight)};
    detail::Walk walk;  // counted once the molecule has ended
    detail::RecordCursor cursor = detail::recordCursor(path);
    bool split = false;
    for (bool ended = false; !ended;) {
        detail::startFlight<Forms>(streams, m, walk);
        if constexpr (Walks) {
            if (m.position.z > carry.splitHeight()) {
                split = true;
                break;
            }
        }
        bool full = false;
        ended = detail::finishFlight<Forms, WallsOnly>(streams, c, g, cursor, m, walk, full);
        if (full && !ended) {
            detail::keepRecord(path, cursor);
            if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) {
                detail::dropPath(path);
                return MoleculeEnd::Abandoned;
            }
            detail::countRecord<Profile, Walks>(path, g, path.later, path.laterProfile, whole);
            path.held = true;
            cursor = detail::recordCursor(path);
        }
    }
    detail::keepRecord(path, cursor);
    m.ended = true;
    detail::endPath<Profile, Walks>(path, g, crossings, whole);
    if constexpr (Walks) {
        if (split) return carry.walkCopies(streams, c, g, tallies, crossings, path, m, walk);
    }
    detail::countWalkEnd(tallies, m, walk, weight);
    if constexpr (Walks) carry.countWhole(tallies, walk.end);
    if (walk.end != detail::WalkEnd::Exit) return MoleculeEnd::Ended;
    carry(streams, c, g.substrates, g.criterion, tallies, m);
    return MoleculeEnd::Transmitted;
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
