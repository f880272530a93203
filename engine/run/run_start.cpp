#include "engine/run/run_start.h"

#include <exception>
#include <system_error>

#include "engine/input/output_path.h"
#include "engine/input/parameter_table.h"
#include "results/format.h"
#include "results/molecule_index.h"
#include "results/statistics_export.h"

namespace tubeflow {

CheckedRun checkRun(const ParameterSet& parameters, std::vector<std::string>& warnings, const Options& options) {
    CheckedRun run;
    run.parameters = parameters;
    run.configuration = makeRunConfiguration(run.parameters, ParameterFileName, &warnings);
    const RunConfiguration& c = run.configuration;
    checkOutputDirectory(run.parameters.Path);
    // Made before anything is written, so that maps too large for this
    // machine are refused with every file left as it was.
    try {
        run.tallies = makeTallies<RunTallies>(c);
    } catch (const std::exception&) {  // bad_alloc, or a size beyond what a vector can hold
        throw InputError(memoryRefusal(c));
    }
    run.continued = fileExists(resultFileName(run.parameters.Path, "Statistics_export_Config1.txt"));
    if (run.continued) {
        checkSameSimulation(run.parameters, c);
        readBackEarlierRun(run.parameters.Path, c, run.tallies);
        if (options.parallel) {
            const MoleculeIndex index = readMoleculeIndex(run.parameters.Path);
            if (!index.error.empty()) throw InputError(index.error);
            run.moleculeIndexRead = index.present;
            run.firstMolecule = index.nextMolecule;
        } else {
            run.seeds = compareWithEarlierSeeds(run.parameters, c);
        }
    }
    if (options.parallel) {
        const int threads = options.threads > 0 ? options.threads : availableCores();
        try {
            run.workers = std::make_unique<ParallelWorkers>(c, threads);
        } catch (const std::system_error& error) {
            throw InputError("tubeflow: could not start " + std::to_string(threads) + " worker threads (" +
                             error.what() + "); try fewer with --threads N");
        } catch (const std::exception&) {
            throw InputError(std::string(ParameterFileName) + ": not enough memory for the tallies of " +
                             std::to_string(threads) + " worker threads with " +
                             std::to_string(c.ConfigurationCount) + " substrate maps of MapCells " +
                             std::to_string(c.MapCells) + " by " + std::to_string(c.MapCells) +
                             " cells; try fewer with --threads N");
        }
    }
    if (!run.continued && c.TargetTransmitted <= 0) {
        const std::size_t v = positionOf(Parameter::TargetTransmitted, c.ConfigurationCount);
        warnings.push_back("Note: " + std::string(ParameterFileName) + " " + parameterAt(v, c.ConfigurationCount) +
                           " is " + std::to_string(c.TargetTransmitted) +
                           ": this fresh run follows no molecule; it writes the geometry file and result files of "
                           "zero counts, whose coefficients read -nan");
    }
    return run;
}

}  // namespace tubeflow
