#include "engine/run/run.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/loop/error_target.h"
#include "engine/loop/progress.h"
#include "engine/parallel/ranks.h"
#include "engine/run/checkpoints.h"
#include "engine/run/result_writing.h"
#include "engine/run/run_modes.h"
#include "engine/run/run_start.h"
#include "engine/run/start_over_ranks.h"
#include "engine/run/stop_signals.h"
#include "results/format.h"
#include "results/molecule_index.h"
#include "results/result_file.h"
#include "results/run_log.h"
#include "results/statistics_export.h"
#include "results/summary.h"
#include "results/tube_statistics.h"

namespace tubeflow {

namespace {

// The line number of the last run of the reference mode in the set's log
// that added molecules from the seeds of this run, 0 when none did.
std::size_t earlierRunWithTheseSeeds(const CheckedRun& run) {
    const std::vector<RunLogLine>& lines = run.earlier.origin.log.lines;
    for (std::size_t k = lines.size(); k > 0; --k) {
        const RunLogLine& line = lines[k - 1];
        bool same = line.mode == RunMode::Reference && line.molecules > 0;
        for (std::size_t j = 0; same && j < 4; ++j) same = line.seeds[j] == run.configuration.Seeds[j];
        if (same) return k;
    }
    return 0;
}

// The lines of a continued run before its first molecule: which run it
// continues, seeds that would repeat the earlier molecules, and where a
// parallel run that continues a reference-mode run starts.
void reportContinuationNotes(ProgressState& progress, const CheckedRun& run, const Options& options) {
    reportContinuation(progress, run.parameters.Path);
    if (run.earlier.seeds != SeedMatch::Different) {
        consoleOf(progress) << (run.earlier.seeds == SeedMatch::Same
                                    ? "Warning: Seed0 to Seed3 are those of the earlier run"
                                    : "Warning: Seed0 to Seed3 are those of the earlier run as far as its "
                                      "Simulation_Summary.txt records them (six significant digits)")
                            << ", so with the same parameters this run repeats the earlier run's molecules "
                               "instead of adding new ones; change Seed0 to Seed3 to add new molecules."
                            << std::endl;
    }
    if (run.earlier.seeds == SeedMatch::Different && !options.parallel) {
        if (const std::size_t k = earlierRunWithTheseSeeds(run)) {
            consoleOf(progress) << "Warning: Seed0 to Seed3 are those of the run on line " << k + 1 << " of "
                                << RunLogFileName << " (started " << run.earlier.origin.log.lines[k - 1].start
                                << "), so with the same parameters this run repeats that run's molecules instead "
                                   "of adding new ones; change Seed0 to Seed3 to add new molecules."
                                << std::endl;
        }
    }
    if (!run.earlier.origin.note.empty()) consoleOf(progress) << run.earlier.origin.note << std::endl;
}

// p with its standard error, as the coefficient lines of the files give
// them: "0.251234 +- 0.0014".
std::string coefficientText(const Coefficient& c) {
    std::ostringstream text;
    text.precision(6);
    text << unsignedZero(c.count / c.total);
    if (c.count > 0) {
        text.precision(2);
        text << " +- " << unsignedZero(standardError(c));
    }
    return text.str();
}

// What became of this run's molecules: published into the set, not added
// (no file was replaced: the set on disk is the earlier one), or in the set
// once the next run completes a publish that stopped half way.
enum class SetOutcome { Published, NotAdded, CompletedByNextRun };

// The end of a run in words: the tube's coefficients and what the result
// set holds, for a continued run also what this run added. The molecules
// entered are those that left the source (MolNum = TR + TRH + BS + UT), the
// transmitted those that left through the exit (TR).
// What the set on disk held before the publish of the run's end: that of
// the run's last checkpoint, or the earlier runs' set.
struct SetOnDisk {
    double entered = 0.0;
    double transmitted = 0.0;
    bool checkpoint = false;
};

void tellWhatTheSetHolds(std::ostream& out, const CheckedRun& run, double enteredBefore, double transmittedBefore,
                         SetOutcome outcome, const SetOnDisk& disk) {
    const RunTallies& t = run.tallies;
    const double entered = t.UT + t.BS + t.TR + t.TRH;
    out << (outcome == SetOutcome::NotAdded ? "The tube, with this run's molecules that were not written: "
                                            : "The tube: ")
        << "transmission coefficient " << coefficientText(tubeCoefficient(t, TubeEnd::Transmission))
        << ", backscatter " << coefficientText(tubeCoefficient(t, TubeEnd::Backscatter)) << ", through the hole "
        << coefficientText(tubeCoefficient(t, TubeEnd::Hole)) << ", uptake "
        << coefficientText(tubeCoefficient(t, TubeEnd::Uptake)) << " (standard errors after +-)." << std::endl;
    const std::string here = run.parameters.Path.empty() ? std::string("the working directory") : run.parameters.Path;
    const std::string added = countText(entered - enteredBefore) + " molecules entered into the tube, " +
                              countText(t.TR - transmittedBefore) + " of them transmitted through the exit";
    if (outcome == SetOutcome::NotAdded) {
        const std::string held = " molecules entered into the tube (MolNum) and ";
        if (disk.checkpoint) {
            out << "This run's " << countText(entered - disk.entered) << " molecules entered into the tube, "
                << countText(t.TR - disk.transmitted) << " of them transmitted through the exit, after its last "
                << "checkpoint were not added to the result set: no result file was replaced, and " << here
                << " holds, as that checkpoint wrote it, " << countText(disk.entered) << held
                << countText(disk.transmitted) << " transmitted through the exit (TR)." << std::endl;
            return;
        }
        out << "This run's " << added << ", were not added to the result set: no result file was replaced, and "
            << here
            << (run.earlier.present ? " holds, as before, " + countText(enteredBefore) + held +
                                    countText(transmittedBefore) + " transmitted through the exit (TR)."
                              : " holds no result set.")
            << std::endl;
        return;
    }
    if (run.earlier.present) {
        out << "This run added " << added << ", to the " << countText(enteredBefore) << " entered and "
            << countText(transmittedBefore) << " transmitted of the earlier runs." << std::endl;
    }
    out << "The result set in " << here << (outcome == SetOutcome::Published ? " now holds " : " holds, once the next run in it completes the publish, ")
        << countText(entered) << " molecules entered into the tube"
        << " (MolNum) and " << countText(t.TR) << " transmitted through the exit (TR)." << std::endl;
}

// The reference mode started as several MPI ranks: its four sequential
// streams cannot be split over them. One line from rank 0.
int refuseReferenceModeOverRanks() {
    if (isRankZero()) {
        std::cerr << "tubeflow: the reference mode runs as one process: its four sequential random streams "
                     "cannot be split over "
                  << rankCount() << " MPI processes; run it as one process, or give --threads N for the "
                  << "parallel mode" << std::endl;
    }
    return 2;
}

// The run checked before anything is written (over ranks, rank 0 checks it
// and hands it to the others, which run their share here and end): the
// status the run ends with before its loop, or nothing when it goes on.
std::optional<int> checkTheRun(CheckedRun& run, const Options& options, bool overRanks) {
    if (overRanks) {
        if (const int status = startOverRanks(run, options)) {
            if (status != NothingToRun) return status;
            if (isRankZero()) (options.parallel ? std::cout : std::cerr) << totalReachedLine(run, options) << std::endl;
            return 0;
        }
        if (!isRankZero()) return runOnOtherRank(run, options);
        return std::nullopt;
    }
    try {
        std::vector<std::string> warnings;
        run = checkRun(readParameterFile(options.parameterFile), warnings, options);
        for (const std::string& warning : warnings) std::cerr << warning << std::endl;
    } catch (const InputError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    if (run.total.reached) {
        (options.parallel ? std::cout : std::cerr) << totalReachedLine(run, options) << std::endl;
        return 0;
    }
    return std::nullopt;
}

// What the console says once the loop has ended: an interruption and the
// command that finishes the run, and what the error target reached.
void reportTheLoopsEnd(ProgressState& progress, const CheckedRun& run, const Options& options,
                       const ErrorTarget* stopAtError, std::int32_t transmitted, double transmittedBefore,
                       int signalNumber) {
    const RunConfiguration& configuration = run.configuration;
    const RunTallies& tallies = run.tallies;
    if (signalNumber != 0) {
        // With copies that walk, the transmitted weight this run added, in full.
        reportInterruption(progress, run.weighting.walks ? tallies.TR - transmittedBefore : transmitted,
                           configuration.TargetTransmitted);
        const std::int64_t total = options.total > 0 ? options.total
                                                     : static_cast<std::int64_t>(transmittedBefore) +
                                                           configuration.TargetTransmitted;
        consoleOf(progress) << (options.total > 0 ? "The same command finishes the run"
                                                  : "The same command with --total " + std::to_string(total) +
                                                        " finishes the run (without it a run adds TargetTransmitted "
                                                        "more)")
                            << ": it continues until the result set holds " << total << " transmitted molecules."
                            << std::endl;
    }
    if (stopAtError != nullptr) {
        reportErrorTarget(consoleOf(progress), *stopAtError, errorCountsOf(configuration, tallies, run.region),
                          transmitted, configuration.TargetTransmitted, signalNumber != 0);
    }
}

// The progress log kept while the run replaced the set: dropped once the
// new set is in place, otherwise named, as the log of the set on disk.
void settleEarlierProgressLog(const std::string& Path, bool published) {
    if (published) {
        dropEarlierProgressLog(Path);
    } else if (fileExists(resultFileName(Path, "Progress.previous.txt"))) {
        std::cerr << "tubeflow: the progress log of the run that made the result set on disk is "
                  << resultFileName(Path, "Progress.previous.txt") << "; Progress.txt is this run's" << std::endl;
    }
}

// The start of the run's log: the banner, the progress file, the notes of a
// continuation and the start time. A stop request before the progress file
// is opened (in one process) ends the run there, with its status.
std::optional<int> startTheLog(ProgressState& progress, const CheckedRun& run, const Options& options,
                               bool overRanks) {
    printBanner(progress);
    progress.previousReportElapsed = -1.0;
    progress.lastShownMinutes = -1.0;
    progress.startTime = now(progress);
    if (!overRanks) {
        if (const int status = stoppedBeforeTheLoop()) return status;
    }
    openProgressFile(progress, run.parameters.Path);
    if (run.earlier.present) reportContinuationNotes(progress, run, options);
    writeStartTime(progress);
    progress.nextReportPercent = 5;
    return std::nullopt;
}

}  // namespace

// The phases of a run: checked, started (banner, progress log), the loop,
// the set written, and what the set now holds told.
int runTubeflow(const Options& options) {
    if (!options.parallel && rankCount() > 1) return refuseReferenceModeOverRanks();
    const bool overRanks = rankCount() > 1;
    CheckedRun run;
    if (const std::optional<int> status = checkTheRun(run, options, overRanks)) return *status;
    // Over ranks the other ranks are waiting for rank 0's indices: a stop
    // request before the loop ends the run through their coordination, which
    // then runs no molecule, and rank 0 leaves every file as it was (below).
    if (!overRanks) {
        if (const int status = stoppedBeforeTheLoop()) return status;
    }
    const ParameterSet& parameters = run.parameters;
    const RunConfiguration& configuration = run.configuration;
    RunTallies& tallies = run.tallies;
    if (!options.parallel) run.streams = seededStreams(configuration.Seeds);

    // The summary's text as of the start of the run; its file is written
    // with every other file of each set the run writes.
    const std::string summaryText = simulationSummaryText(parameters.Path, parameters.Comment, parameters.Version,
                                                          parameters.Values, parameters.Names,
                                                          configuration.ValuesUsed, integerValues(configuration));
    ProgressState progress;
    if (const std::optional<int> status = startTheLog(progress, run, options, overRanks)) return *status;

    std::uint64_t nextMolecule = 0;
    ErrorTarget errorTarget = makeErrorTarget(options.targetError, configuration.TargetTransmitted);
    errorTarget.region = run.region;
    const ErrorTarget* stopAtError = options.targetError > 0.0 ? &errorTarget : nullptr;
    int signalNumber = 0;
    const double enteredBefore = tallies.UT + tallies.BS + tallies.TR + tallies.TRH;
    const double transmittedBefore = tallies.TR;
    const bool stoppedBefore = overRanks && stopSignal != 0;
    CheckpointWriter checkpoints(run, options, summaryText, progress);
    const std::int32_t transmitted =
        runTheMolecules(run, progress, options, stopAtError, nextMolecule, signalNumber, checkpoints.plan());
    checkpoints.finish();
    if (stoppedBefore) {
        restoreEarlierProgressLog(parameters.Path);
        return stoppedBeforeTheLoop();
    }
    reportTheLoopsEnd(progress, run, options, stopAtError, transmitted, transmittedBefore, signalNumber);

    // A run that the target error ended early is not "100 % done".
    const bool ranShort = signalNumber != 0 || transmitted < configuration.TargetTransmitted;
    const double elapsed = reportCompletion(progress, ranShort);
    const SetWritten written = writeResultSet(run, summaryText, tallies, elapsed, nextMolecule, progress.startTime);
    settleEarlierProgressLog(parameters.Path, written.published);
    const std::time_t endTime = writeEndTime(progress);
    printClosingLines(progress, endTime);
    // The reference mode's standard output stays as it always was.
    const SetOutcome outcome = written.published     ? SetOutcome::Published
                               : written.keptEarlier ? SetOutcome::NotAdded
                                                     : SetOutcome::CompletedByNextRun;
    SetOnDisk disk;
    disk.checkpoint = checkpoints.published(disk.entered, disk.transmitted);
    tellWhatTheSetHolds(options.parallel ? std::cout : std::cerr, run, enteredBefore, transmittedBefore, outcome,
                        disk);
    if (!options.parallel) warnOfStreamPeriods(run.streams);
    if (!written.complete) return 1;
    return signalNumber != 0 ? 128 + signalNumber : 0;
}

}  // namespace tubeflow
