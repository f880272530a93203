/*
 * Sets up a run on several MPI ranks and does the work of the ranks other than 0. In
 * startOverRanks rank 0 alone reads and checks the input; the others rebuild configuration,
 * tallies and workers from the RunStart it shares, and leave `earlier`, `total` and `lock` as they
 * were. runOnOtherRank dereferences run.workers, so it may be entered only after startOverRanks
 * has returned 0.
 */
#include "engine/run/start_over_ranks.h"

#include <iostream>
#include <string>
#include <vector>

#include "engine/loop/progress.h"
#include "engine/parallel/handover.h"
#include "engine/parallel/parallel_ranks.h"
#include "engine/parallel/ranks.h"
#include "engine/run/stop_signals.h"

namespace tubeflow {

int startOverRanks(CheckedRun& run, const Options& options) {
    RunStart start;
    if (isRankZero()) {
        try {
            std::vector<std::string> warnings;
            run = checkRun(readParameterFile(options.parameterFile), warnings, options);
            for (const std::string& warning : warnings) std::cerr << warning << std::endl;
            if (run.total.reached) start.status = NothingToRun;
            start.parameters = run.parameters;
            start.firstMolecule = run.firstMolecule;
            start.weighting = run.weighting;
            start.batches = run.tallies.Batches.held();
        } catch (const InputError& error) {
            std::cerr << error.what() << std::endl;
            start.status = 1;
        }
    }
    // Every rank has to reach this exchange, so rank 0 turns an InputError into a status above
    // instead of returning. A status other than 0 ends all ranks here, before the others build
    // anything.
    start = shareRunStart(start);
    if (start.status != 0) return start.status;
    int status = 0;
    if (!isRankZero()) {
        try {
            run.parameters = start.parameters;
            std::vector<std::string> warnings;  // rank 0 gave them
            run.configuration = makeRunConfiguration(run.parameters, options.parameterFile, &warnings);
            run.weighting = start.weighting;
            run.tallies = makeTallies<RunTallies>(run.configuration, run.weighting.copies > 0);
            run.tallies.unitBits = substrateUnitBits(run.weighting);
            run.tallies.tubeUnitBits = tubeUnitBits(run.weighting);
            const int threads = options.threads > 0 ? options.threads : availableCores();
            run.workers = std::make_unique<ParallelWorkers>(run.configuration, threads, run.weighting, options.isa);
            run.firstMolecule = start.firstMolecule;
            run.region = options.regionGiven ? mapRegion(run.configuration, options.region)
                                             : angularWindowRegion(run.configuration);
            if (options.regionGiven) run.workers->run.geometry.criterion = run.region;
            // Sized as rank 0's, whose batches alone count: the reduction adds zeros.
            const int placements = std::clamp(run.configuration.ConfigurationCount, 0, MaxConfigurations);
            // Rank 0 tells through `batches` whether it holds them. A ConfigurationCount of 0 or
            // less leaves none to start, and one above MaxConfigurations is cut to it.
            if (start.batches && placements > 0) {
                const CriterionRegion& r = run.region;
                startRegionBatches(run.tallies.Batches, {r.row0, r.row1, r.column0, r.column1}, placements);
            }
        } catch (const std::exception& error) {
            std::cerr << "tubeflow: MPI rank " << rankIndex() << " cannot take part in the run: " << error.what()
                      << std::endl;
            // Kept rather than returned, because the other ranks wait in largestOverRanks: a
            // single 1 among zeros makes all of them return 1.
            status = 1;
        }
    }
    return largestOverRanks(status);
}

int runOnOtherRank(CheckedRun& run, const Options& options) {
    ProgressState progress;  // only rank 0 reports
    // The workers mark the cells of the criterion region as rank 0's do;
    // only rank 0 decides where the run ends.
    ErrorTarget errorTarget = makeErrorTarget(options.targetError, run.configuration.TargetTransmitted);
    errorTarget.region = run.region;
    const RanksOutcome over =
        runMoleculesOverRanks(*run.workers, run.tallies, progress, &stopSignal, run.firstMolecule,
                              static_cast<std::uint64_t>(options.blockSize),
                              options.targetError > 0.0 ? &errorTarget : nullptr);
    // SIGTERM, number 15, gives 143; a run that ended without a signal gives 0.
    return over.signalNumber != 0 ? 128 + over.signalNumber : 0;
}

}  // namespace tubeflow
