#include "engine/run/run_start.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <system_error>

#include "engine/input/output_path.h"
#include "engine/input/parameter_table.h"
#include "engine/loop/copies.h"
#include "results/image_profiles.h"
#include "results/format.h"
#include "results/molecule_index.h"
#include "results/read_back.h"
#include "results/region_batches.h"
#include "results/run_log.h"
#include "results/result_file.h"
#include "results/result_set_names.h"
#include "math/molecule_streams.h"
#include "results/statistics_export.h"

namespace tubeflow {

namespace {

// The copies of this run: what --copies asks for (auto: what the parameters
// choose), and at least 1 for a set already made with copies, whose counts
// are sums of copy weights. 0 for none. Throws InputError where copies would
// not be exact or the mode cannot take them.
int chooseCopies(const Options& options, const RunConfiguration& c, const std::string& Path, bool setHasCopies) {
    if (setHasCopies && !options.parallel) {
        throw InputError("tubeflow: " + Path + " holds a run made with rotated copies (Squares_Config1.txt); the "
                         "reference mode cannot continue it: continue it with --threads");
    }
    const int K = options.copiesAuto ? copiesFor(c, options.regionGiven ? options.region : nullptr) : options.copies;
    if ((K > 1 || setHasCopies) && c.ConfigurationCount > 0 && !copiesAreExact(c) && !copiesCanWalk(c)) {
        const std::string copies = setHasCopies ? Path + " holds a run made with rotated copies, which"
                                                : "--copies " + std::to_string(K);
        throw InputError("tubeflow: " + copies + " cannot be carried through this tube: its exit face dips below "
                         "the inlet plane (TubeLength " + valueText(c.TubeLength) + " is less than |tan ExitAngle| = " +
                         valueText(std::fabs(std::tan(toRadians(c.ExitAngle)))) + "), so no part of it is symmetric "
                         "about its axis for copies to split in; " +
                         (setHasCopies ? "start a new result set (another Path), every file is left as it was"
                                       : "run without --copies (auto takes none here)"));
    }
    if (setHasCopies) return std::max(K, 1);
    return K > 1 && c.ConfigurationCount > 0 ? K : 0;  // without placements there is nothing to copy onto
}

// What the files of the set in Path say of its weighting (nothing without
// placements, whose runs take no copies).
SetWeighting setWeightingOf(const std::string& Path, const RunConfiguration& c) {
    SetWeighting set;
    set.copies = c.ConfigurationCount > 0 && fileExists(resultFileName(Path, "Squares_Config1.txt"));
    set.tubeWeights = set.copies && fileExists(resultFileName(Path, TubeSquaresFileName));
    return set;
}

// The weighting of this run, decided once: what the earlier set holds (its
// files of second moments tell), the copies (chooseCopies) and whether they
// walk, which makes the tube's counts sums of copy weights. Throws
// InputError.
Weighting chooseWeighting(const Options& options, const RunConfiguration& c, const std::string& Path,
                          bool continued) {
    Weighting w;
    if (continued) w.set = setWeightingOf(Path, c);
    w.copies = chooseCopies(options, c, Path, w.set.copies);
    w.walks = w.copies > 0 && !copiesAreExact(c);
    return w;
}

// R2, the second moment of the region of --region or --centre, holds for the
// set when every run of it counted over that region: a fresh run with
// copies starts it, and so does one that continues a set without copies
// (whose molecules' weights were 0 or 1, so that their squares are their
// counts); a run over another region, or a set without it, leaves it out.
void keepRegionSquares(CheckedRun& run) {
    RunTallies& t = run.tallies;
    const CriterionRegion& r = run.region;
    const std::array<std::int32_t, 4> cells{r.row0, r.row1, r.column0, r.column1};
    const Weighting& w = run.weighting;
    const bool wholeMolecules = run.earlier.present && w.copies > 0 && !w.set.copies && !holdsRegionSquares(t);
    if (w.copies == 0 || (run.earlier.present && !wholeMolecules && t.R2Cells != cells)) {
        t.R2Cells = {0, -1, 0, -1};
        return;
    }
    if (!run.earlier.present || wholeMolecules) {
        t.R2Cells = cells;
        const ErrorCounts counts = errorCountsOf(run.configuration, t, r);
        for (int k = 0; k < MaxConfigurations; ++k) t.R.squares[k] = wholeMolecules ? counts.regions[k] : 0.0;
    }
}

// The batches of the region of --region or --centre (RegionBatches), kept
// in the parallel mode when every molecule of the set was counted into
// them: a fresh run starts them, a continued one reads them back when the
// set holds them over the same cells and placements. Otherwise the set
// holds none (a Batches_Region.txt of the set is written again as "None"),
// and a note says why. Throws InputError for a damaged file.
void keepRegionBatches(CheckedRun& run, const Options& options, std::vector<std::string>& notes) {
    RegionBatches& batches = run.tallies.Batches;
    const std::string name = resultFileName(run.parameters.Path, RegionBatchesFileName);
    const bool setHasFile = run.earlier.present && fileExists(name);
    batches = RegionBatches{};
    batches.setHasFile = setHasFile;
    const int placements = std::clamp(run.configuration.ConfigurationCount, 0, MaxConfigurations);
    if (!options.parallel || !options.regionGiven || placements == 0) return;
    const CriterionRegion& r = run.region;
    startRegionBatches(batches, {r.row0, r.row1, r.column0, r.column1}, placements);
    batches.setHasFile = setHasFile;
    const RunTallies& t = run.tallies;
    const double MolNum = t.TR + t.TRH + t.BS + t.UT;
    if (!run.earlier.present || MolNum == 0.0) return;
    const std::string none = "Note: " + name + ": this run keeps no batches of the region, and tubeflow-report "
                             "takes the errors of differences between placements as if they were independent: ";
    if (!setHasFile) {
        batches = RegionBatches{};
        notes.push_back(none + "the set's earlier molecules were counted without them (a run without --region "
                               "or --centre, or in the reference mode)");
        return;
    }
    const BatchesReadBack read = readRegionBatches(run.parameters.Path, batches, t.unitBits, t.TR, MolNum);
    if (!read.refusal.empty()) throw InputError(read.refusal);
    if (read.none || read.otherRegion) {
        batches = RegionBatches{};
        batches.setHasFile = true;
        notes.push_back(none + (read.none ? std::string("a run of the set kept none")
                                          : "the set's batches are over " + read.held + ", another region"));
    }
}

// Refuses a set without Squares_Config1.txt whose other files say that it
// was made with rotated copies. Throws InputError.
void refuseMissingCopySquares(const std::string& Path, const RunConfiguration& c) {
    std::string sign;
    const MoleculeIndex index = readMoleculeIndex(Path);
    if (index.error.empty() && index.copies > 0) {
        sign = resultFileName(Path, MoleculeIndexFileName) + " names rotated copies (Copies: " +
               std::to_string(index.copies) + ")";
    }
    for (int N = 2; sign.empty() && N <= std::min(c.ConfigurationCount, MaxConfigurations); ++N) {
        const std::string name = configurationFileName(Path, "Squares_Config", N);
        if (fileExists(name)) sign = "the set holds " + name;
    }
    if (sign.empty() && fileExists(resultFileName(Path, TubeSquaresFileName))) {
        sign = "the set holds " + resultFileName(Path, TubeSquaresFileName);
    }
    if (sign.empty()) return;
    throw InputError(configurationFileName(Path, "Squares_Config", 1) + " is missing, but " + sign +
                     ": the set was made with rotated copies, and its counts are sums of copy weights whose errors "
                     "need it; put it back; refusing to continue the earlier run, every file is left as it was");
}

// A directory whose Statistics_export_Config1.txt is gone but which holds
// the run log or Molecules.txt of a set: a fresh run would replace that set
// with one of its own molecules. Throws InputError.
void refuseSetWithoutMarker(const std::string& Path) {
    for (const std::string& name : {std::string(RunLogFileName), std::string(MoleculeIndexFileName)}) {
        const std::string file = resultFileName(Path, name);
        if (!fileExists(file)) continue;
        throw InputError(resultFileName(Path, "Statistics_export_Config1.txt") + " is missing, but " + file +
                         " belongs to a result set there: a fresh run would replace that set; put the file back "
                         "to continue it, or start anew in another Path (or an emptied directory); every file is "
                         "left as it was");
    }
}

// Takes the result set for this run (or, for --check, watches it) and, for a
// run, completes first a publish that an earlier run did not finish. Throws
// InputError.
void takeResultSet(CheckedRun& run, const Options& options) {
    const std::string& Path = run.parameters.Path;
    const std::string record = resultFileName(Path, CommitRecordName);
    if (options.check) {
        run.lock = shareResultSet(Path);
        if (fileExists(record)) {
            throw InputError("tubeflow: " + record + " records a publish of result files that a run did not finish; "
                             "the next run completes it before anything else (tubeflow without --check)");
        }
        return;
    }
    run.lock = lockResultSet(Path);
    const RollForward rolled = completeInterruptedPublish(record, resultSetEntryNames(run.configuration.ConfigurationCount));
    if (!rolled.error.empty()) throw InputError(rolled.error);
    if (rolled.found) {
        std::cerr << "tubeflow: an earlier run stopped while it replaced the result files in "
                  << (Path.empty() ? std::string("the working directory") : Path) << "; its new set is completed now ("
                  << rolled.renamed << " file" << (rolled.renamed == 1 ? "" : "s") << " renamed into place, as "
                  << record << " listed)" << std::endl;
    }
}

// --total N: this run transmits what the set lacks of N; TargetTransmitted
// of the file is not used. Throws InputError when one run cannot add that
// many.
void applyTotal(CheckedRun& run, const Options& options) {
    run.total.heldBefore = run.earlier.present ? run.tallies.TR : 0.0;
    const double missing = static_cast<double>(options.total) - run.total.heldBefore;  // whole counts below 2^53: exact
    if (missing > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        throw InputError("tubeflow: --total " + std::to_string(options.total) + " asks this run for " +
                         valueText(missing) + " more transmitted molecules, one run adds at most " +
                         std::to_string(std::numeric_limits<std::int32_t>::max()) +
                         "; run with a smaller --total first and again with the larger one");
    }
    run.total.reached = missing <= 0.0;
    // With walking copies TR is a sum of copy weights: what is missing of a
    // whole molecule is one more.
    run.configuration.TargetTransmitted = run.total.reached ? 0 : static_cast<std::int32_t>(std::ceil(missing));
}

// The files of copies of an earlier set in Path together, as the files
// present say it was made (`set`). Throws InputError.
void checkFilesOfCopies(const std::string& Path, const RunConfiguration& c, const SetWeighting& set) {
    // A set with copies of this tube (tilted face or hole) had them walk,
    // and its tube counts are sums of their weights: the file of their
    // second moments belongs to it.
    if (set.copies && !copiesAreExact(c) && !set.tubeWeights) {
        throw InputError(resultFileName(Path, TubeSquaresFileName) +
                         " is missing, but the set holds Squares_Config1.txt of rotated copies that walked from "
                         "below the tilted exit face or the hole, whose tube counts are sums of copy weights: the "
                         "files do not belong to one run; refusing to continue the earlier run, every file is left "
                         "as it was");
    }
    // A set of copies without its first squares file would be read as
    // one of whole molecules, and refused for its weighted counts.
    if (!set.copies && c.ConfigurationCount > 0) refuseMissingCopySquares(Path, c);
    // Copies of a straight exit without a hole are made at the exit: the
    // tube counts stay whole, and no run of this tube writes the file.
    if (set.tubeWeights && copiesAreExact(c)) {
        throw InputError(resultFileName(Path, TubeSquaresFileName) +
                         " is present, but the rotated copies of this tube (a straight exit face without a hole) "
                         "are made at the exit and its tube counts are whole molecules: the file belongs to "
                         "another set; refusing to continue the earlier run, every file is left as it was");
    }
}

// The earlier set that the run continues, checked and read back into the
// run's tallies: the same simulation, its files of copies together, the
// headroom of its sums, its origin (Runs.txt, Molecules.txt) and seeds. Its
// counts go on in the units of copies where this run has them.
void continueEarlierSet(CheckedRun& run, const Options& options) {
    const RunConfiguration& c = run.configuration;
    const Weighting& w = run.weighting;
    const bool setHasCopies = w.set.copies;
    checkSameSimulation(run.parameters, c);
    checkFilesOfCopies(run.parameters.Path, c, w.set);
    const bool rounded = readBackEarlierRun(run.parameters.Path, c, run.tallies);
    // With --total the run adds what the set lacks of it (applyTotal, once
    // the set is read), not the file's TargetTransmitted: a long run killed after
    // a checkpoint is finished with --total.
    const double added = options.total > 0 ? std::max(std::ceil(options.total - run.tallies.TR), 0.0)
                                           : std::max(c.TargetTransmitted, 0);
    checkCountHeadroom(run.parameters.Path, run.tallies, added, w, c.ConfigurationCount);
    // An earlier run without copies goes on in the units of copies: from here
    // on the tallies count in the units of the run's weighting.
    if (w.copies > 0 && !setHasCopies) takeIntoCopyUnits(c, run.tallies);
    if (w.walks && !w.set.tubeWeights) takeTubeIntoCopyUnits(c, run.tallies);
    const RunTallies& t = run.tallies;
    run.earlier.MolNum = t.TR + t.TRH + t.BS + t.UT;
    run.earlier.TR = t.TR;
    std::array<std::int32_t, 4> seeds{};
    const bool seedsRecorded = earlierRunSeeds(run.parameters, c, seeds);
    const PhiloxKey summaryKey = makePhiloxKey(seeds);
    run.earlier.origin = checkSetOrigin(run.parameters.Path, run.earlier.MolNum, run.earlier.TR, rounded, options,
                                seedsRecorded ? &summaryKey : nullptr);
    run.firstMolecule = run.earlier.origin.firstMolecule;
    // The copies line of Molecules.txt and the squares files come together.
    const MoleculeIndex& index = run.earlier.origin.index;
    if (index.present && (index.copies > 0) != setHasCopies && c.ConfigurationCount > 0) {
        throw InputError(resultFileName(run.parameters.Path, MoleculeIndexFileName) +
                         (setHasCopies ? " has no line \"Copies: \" but the set holds Squares_Config1.txt"
                                       : " names rotated copies but the set has no Squares_Config1.txt") +
                         ": the files do not belong to one run; refusing to continue the earlier run, every file "
                         "is left as it was");
    }
    if (!options.parallel) run.earlier.seeds = compareWithEarlierSeeds(run.parameters, c);
}

// The parallel mode's workers, each with its own tallies and copy of the
// configuration: threads that cannot start, or tallies that do not fit, are
// refused naming the thread count.
void startWorkers(CheckedRun& run, const Options& options, const std::string& fileName) {
    const RunConfiguration& c = run.configuration;
    const int threads = options.threads > 0 ? options.threads : availableCores();
    try {
        run.workers = std::make_unique<ParallelWorkers>(c, threads, run.weighting, options.isa);
        // The workers mark the region's cells of every transmitted
        // molecule: for the target error and the batches.
        if (options.regionGiven) run.workers->run.geometry.criterion = run.region;
    } catch (const std::system_error& error) {
        throw InputError("tubeflow: could not start " + std::to_string(threads) + " worker threads (" +
                         error.what() + "); try fewer with --threads N");
    } catch (const std::exception&) {
        throw InputError(fileName + ": not enough memory for the tallies of " +
                         std::to_string(threads) + " worker threads with " +
                         std::to_string(c.ConfigurationCount) + " substrate maps of MapCells " +
                         std::to_string(c.MapCells) + " by " + std::to_string(c.MapCells) +
                         " cells; try fewer with --threads N");
    }
}

}  // namespace

std::string totalReachedLine(const CheckedRun& run, const Options& options) {
    return "tubeflow: the result set in " + run.parameters.Path + " already holds " + valueText(run.total.heldBefore) +
           " transmitted molecules (TR), at least the " + std::to_string(options.total) +
           " of --total: nothing to run, every file is left as it was.";
}

CheckedRun checkRun(const ParameterSet& parameters, std::vector<std::string>& warnings, const Options& options) {
    CheckedRun run;
    run.parameters = parameters;
    const std::string& fileName = options.parameterFile;
    run.configuration = makeRunConfiguration(run.parameters, fileName, &warnings);
    const RunConfiguration& c = run.configuration;
    checkOutputDirectory(run.parameters.Path, fileName);
    run.region = options.regionGiven ? criterionRegion(c, options.region, options.regionOption, warnings)
                                     : angularWindowRegion(c);
    takeResultSet(run, options);
    run.earlier.present = fileExists(resultFileName(run.parameters.Path, "Statistics_export_Config1.txt"));
    if (!run.earlier.present) refuseSetWithoutMarker(run.parameters.Path);
    run.weighting = chooseWeighting(options, c, run.parameters.Path, run.earlier.present);
    const Weighting& w = run.weighting;
    // Made before anything is written, so that maps too large for this
    // machine are refused with every file left as it was.
    checkRunMemory(c, fileName, w.copies > 0);
    try {
        run.tallies = makeTallies<RunTallies>(c, w.copies > 0);
    } catch (const std::exception&) {  // bad_alloc, or a size beyond what a vector can hold
        throw InputError(memoryRefusal(c, fileName, w.copies > 0));
    }
    // The tallies count in the run's units; an earlier set is read back in
    // its own, and continueEarlierSet takes it into the run's.
    run.tallies.unitBits = (run.earlier.present ? w.set.copies : w.copies > 0) ? CopyUnitBits : 0;
    run.tallies.tubeUnitBits = (run.earlier.present ? w.set.tubeWeights : w.walks) ? CopyUnitBits : 0;
    if (run.earlier.present) continueEarlierSet(run, options);
    if (options.regionGiven) keepRegionSquares(run);
    else run.tallies.R2Cells = {0, -1, 0, -1};
    keepRegionBatches(run, options, warnings);
    if (w.walks && run.earlier.present && !w.set.tubeWeights) startTransmissionProducts(c, run.tallies, run.region);
    // Before the workers, which take their own copy of the configuration.
    if (options.total > 0) applyTotal(run, options);
    if (options.parallel) startWorkers(run, options, fileName);
    if (!run.earlier.present && c.TargetTransmitted <= 0) {
        const std::size_t v = positionOf(Parameter::TargetTransmitted, c.ConfigurationCount);
        warnings.push_back("Note: " + fileName + " " + parameterAt(v, c.ConfigurationCount) +
                           " is " + std::to_string(c.TargetTransmitted) +
                           ": this fresh run follows no molecule; it writes the geometry file and result files of "
                           "zero counts, whose coefficients read -nan");
    }
    return run;
}

RunTallies readBackResultSet(const ParameterSet& parameters, const RunConfiguration& c) {
    const SetWeighting set = setWeightingOf(parameters.Path, c);
    checkFilesOfCopies(parameters.Path, c, set);
    RunTallies tallies = makeTallies<RunTallies>(c, set.copies);
    tallies.unitBits = set.copies ? CopyUnitBits : 0;
    tallies.tubeUnitBits = set.tubeWeights ? CopyUnitBits : 0;
    readBackEarlierRun(parameters.Path, c, tallies);
    return tallies;
}

}  // namespace tubeflow
