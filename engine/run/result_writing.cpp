#include "engine/run/result_writing.h"

#include "engine/input/parameter_table.h"
#include "results/configuration_file.h"
#include "results/distributions.h"
#include "results/image_profiles.h"
#include "results/statistics_export.h"
#include "results/substrate_statistics.h"
#include "results/tube_statistics.h"

namespace tubeflow {

namespace {

// One value of every configuration of the run, in configuration order, as
// the geometry writer takes them.
std::vector<double> configurationValues(const RunConfiguration& c, double SubstrateConfiguration::*value) {
    std::vector<double> values;
    for (int k = 0; k < c.ConfigurationCount; ++k) values.push_back(c.Configurations[k].*value);
    return values;
}

}  // namespace

bool writeResults(const ParameterSet& parameters, const RunConfiguration& c, RunTallies& t, double elapsed) {
    const std::string& Path = parameters.Path;
    bool complete = true;
    complete &= writeImageAndProfiles(Path, c.ConfigurationCount, t.Maps, c.MapSize, c.MapCells, c.MapCells, t.TR);
    complete &= writeAngularDistribution(Path, t.ZenithHistogram, t.AzimuthHistogram, c.AngleBinWidth);
    complete &= writePressureDistribution(Path, t.PlanePositions, c.ProfilePlaneCount, t.TRflux, t.BSflux, t.TR,
                                          t.TRH, t.BS, t.UT, t.MFPsampling, t.MFPsectionCount, t.TubeCollCounter,
                                          t.CollisionCounter);
    complete &= writeTubeStatistics(Path, t.TC, t.MC, t.UT, t.BS, t.TR, t.TRH, t.TR_LMC, t.TR_LTC, t.TR_DFT, elapsed);
    complete &= writeSubstrateStatistics(Path, c.ConfigurationCount, t.UT, t.BS, t.TR, t.TRH, t.LIS, t.LOS, t.DB,
                                         elapsed);
    complete &= writeStatisticsExport(Path, c.ConfigurationCount, t.TC, t.MC, t.UT, t.BS, t.TR, t.TRH, t.TR_LMC,
                                      t.TR_LTC, t.TR_DFT, t.LIS, t.LOS, t.DB);
    complete &= writeConfigurationFile(
        Path, c.MapSize, c.TubeLength, c.ExitAngle, configurationValues(c, &SubstrateConfiguration::PlacementAngle),
        configurationValues(c, &SubstrateConfiguration::TiltAngle),
        configurationValues(c, &SubstrateConfiguration::Distance), c.ConfigurationCount, c.HoleEnabled, c.HoleRadius,
        c.HolePosition, c.HoleAngle, c.OutlineHalfWidth);
    return complete;
}

std::vector<bool> integerValues(const RunConfiguration& c) {
    std::vector<bool> integers;
    for (std::size_t position = 0; position < valuesUsed(c.ConfigurationCount); ++position) {
        integers.push_back(slotAt(position, c.ConfigurationCount).entry->kind == ParameterKind::Integer);
    }
    return integers;
}

}  // namespace tubeflow
