/*
 * Carries a checked run through its molecule loop in one of three ways: sequential streams in one
 * process, worker threads in one process, or workers over MPI ranks. Whether the run holds workers
 * picks the first way, and the number of ranks separates the other two. Each adds its counts to
 * the run's tallies in place and hands back the number transmitted and the stop signal, so that
 * the caller reports and writes the set alike for all. The draws of the sequential streams are
 * judged separately, after the set is written.
 */
#include "engine/run/run_modes.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "engine/loop/copies.h"
#include "engine/loop/simulation.h"
#include "engine/parallel/parallel_ranks.h"
#include "engine/parallel/parallel_run.h"
#include "engine/parallel/ranks.h"
#include "engine/run/stop_signals.h"
#include "math/random.h"

namespace tubeflow {

namespace {

// The reference mode's pressure-gradient regime, once per run.
void warnOfDirectionalPressureDrop() {
    std::cerr << "tubeflow: warning: the pressure drop of this run (PressureGradientEnabled 1) corrects each free "
                 "path by the direction of flight, so the gas a molecule meets depends on where it flies and a tube "
                 "does not transmit the same from either end (TubeLength 5, MeanFreePath 1 at the inlet and a drop "
                 "of 50 %: 0.227 from the inlet against 0.074 from the exit); tubeflow --threads samples the pressure drop "
                 "exactly, as a gas whose density falls linearly along the tube."
              << std::endl;
}

// Rank 0's messages of the run's loop over ranks, from the counts before
// and after it: how hard handing out the indices and gathering the block
// records worked it (doc/cluster.md models them).
std::string rankZeroMessagesLine(const RankMessages& before, const RankMessages& after, double seconds) {
    std::ostringstream line;
    line << "Rank 0's messages in " << seconds << " s of the loop: " << after.received - before.received
         << " received (" << after.receivedBytes - before.receivedBytes << " bytes), " << after.sent - before.sent
         << " sent (" << after.sentBytes - before.sentBytes << " bytes)";
    return line.str();
}

}  // namespace

std::int32_t runTheMolecules(CheckedRun& run, ProgressState& progress, const Options& options,
                             const ErrorTarget* errorTarget, std::uint64_t& nextMolecule, int& signalNumber,
                             const Checkpoints* checkpoints) {
    // checkRun starts workers only for the parallel mode, so a run without them is the reference
    // mode. This path leaves nextMolecule as the caller set it and ignores checkpoints.
    if (!run.workers) {
        if (run.configuration.PressureGradientEnabled && !run.configuration.MolecularFlowOnly) {
            warnOfDirectionalPressureDrop();
        }
        const std::int32_t transmitted =
            runMolecules(run.streams, run.configuration, run.tallies, progress, &stopSignal, errorTarget);
        // Read after the loop has returned, so a stop request that came too late to shorten the
        // loop still counts as an interruption.
        signalNumber = stopSignal;
        return transmitted;
    }
    // The other ranks' second moments are excesses from the start (their
    // first moments start at zero), summed into rank 0's here.
    if (run.weighting.copies > 0) holdSquaresAsExcess(run.tallies, run.weighting.copies);
    std::int32_t transmitted = 0;
    if (rankCount() > 1) {
        // Only rank 0 gets here, as the other ranks end in runOnOtherRank. The message counts are
        // running totals, so they are taken before the loop and subtracted afterwards: 120
        // received before and 1120 after are reported as 1000.
        const RankMessages before = messagesOfThisRank();
        const auto start = std::chrono::steady_clock::now();
        const RanksOutcome over =
            runMoleculesOverRanks(*run.workers, run.tallies, progress, &stopSignal, run.firstMolecule,
                                  static_cast<std::uint64_t>(options.blockSize), errorTarget, checkpoints);
        const std::chrono::duration<double> loop = std::chrono::steady_clock::now() - start;
        nextMolecule = over.outcome.nextMolecule;
        // The signal may have reached another rank, which this process's own stopSignal would not
        // show.
        signalNumber = over.signalNumber;
        reportRankShares(progress, over.moleculesByRank);
        writeProgressLine(progress, rankZeroMessagesLine(before, messagesOfThisRank(), loop.count()));
        transmitted = over.outcome.transmitted;
    } else {
        // Indices go on from run.firstMolecule, which continueEarlierSet takes from the earlier
        // set's origin; the next free index returns through nextMolecule to writeResultSet.
        const ParallelOutcome outcome = runMoleculesInParallel(*run.workers, run.tallies, progress, &stopSignal,
                                                               run.firstMolecule, options.blockSize, errorTarget,
                                                               checkpoints);
        nextMolecule = outcome.nextMolecule;
        signalNumber = stopSignal;
        transmitted = outcome.transmitted;
    }
    // Undoes holdSquaresAsExcess with the same number of copies. The caller computes errors and
    // writes the result files from these tallies next, so a return above this line would hand them
    // over still as excesses.
    if (run.weighting.copies > 0) releaseSquaresFromExcess(run.tallies, run.weighting.copies);
    return transmitted;
}

void warnOfStreamPeriods(const SequentialStreams& streams) {
    const std::uint64_t most = *std::max_element(streams.draws.begin(), streams.draws.end());
    // The most drawn stream decides alone. With the period of 10^8 draws, 10,000,000 draws pass
    // silently, while 12,345,678 are reported as 0.123 periods.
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

}  // namespace tubeflow
