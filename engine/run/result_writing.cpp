#include "engine/run/result_writing.h"

#include "engine/input/parameter_table.h"
#include "results/configuration_file.h"
#include "results/distributions.h"
#include "results/format.h"
#include "results/image_profiles.h"
#include "results/region_batches.h"
#include "results/molecule_index.h"
#include "results/result_file.h"
#include "results/run_log.h"
#include "results/statistics_export.h"
#include "results/substrate_statistics.h"
#include "results/summary.h"
#include "results/tube_statistics.h"

namespace tubeflow {

namespace {

// The run log of the set with this run's line added (and, for a set of an
// older version, a first line for what it held before).
bool writeRunLogOf(const CheckedRun& run, const RunTallies& t, std::time_t startTime, std::uint64_t nextMolecule,
                   ResultSet& set) {
    std::vector<RunLogLine> lines = run.earlier.origin.log.lines;
    if (run.earlier.present && !run.earlier.origin.log.present) {
        RunLogLine earlier;
        earlier.molecules = run.earlier.MolNum;
        earlier.transmitted = run.earlier.TR;
        lines.push_back(earlier);
    }
    RunLogLine line;
    line.start = runLogTime(startTime);
    line.mode = run.workers ? RunMode::Parallel : RunMode::Reference;
    for (std::size_t j = 0; j < 4; ++j) line.seeds[j] = run.configuration.Seeds[j];
    if (run.workers) {
        line.key = run.workers->run.key;
        line.firstMolecule = run.firstMolecule;
        line.nextMolecule = nextMolecule;
    }
    line.molecules = t.TR + t.TRH + t.BS + t.UT - run.earlier.MolNum;
    line.transmitted = t.TR - run.earlier.TR;
    line.version = TUBEFLOW_VERSION;
    lines.push_back(line);
    return writeRunLog(run.parameters.Path, lines, &set);
}

// The result writers, in their order, into the set `set`; false when any
// file was not written. `exactCounts`: the parallel mode writes the counts of
// Statistics_Tube.txt in full; the reference mode keeps their six
// significant digits.
bool writeResults(const std::string& Path, const RunConfiguration& c, const RunTallies& t, double elapsed,
                  bool exactCounts, ResultSet& set) {
    bool complete = true;
    complete &= writeImageAndProfiles(Path, c, t, &set);
    complete &= writeCopySquares(Path, c, t, &set);
    complete &= writeTubeSquares(Path, c, t, &set);
    if (t.Batches.held() || t.Batches.setHasFile) complete &= writeRegionBatches(Path, t.Batches, &set);
    complete &= writeAngularDistribution(Path, c, t, &set);
    complete &= writePressureDistribution(Path, c, t, &set);
    complete &= writeTubeStatistics(Path, t, elapsed, exactCounts, &set);
    complete &= writeSubstrateStatistics(Path, c, t, elapsed, &set);
    complete &= writeStatisticsExport(Path, c, t, &set);
    complete &= writeConfigurationFile(Path, c, &set);
    return complete;
}

}  // namespace

std::vector<bool> integerValues(const RunConfiguration& c) {
    std::vector<bool> integers;
    for (std::size_t position = 0; position < valuesUsed(c.ConfigurationCount); ++position) {
        // Entries follow value positions, so index k describes value k; flags count as false.
        integers.push_back(slotAt(position, c.ConfigurationCount).entry->kind == ParameterKind::Integer);
    }
    return integers;
}

SetWritten writeResultSet(const CheckedRun& run, const std::string& summaryText, const RunTallies& tallies,
                          double elapsed, std::uint64_t nextMolecule, std::time_t startTime) {
    const std::string& Path = run.parameters.Path;
    // Every file of the set, the summary included, replaces its earlier
    // version only when all are complete.
    ResultSet results(resultFileName(Path, CommitRecordName));
    const bool parallel = run.workers != nullptr;
    bool complete = writeSimulationSummaryText(Path, summaryText, &results);
    complete &= writeResults(Path, run.configuration, tallies, elapsed, parallel, results);
    if (parallel) {
        complete &= writeMoleculeIndex(Path, run.workers->run.key, nextMolecule, run.weighting.copies, &results);
    }
    complete &= writeRunLogOf(run, tallies, startTime, nextMolecule, results);
    SetWritten written;
    written.published = results.publish(resultFileName(Path, "Statistics_export_Config1.txt"));
    written.keptEarlier = results.keptEarlierFiles();
    written.complete = complete && written.published;
    return written;
}

}  // namespace tubeflow
