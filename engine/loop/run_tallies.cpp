#include "engine/loop/run_tallies.h"

namespace tubeflow {

RunTallies makeRunTallies(const RunConfiguration& configuration) {
    RunTallies tallies;
    // LIS, LOS and DB hold all 30 slots whatever ConfigurationCount is; they
    // start at zero with the record. Maps get storage for the slots in use only.
    makeSubstrateMaps(tallies.Maps, configuration.MapCells, configuration.MapCells, configuration.ConfigurationCount);
    // One histogram row per LastEvent: LMC, LTC, DFT.
    tallies.ZenithHistogram = CountGrid(3, configuration.AngleBinCount);
    tallies.AzimuthHistogram = CountGrid(3, configuration.AngleBinCount);

    tallies.PlanePositions = configuration.PlanePositions;
    const std::size_t planes =
        configuration.ProfilePlaneCount > 0 ? static_cast<std::size_t>(configuration.ProfilePlaneCount) : 0;
    for (std::vector<double>* perPlane : {&tallies.TRflux, &tallies.BSflux, &tallies.MFPsampling,
                                          &tallies.MFPsectionCount, &tallies.TubeCollCounter,
                                          &tallies.CollisionCounter}) {
        perPlane->assign(planes, 0.0);
    }
    return tallies;
}

}  // namespace tubeflow
