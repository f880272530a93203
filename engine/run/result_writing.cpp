#include "engine/run/result_writing.h"

#include "engine/input/parameter_table.h"
#include "results/configuration_file.h"
#include "results/distributions.h"
#include "results/image_profiles.h"
#include "results/region_batches.h"
#include "results/statistics_export.h"
#include "results/substrate_statistics.h"
#include "results/tube_statistics.h"

namespace tubeflow {

bool writeResults(const ParameterSet& parameters, const RunConfiguration& c, const RunTallies& t, double elapsed,
                  bool exactCounts) {
    const std::string& Path = parameters.Path;
    bool complete = true;
    complete &= writeImageAndProfiles(Path, c, t);
    complete &= writeCopySquares(Path, c, t);
    complete &= writeTubeSquares(Path, c, t);
    if (t.Batches.held() || t.Batches.setHasFile) complete &= writeRegionBatches(Path, t.Batches);
    complete &= writeAngularDistribution(Path, c, t);
    complete &= writePressureDistribution(Path, c, t);
    complete &= writeTubeStatistics(Path, t, elapsed, exactCounts);
    complete &= writeSubstrateStatistics(Path, c, t, elapsed);
    complete &= writeStatisticsExport(Path, c, t);
    complete &= writeConfigurationFile(Path, c);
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
