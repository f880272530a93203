/*
 * Follows molecules one at a time, flight by flight, and adds what happens to them to the run's
 * tallies. runMolecules makes the geometry and the crossing tally once, then calls followMolecule
 * with one reused MoleculeState that emitMolecule starts anew. Each flight is laid out to the
 * wall, may be ended by the gas, and is then sorted into inlet, exit, gas collision, hole or wall.
 * Crossings gathered in the CrossingTally reach TRflux and BSflux only when runMolecules adds them
 * after its loop.
 */
#include "engine/simulation.h"

#include <algorithm>
#include <cmath>

#include "physics/count_grid.h"
#include "physics/exit_tests.h"
#include "physics/gas_phase.h"
#include "physics/source.h"
#include "physics/substrate.h"
#include "physics/wall.h"

namespace tubeflow {

namespace {

// Carries a transmitted molecule from its exit point onto the substrate of
// every configuration in turn, each time from the same exit position and
// direction.
void carryToSubstrates(const RunConfiguration& c, const SubstrateGeometries& substrates, RunTallies& tallies,
                       MoleculeState& m) {
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        if (!arriveAtSubstrate(m.position, m.direction, substrates[k], m.substratePosition, m.substrateDirection)) {
            // A miss concerns configuration k alone, so the loop goes on: one molecule can add to
            // LIS[0] and still land on the map of configuration 1.
            tallies.LIS[k] += 1.0;
            continue;
        }
        // Done before the map test, so an arrival that ends up in LOS[k] has gone through the
        // desorption count too.
        countDesorptionBack(m.substratePosition, tallies.DB, substrates[k], k);
        if (!binSubstrateArrival(m.substratePosition, c.MapSize, tallies.Maps, k, c.AngularWindowRow,
                                 c.AngularWindowColumn, c.AngularWindowSize, m.inAngularWindow)) {
            tallies.LOS[k] += 1.0;
            continue;
        }
        if (m.inAngularWindow) {
            binArrivalAngles(m.substrateDirection, tallies.ZenithHistogram, tallies.AzimuthHistogram,
                             c.AngleBinWidth, m.lastEvent);
        }
    }
}

// The counts of a molecule that left through the exit, by its last event.
void countTransmitted(RunTallies& tallies, const MoleculeState& m) {
    tallies.TR += 1.0;
    // followMolecule leaves one of these three events in lastEvent, so the molecules counted here
    // split TR into TR_LMC, TR_LTC and TR_DFT without remainder.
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
bool collidesInGas(const RunConfiguration& c, const RunGeometry& g, MoleculeState& m) {
    if (c.MolecularFlowOnly) return false;
    if (c.PressureGradientEnabled) {
        // Must come before the collision test, which works with the free path adjusted here.
        adjustFreePathForGradient(m.freePath, m.pathSinceCollision, m.position, m.flightStart, m.direction,
                                  g.exitFace, c.PressureDropPercent);
        return collideInGasWithGradient(m.position, m.direction, m.nextDirection, m.pathLength,
                                        m.pathSinceCollision, c.MeanFreePath, m.freePath, c.TubeLength,
                                        c.PressureDropPercent);
    }
    return collideInGas(m.position, m.direction, m.nextDirection, m.pathLength, m.pathSinceCollision,
                        c.MeanFreePath, m.freePath);
}

}  // namespace

RunGeometry makeRunGeometry(const RunConfiguration& c) {
    RunGeometry g;
    g.exitFace = makeExitFace(c.TubeLength, c.ExitAngle);
    g.hole = makeHoleAxis(c.HolePosition, c.HoleAngle, c.HoleRadius, c.HoleTransmissionProbability);
    g.substrates = makeSubstrateGeometries(c.Configurations, c.ConfigurationCount, c.TubeLength, c.ExitAngle);
    // Equal neighbours pass as ascending: 0, 1, 1, 2 with a count of 4 gives true. A count that
    // differs from the list's size gives false, and followMolecule then uses countPlaneCrossings.
    g.planesAscending = static_cast<int>(c.PlanePositions.size()) == c.ProfilePlaneCount &&
                        std::is_sorted(c.PlanePositions.begin(), c.PlanePositions.end());
    return g;
}

bool followMolecule(const RunConfiguration& c, const RunGeometry& g, RunTallies& tallies, CrossingTally& crossings,
                    MoleculeState& m) {
    emitMolecule(m.position, m.direction, m.pathLength, m.pathSinceCollision, c.MeanFreePath, m.freePath);
    // Stands until the first collision, so a molecule that flies straight from inlet to exit is
    // counted in TR_DFT.
    m.lastEvent = DFT;
    bool transmitted = false;
    // Where the current flight starts among the sampling planes: each flight
    // starts where the one before it ended.
    PlaneIndex startPlanes;
    // The order was judged on c.PlanePositions but the search uses tallies.PlanePositions, so both
    // must hold the same planes.
    if (g.planesAscending) startPlanes = locatePlanes(tallies.PlanePositions, crossings.planesPerUnitZ, m.position.z);
    for (bool ended = false; !ended;) {
        m.flightStart = m.position;
        flyToWall(m.position, m.direction, m.nextDirection, m.pathLength, m.pathSinceCollision);
        const bool gasCollision = collidesInGas(c, g, m);
        // Both openings are tested before gasCollision is looked at: a flight that meets their
        // tests counts as leaving even if the gas step returned true.
        if (leavesThroughInlet(m.position, m.direction)) {
            tallies.BS += 1.0;
            ended = true;
        } else if (leavesThroughExit(m.position, m.direction, m.pathLength, g.exitFace)) {
            transmitted = true;
            ended = true;
        } else {
            // Only now may the direction change: the exit tests need the one just flown, and a
            // transmitted molecule keeps it for carryToSubstrates.
            m.direction = m.nextDirection;
            if (gasCollision) {
                tallies.MC += 1.0;
                m.lastEvent = LMC;
            } else if (c.HoleEnabled && passesThroughHole(m.position, g.hole)) {
                tallies.TRH += 1.0;  // no wall collision is counted for the hole
                ended = true;
            } else {
                // Counted before the uptake test, so a molecule taken up at its third wall
                // collision adds 3 to TC and 1 to UT.
                tallies.TC += 1.0;
                m.lastEvent = LTC;
                if (isTakenUp(c.UptakeProbability)) {
                    tallies.UT += 1.0;
                    ended = true;
                }
            }
        }
        // Every flight, the last included, from its start to where it ended
        // (for the inlet and the exit, the crossing point).
        if (!g.planesAscending) {
            countPlaneCrossings(m.position, m.flightStart, tallies.PlanePositions, c.ProfilePlaneCount,
                                tallies.TRflux, tallies.BSflux);
        } else if (!std::isnan(m.position.z) && !std::isnan(m.flightStart.z)) {
            const PlaneIndex endPlanes = locatePlanes(tallies.PlanePositions, crossings.planesPerUnitZ, m.position.z);
            tallyCrossings(crossings, m.flightStart.z, m.position.z, startPlanes, endPlanes);
            startPlanes = endPlanes;
        }
    }
    m.ended = true;
    if (transmitted) {
        countTransmitted(tallies, m);
        carryToSubstrates(c, g.substrates, tallies, m);
    }
    return transmitted;
}

std::int32_t runMolecules(const RunConfiguration& c, RunTallies& tallies, ProgressState& progress,
                          const volatile std::sig_atomic_t* stopRequested) {
    // Kept apart from tallies.TR, which is not reset here: the target applies to this call alone,
    // and a target of 0 runs no molecule.
    std::int32_t transmittedThisRun = 0;
    MoleculeState molecule;
    const RunGeometry geometry = makeRunGeometry(c);
    CrossingTally crossings = makeCrossingTally(tallies.PlanePositions);
    while (transmittedThisRun < c.TargetTransmitted) {
        if (stopRequested != nullptr && *stopRequested != 0) break;
        if (followMolecule(c, geometry, tallies, crossings, molecule)) {
            ++transmittedThisRun;
            checkProgress(transmittedThisRun, c.TargetTransmitted, progress);
        }
    }
    // Reached after a stop request as well; without it the crossings of the molecules already
    // followed would be missing from both fluxes.
    addCrossings(crossings, tallies.TRflux, tallies.BSflux);
    return transmittedThisRun;
}

}  // namespace tubeflow
