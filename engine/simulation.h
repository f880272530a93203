#pragma once
// The molecule loop: one molecule after another from the inlet until it ends
// at the exit, the inlet, the hole or in uptake, until TargetTransmitted
// molecules have left through the exit in this run.

#include <csignal>
#include <cstdint>

#include "engine/parameters.h"
#include "engine/progress.h"
#include "engine/run_tallies.h"
#include "physics/exit_tests.h"
#include "physics/molecule.h"
#include "physics/substrate.h"

namespace tubeflow {

// The geometry of a run in the form the molecule loop uses it, made once:
// the sines, cosines and tangents of the exit face, the hole and the
// substrate frames, and whether the sampling planes ascend.
struct RunGeometry {
    ExitFace exitFace;
    HoleAxis hole;
    SubstrateGeometries substrates;
    bool planesAscending = false;
};

RunGeometry makeRunGeometry(const RunConfiguration& configuration);

// Follows one molecule from the source to its end, adding to the tallies.
// Returns true when it left through the exit. With ascending planes its plane
// crossings go to `crossings`, which addCrossings adds to TRflux and BSflux;
// otherwise straight to the tallies.
bool followMolecule(const RunConfiguration& configuration, const RunGeometry& geometry, RunTallies& tallies,
                    CrossingTally& crossings, MoleculeState& molecule);

// Runs molecules until TargetTransmitted have been transmitted, or until
// *stopRequested becomes non-zero (checked between molecules). Returns the
// number transmitted in this run.
std::int32_t runMolecules(const RunConfiguration& configuration, RunTallies& tallies, ProgressState& progress,
                          const volatile std::sig_atomic_t* stopRequested = nullptr);

}  // namespace tubeflow
