/*
 * Builds the fixed geometry of a run and the scratch record of its molecules, then follows
 * molecules one at a time until enough have left through the exit. Each molecule adds its counts
 * straight to the tallies, while its plane crossings gather in a tally local to the loop. The loop
 * can end early at a stop request or once the error target is met.
 */
#include "engine/loop/simulation.h"

#include <algorithm>

namespace tubeflow {

RunGeometry makeRunGeometry(const RunConfiguration& c) {
    RunGeometry g;
    g.exitFace = makeExitFace(c.TubeLength, c.ExitAngle);
    if (c.PressureGradientEnabled) g.linearGas = makeLinearGas(c.TubeLength, c.PressureDropPercent);
    g.hole = makeHoleAxis(c.HolePosition, c.HoleAngle, c.HoleRadius, c.HoleTransmissionProbability);
    g.substrates = makeSubstrateGeometries(c.Configurations, c.ConfigurationCount, c.TubeLength, c.ExitAngle);
    g.planes = c.PlanePositions;
    // With 5 positions and a count of 3, the first 3 planes stay; a negative count leaves the list
    // whole.
    if (c.ProfilePlaneCount >= 0 && static_cast<std::size_t>(c.ProfilePlaneCount) < g.planes.size()) {
        g.planes.resize(static_cast<std::size_t>(c.ProfilePlaneCount));
    }
    // Tested after the cut, since the answer must hold for the planes that remain.
    g.planesAscending = evenlyAscending(g.planes);
    g.criterion = angularWindowRegion(c);
    return g;
}

MoleculePath makeMoleculePath(const RunGeometry& g) {
    MoleculePath path;
    // Full size from the start: recordFlight writes by index and never grows the vector.
    path.flights.assign(FlightsPerCheck, RecordedFlight{0.0, 0.0, FlightEnd::Other});
    path.later = makeCrossingTally(g.planes);
    path.profile = makeSectionProfile(g.planes, g.planesAscending);
    path.laterProfile = path.profile;
    return path;
}

std::int32_t runMolecules(SequentialStreams& streams, const RunConfiguration& c, RunTallies& tallies,
                          ProgressState& progress, const StopRequest* stop, const ErrorTarget* errorTarget) {
    std::int32_t transmittedThisRun = 0;
    // Without an error target the only check point is the end of the run.
    ErrorCounts counts;
    std::int64_t nextCheck = c.TargetTransmitted;
    RunGeometry geometry = makeRunGeometry(c);
    if (errorTarget != nullptr) {
        // Set before the loop, because carryToSubstrates marks placements by this region and the
        // checks below must count the same one.
        geometry.criterion = errorTarget->region;
        counts = errorCountsOf(c, tallies, errorTarget->region);
        if (meetsErrorTarget(counts, errorTarget->relativeError)) return 0;  // the earlier run already does
        nextCheck = nextCheckPoint(*errorTarget, 0);
    }
    MoleculeState molecule;
    CrossingTally crossings = makeCrossingTally(geometry.planes);
    MoleculePath path = makeMoleculePath(geometry);
    while (transmittedThisRun < c.TargetTransmitted) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
        const MoleculeEnd end =
            followMolecule<ReferenceForms>(streams, c, geometry, tallies, crossings, path, molecule, stop);
        if (end == MoleculeEnd::Abandoned) break;
        if (end == MoleculeEnd::Transmitted) {
            ++transmittedThisRun;
            checkProgress(transmittedThisRun, c.TargetTransmitted, progress);
            // Bit k of regionPlacements stands for configuration k: a value of 5 means the
            // molecule landed in the region of configurations 0 and 2.
            addRegionArrivals(counts, molecule.regionPlacements);
            if (transmittedThisRun == nextCheck && errorTarget != nullptr) {
                counts.TR = tallies.TR;
                // Every molecule ends in exactly one of these four counts, so their sum is the
                // number of molecules run.
                counts.MolNum = tallies.UT + tallies.BS + tallies.TR + tallies.TRH;
                regionCellsOf(counts, tallies, errorTarget->region);
                if (meetsErrorTarget(counts, errorTarget->relativeError)) break;
                nextCheck = nextCheckPoint(*errorTarget, transmittedThisRun);
            }
        }
    }
    // Reached from every way out of the loop, so a stopped run keeps the crossings of its finished
    // molecules.
    addCrossings(crossings, tallies.TRflux, tallies.BSflux);
    return transmittedThisRun;
}

}  // namespace tubeflow
