#include "engine/run/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <system_error>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/run/check.h"
#include "engine/loop/error_target.h"
#include "engine/input/parameter_table.h"
#include "engine/input/parameters.h"
#include "engine/loop/progress.h"
#include "engine/parallel/ranks.h"
#include "engine/loop/run_tallies.h"
#include "engine/parallel/handover.h"
#include "engine/parallel/parallel_ranks.h"
#include "engine/parallel/parallel_run.h"
#include "engine/loop/simulation.h"
#include "physics/random.h"
#include "results/molecule_index.h"
#include "results/configuration_file.h"
#include "results/distributions.h"
#include "results/format.h"
#include "results/image_profiles.h"
#include "results/read_back.h"
#include "results/result_file.h"
#include "results/statistics_export.h"
#include "results/substrate_statistics.h"
#include "results/summary.h"
#include "results/tube_statistics.h"

namespace tubeflow {

namespace {

// The signal that asked the run to stop, 0 while none has. Set by the
// handler only; the run looks at it before it touches the first file, the
// molecule loop between molecules and every few thousand flights within one.
// A lock-free atomic, so that the handler may write it and worker threads
// read it.
StopRequest stopSignal{0};

extern "C" void requestStop(int signalNumber) { stopSignal.store(signalNumber); }

// Installed before any file is touched, so that a stop request at any moment
// ends the run cleanly. A file-size limit is a write error like a full disk
// (reported, every earlier file kept), not the end of the process.
void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a file being read or written is not cut short
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    // A stop request that the starting process held back reaches the handler.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

// The directory part of Path: everything up to its last '/', or the working
// directory when Path has none.
std::string outputDirectory(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return Path.substr(0, slash);
}

// Throws InputError when the results could not be written into Path: its
// directory is missing, is not a directory, or no file can be made in it
// (a test file is made and removed at once: an access test passes where
// nothing can be created, as in /proc/ for root).
void checkOutputDirectory(const std::string& Path) {
    const std::string directory = outputDirectory(Path);
    const std::string where = std::string(ParameterFileName) + " line 1: Path \"" + Path + "\": ";
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0) {
        if (errno == ENOENT) throw InputError(where + "the output directory " + directory + " does not exist");
        throw InputError(where + "the output directory " + directory + " cannot be reached: " + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) throw InputError(where + directory + " is not a directory");
    std::string probe = directory + "/.tubeflow-write-test-XXXXXX";
    const int descriptor = mkstemp(probe.data());
    if (descriptor < 0) {
        throw InputError(where + "no file can be made in the output directory " + directory + ": " +
                         std::strerror(errno));
    }
    close(descriptor);
    unlink(probe.c_str());
}

// A parameter value as the summary file writes it.
std::string summaryText(double value) {
    std::ostringstream text;
    text.precision(6);
    text << unsignedZero(value);
    return text.str();
}

// How the seeds of this run compare with those of the earlier run, as its
// Simulation_Summary.txt records them (read before it is rewritten). The
// summary writes six significant digits: a seed below a million is recorded
// exactly, a larger one only rounded.
enum class SeedMatch {
    Different,
    Same,            // every seed recorded exactly and equal
    SameAsRecorded,  // equal as far as the rounded record tells
};

SeedMatch compareWithEarlierSeeds(const ParameterSet& parameters, const RunConfiguration& c) {
    std::ifstream in(resultFileName(parameters.Path, "Simulation_Summary.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Value k of the summary is on line 8 + 2k, counted from 1.
    const auto earlierValue = [&lines](std::size_t k) -> const std::string* {
        const std::size_t index = 7 + 2 * k;
        return index < lines.size() ? &lines[index] : nullptr;
    };
    const std::string* count = earlierValue(1);
    if (count == nullptr) return SeedMatch::Different;
    const long earlierConfigurations = std::strtol(count->c_str(), nullptr, 10);
    if (earlierConfigurations < 0 || earlierConfigurations > MaxConfigurations) return SeedMatch::Different;
    const std::size_t earlierSeed0 = positionOf(Parameter::Seed0, static_cast<int>(earlierConfigurations));
    const std::size_t seed0 = positionOf(Parameter::Seed0, c.ConfigurationCount);
    SeedMatch match = SeedMatch::Same;
    for (std::size_t j = 0; j < 4; ++j) {
        const std::string* earlier = earlierValue(earlierSeed0 + j);
        if (earlier == nullptr) return SeedMatch::Different;
        const double recorded = std::strtod(earlier->c_str(), nullptr);
        if (earlier->find_first_of(".eE") == std::string::npos || std::fabs(recorded) < 1e6) {
            // Recorded exactly; seeds are truncated toward zero, as the run makes them.
            if (static_cast<long long>(recorded) != c.Seeds[j]) return SeedMatch::Different;
        } else {
            // Recorded with six significant digits by an older version.
            if (*earlier != summaryText(parameters.Values[seed0 + j])) return SeedMatch::Different;
            match = SeedMatch::SameAsRecorded;
        }
    }
    return match;
}

// One value of every configuration of the run, in configuration order, as
// the geometry writer takes them.
std::vector<double> configurationValues(const RunConfiguration& c, double SubstrateConfiguration::*value) {
    std::vector<double> values;
    for (int k = 0; k < c.ConfigurationCount; ++k) values.push_back(c.Configurations[k].*value);
    return values;
}

// The result writers, in their order; false when any file was not written.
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

// What the run is given, checked before anything is written.
struct CheckedRun {
    ParameterSet parameters;
    RunConfiguration configuration;
    RunTallies tallies;
    bool continued = false;                   // the output directory holds an earlier run
    SeedMatch seeds = SeedMatch::Different;  // ... started from the same seeds as this one
    // The parallel mode: its workers, and the index of its first molecule
    // (from the earlier run's Molecules.txt, 0 without one).
    std::unique_ptr<ParallelWorkers> workers;
    std::uint64_t firstMolecule = 0;
    bool moleculeIndexRead = false;
};

// Where parameter `position` of a run with n placements stands in the values
// of an earlier run with earlierN: a placement parameter keeps its place (an
// earlier run without that placement has none), the parameters behind the
// placement blocks move with the blocks.
bool earlierPositionOf(std::size_t position, int n, int earlierN, std::size_t& earlier) {
    const ParameterSlot slot = slotAt(position, n);
    if (slot.entry == nullptr) return false;
    if (slot.placement >= earlierN) return false;
    earlier = positionOf(slot.parameter, earlierN, std::max(slot.placement, 0));
    return true;
}

SummaryKind summaryKindOf(ParameterKind kind) {
    switch (kind) {
    case ParameterKind::Integer: return SummaryKind::Integer;
    case ParameterKind::Flag: return SummaryKind::Flag;
    case ParameterKind::Double: break;
    }
    return SummaryKind::Number;
}

// The parameters that a continuation must share with the earlier run: every
// value the run uses but TargetTransmitted (how many molecules to add) and
// the four seeds (new seeds add new molecules).
std::vector<SummaryParameter> continuedParameters(const RunConfiguration& c) {
    std::vector<SummaryParameter> compared;
    for (std::size_t position = 0; position < valuesUsed(c.ConfigurationCount); ++position) {
        const ParameterSlot slot = slotAt(position, c.ConfigurationCount);
        switch (slot.parameter) {
        case Parameter::TargetTransmitted:
        case Parameter::Seed0:
        case Parameter::Seed1:
        case Parameter::Seed2:
        case Parameter::Seed3: continue;
        default: break;
        }
        std::string name = slot.entry->name;
        if (slot.placement >= 0) name += std::to_string(slot.placement + 1);
        compared.push_back({position, name, summaryKindOf(slot.entry->kind)});
    }
    return compared;
}

// Whether each value of the summary is an integer parameter, written exactly.
std::vector<bool> integerValues(const RunConfiguration& c) {
    std::vector<bool> integers;
    for (std::size_t position = 0; position < valuesUsed(c.ConfigurationCount); ++position) {
        integers.push_back(slotAt(position, c.ConfigurationCount).entry->kind == ParameterKind::Integer);
    }
    return integers;
}

// Refuses, before anything is written, a continuation whose parameters are
// not those of the earlier run. Throws InputError.
void checkSameSimulation(const ParameterSet& parameters, const RunConfiguration& c) {
    const std::string differences = earlierRunDifferences(parameters.Path, parameters.Values,
                                                          continuedParameters(c), earlierPositionOf);
    if (!differences.empty()) throw InputError(differences);
}

// Fills the tallies from the earlier run's files, checked field by field, and
// checks that they belong to one run. Throws InputError.
void readBackEarlierRun(CheckedRun& run) {
    const RunConfiguration& c = run.configuration;
    RunTallies& t = run.tallies;
    const std::string& Path = run.parameters.Path;
    const ReadBack readBack =
        readBackResults(Path, c.ConfigurationCount, t.Maps, t.ZenithHistogram, t.AzimuthHistogram,
                        c.ProfilePlaneCount, t.TRflux, t.BSflux, t.MFPsampling, t.MFPsectionCount, t.TubeCollCounter,
                        t.CollisionCounter, t.TC, t.MC, t.UT, t.BS, t.TR, t.TRH, t.TR_LMC, t.TR_LTC, t.TR_DFT, t.LIS,
                        t.LOS, t.DB);
    if (!readBack.refusal.empty()) throw InputError(readBack.refusal);
    const std::string mixed = mixedSetIdentity(
        Path, c.ConfigurationCount, t.Maps, t.ZenithHistogram, t.AzimuthHistogram, t.TR, t.TR_LMC, t.TR_LTC,
        t.TR_DFT, t.LIS, t.LOS, AngularWindow{c.AngularWindowRow, c.AngularWindowColumn, c.AngularWindowSize},
        readBack.roundedCounts);
    if (!mixed.empty()) throw InputError(mixed);
}

// Checks the parameters, the output directory and an earlier run to
// continue, and makes the tallies (and, in the parallel mode, the workers).
// Throws InputError. The findings that do not stop the run are added to
// `warnings`.
CheckedRun checkRun(const ParameterSet& parameters, std::vector<std::string>& warnings, const Options& options) {
    CheckedRun run;
    run.parameters = parameters;
    run.configuration = makeRunConfiguration(run.parameters, ParameterFileName, &warnings);
    const RunConfiguration& c = run.configuration;
    checkOutputDirectory(run.parameters.Path);
    // Made before anything is written, so that maps too large for this
    // machine are refused with every file left as it was.
    try {
        run.tallies = makeRunTallies(c);
    } catch (const std::exception&) {  // bad_alloc, or a size beyond what a vector can hold
        throw InputError(memoryRefusal(c));
    }
    run.continued = fileExists(resultFileName(run.parameters.Path, "Statistics_export_Config1.txt"));
    if (run.continued) {
        checkSameSimulation(run.parameters, c);
        readBackEarlierRun(run);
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

// The molecule loop of the mode the options ask for; returns the number
// transmitted in this run and sets the index of the next molecule.
// `signalNumber`: the stop signal that ended the run (over ranks, that
// reached any rank), 0 when none did.
std::int32_t runTheMolecules(CheckedRun& run, ProgressState& progress, const Options& options,
                             const ErrorTarget* errorTarget, std::uint64_t& nextMolecule, int& signalNumber) {
    if (!run.workers) {
        const std::int32_t transmitted =
            runMolecules(run.configuration, run.tallies, progress, &stopSignal, errorTarget);
        signalNumber = stopSignal;
        return transmitted;
    }
    if (rankCount() > 1) {
        const RanksOutcome over =
            runMoleculesOverRanks(*run.workers, run.tallies, progress, &stopSignal, run.firstMolecule,
                                  static_cast<std::uint64_t>(options.blockSize), errorTarget);
        nextMolecule = over.outcome.nextMolecule;
        signalNumber = over.signalNumber;
        return over.outcome.transmitted;
    }
    const ParallelOutcome outcome = runMoleculesInParallel(*run.workers, run.tallies, progress, &stopSignal,
                                                           run.firstMolecule, options.blockSize, errorTarget);
    nextMolecule = outcome.nextMolecule;
    signalNumber = stopSignal;
    return outcome.transmitted;
}

// The start of a run over several ranks: rank 0 checks the run as one
// process does and hands the parameters and the first molecule index to the
// others, which make their configuration, zero tallies and workers from
// them. Every rank returns the same status: 0 when the run goes on,
// otherwise the status every rank exits with (rank 0 or the failing rank
// said why; nothing was written).
int startOverRanks(CheckedRun& run, const Options& options) {
    RunStart start;
    if (isRankZero()) {
        try {
            std::vector<std::string> warnings;
            run = checkRun(readParameterFile(), warnings, options);
            for (const std::string& warning : warnings) std::cerr << warning << std::endl;
            start.parameters = run.parameters;
            start.firstMolecule = run.firstMolecule;
        } catch (const InputError& error) {
            std::cerr << error.what() << std::endl;
            start.status = 1;
        }
    }
    start = shareRunStart(start);
    if (start.status != 0) return start.status;
    int status = 0;
    if (!isRankZero()) {
        try {
            run.parameters = start.parameters;
            std::vector<std::string> warnings;  // rank 0 gave them
            run.configuration = makeRunConfiguration(run.parameters, ParameterFileName, &warnings);
            run.tallies = makeRunTallies(run.configuration);
            const int threads = options.threads > 0 ? options.threads : availableCores();
            run.workers = std::make_unique<ParallelWorkers>(run.configuration, threads);
            run.firstMolecule = start.firstMolecule;
        } catch (const std::exception& error) {
            std::cerr << "tubeflow: MPI rank " << rankIndex() << " cannot take part in the run: " << error.what()
                      << std::endl;
            status = 1;
        }
    }
    return largestOverRanks(status);
}

// A rank other than 0: runs its share of the molecules, adds its tallies to
// rank 0's and ends; it writes nothing.
int runOnOtherRank(CheckedRun& run, const Options& options) {
    ProgressState progress;  // only rank 0 reports
    const RanksOutcome over = runMoleculesOverRanks(*run.workers, run.tallies, progress, &stopSignal,
                                                    run.firstMolecule, static_cast<std::uint64_t>(options.blockSize));
    return over.signalNumber != 0 ? 128 + over.signalNumber : 0;
}

// At the end of a reference-mode run whose streams were drawn beyond a tenth
// of their period: one warning on standard error.
void warnOfStreamPeriods() {
    std::uint64_t most = 0;
    for (int i = 0; i < RandomStreamCount; ++i) most = std::max(most, streamDraws(i));
    if (most <= static_cast<std::uint64_t>(SequentialStreamPeriod / 10)) return;
    std::ostringstream periods;
    periods.precision(3);
    periods << static_cast<double>(most) / static_cast<double>(SequentialStreamPeriod);
    std::cerr << "tubeflow: warning: a random stream of this run made " << most << " draws, " << periods.str()
              << " periods of its generator (10^8 draws); beyond a tenth of a period the standard errors in the "
                 "result files do not hold. tubeflow --threads gives every molecule streams of its own, without "
                 "this limit."
              << std::endl;
}

// A stop request before the first molecule: the run ends with every earlier
// file as it was (the result set still open is discarded with its
// temporaries). 0 when none came.
int stoppedBeforeTheLoop() {
    const int signalNumber = stopSignal;
    if (signalNumber == 0) return 0;
    std::cerr << "tubeflow: stopped by signal " << signalNumber
              << " before the first molecule; every file is left as it was" << std::endl;
    return 128 + signalNumber;
}

}  // namespace

int runTubeflow(const Options& options) {
    installSignalHandlers();
    if (!options.parallel && rankCount() > 1) {
        if (isRankZero()) {
            std::cerr << "tubeflow: the reference mode runs as one process: its four sequential random streams "
                         "cannot be split over "
                      << rankCount() << " MPI processes; run it as one process, or give --threads N for the "
                      << "parallel mode" << std::endl;
        }
        return 2;
    }
    const bool overRanks = rankCount() > 1;
    CheckedRun run;
    if (overRanks) {
        if (const int status = startOverRanks(run, options)) return status;
        if (!isRankZero()) return runOnOtherRank(run, options);
    } else {
        try {
            std::vector<std::string> warnings;
            run = checkRun(readParameterFile(), warnings, options);
            for (const std::string& warning : warnings) std::cerr << warning << std::endl;
        } catch (const InputError& error) {
            std::cerr << error.what() << std::endl;
            return 1;
        }
    }
    // Over ranks the other ranks are waiting for rank 0's indices: a stop
    // request before the loop ends the run through their coordination, which
    // then runs no molecule, and rank 0 leaves every file as it was (below).
    if (!overRanks) {
        if (const int status = stoppedBeforeTheLoop()) return status;
    }
    const ParameterSet& parameters = run.parameters;
    const RunConfiguration& configuration = run.configuration;
    RunTallies& tallies = run.tallies;
    if (!options.parallel) seedRandomStreams(configuration);

    // Every file of the run, the summary included, replaces its earlier
    // version only when all are complete.
    ResultSet results;
    bool complete = writeSimulationSummary(parameters.Path, parameters.Comment, parameters.Version,
                                           parameters.Values, parameters.Names, configuration.ValuesUsed,
                                           integerValues(configuration));
    ProgressState progress;
    printBanner(progress);
    progress.previousReportElapsed = -1.0;
    progress.lastShownMinutes = -1.0;
    progress.startTime = now(progress);
    if (!overRanks) {
        if (const int status = stoppedBeforeTheLoop()) return status;
    }
    openProgressFile(progress, parameters.Path);
    if (run.continued) {
        reportContinuation(progress, parameters.Path);
        if (run.seeds != SeedMatch::Different) {
            consoleOf(progress) << (run.seeds == SeedMatch::Same
                                        ? "Warning: Seed0 to Seed3 are those of the earlier run"
                                        : "Warning: Seed0 to Seed3 are those of the earlier run as far as its "
                                          "Simulation_Summary.txt records them (six significant digits)")
                                << ", so with the same parameters this run repeats the earlier run's molecules "
                                   "instead of adding new ones; change Seed0 to Seed3 to add new molecules."
                                << std::endl;
        }
        if (options.parallel && !run.moleculeIndexRead) {
            consoleOf(progress) << "The earlier run has no " << MoleculeIndexFileName
                                << " (a run of the reference mode): this run starts at molecule 0." << std::endl;
        }
    }
    writeStartTime(progress);
    progress.nextReportPercent = 5;

    std::uint64_t nextMolecule = 0;
    const ErrorTarget errorTarget = makeErrorTarget(options.targetError, configuration.TargetTransmitted);
    const ErrorTarget* stopAtError = options.targetError > 0.0 ? &errorTarget : nullptr;
    int signalNumber = 0;
    const bool stoppedBefore = overRanks && stopSignal != 0;
    const std::int32_t transmitted = runTheMolecules(run, progress, options, stopAtError, nextMolecule, signalNumber);
    if (stoppedBefore) return stoppedBeforeTheLoop();
    if (signalNumber != 0) reportInterruption(progress, transmitted, configuration.TargetTransmitted);
    if (stopAtError != nullptr) {
        reportErrorTarget(consoleOf(progress), errorTarget, errorCountsOf(configuration, tallies), transmitted,
                          configuration.TargetTransmitted, signalNumber != 0);
    }
    // A run that the target error ended early is not "100 % done".
    const bool ranShort = signalNumber != 0 || transmitted < configuration.TargetTransmitted;
    const double elapsed = reportCompletion(progress, ranShort);
    complete &= writeResults(parameters, configuration, tallies, elapsed);
    if (run.workers) complete &= writeMoleculeIndex(parameters.Path, run.workers->run.key, nextMolecule);
    complete &= results.publish(resultFileName(parameters.Path, "Statistics_export_Config1.txt"));
    const std::time_t endTime = writeEndTime(progress);
    printClosingLines(progress, endTime);
    if (!options.parallel) warnOfStreamPeriods();
    if (!complete) return 1;
    return signalNumber != 0 ? 128 + signalNumber : 0;
}

int checkTubeflow(std::ostream& out, const Options& options) {
    ParameterSet parameters;
    try {
        parameters = readParameterFile();
    } catch (const InputError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::vector<std::string> warnings;
    try {
        const CheckedRun run = checkRun(parameters, warnings, options);
        printParameterListing(out, parameters, run.configuration.ConfigurationCount);
        for (const std::string& warning : warnings) std::cerr << warning << std::endl;
        out << "\n" << ParameterFileName << " makes a run"
            << (run.workers ? " of the parallel mode on " + std::to_string(run.workers->workers.size()) + " threads"
                            : std::string())
            << (run.continued ? " that continues the earlier run in " + parameters.Path
                              : " into " + (parameters.Path.empty() ? std::string("the working directory")
                                                                    : parameters.Path))
            << (run.workers && run.continued ? " from molecule " + std::to_string(run.firstMolecule) : std::string())
            << (warnings.empty() ? "" : ", with the warnings above") << "; nothing was written." << std::endl;
        return 0;
    } catch (const InputError& error) {
        printParameterListing(out, parameters, listedConfigurationCount(parameters));
        for (const std::string& warning : warnings) std::cerr << warning << std::endl;
        std::cerr << error.what() << std::endl;
        out << "\n" << ParameterFileName << " does not make a run (the reason is on standard error); nothing was "
            << "written." << std::endl;
        return 1;
    }
}

}  // namespace tubeflow
