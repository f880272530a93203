#include "engine/parallel/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "engine/parallel/worker_loop.h"

namespace tubeflow {

namespace {

// Runs one molecule, carried as itself or as rotated copies.
template <class Carry>
MoleculeEnd runOneMolecule(const MoleculeRun& run, MoleculeWorker& worker, const StopRequest* stop, Carry&& carry) {
    return followMolecule<CheaperForms>(worker.streams, run.configuration, run.geometry, worker.tallies,
                                        worker.crossings, worker.path, worker.molecule, stop,
                                        std::forward<Carry>(carry));
}

// The criterion regions a transmitted molecule landed in, into its block's
// record: one cell of each as itself.
void recordRegions(BlockRecord& record, const MoleculeState& m, const PlainCarry<CheaperForms>&) {
    record.regions.push_back(m.regionPlacements);
    for (std::uint32_t bits = m.regionPlacements; bits != 0; bits &= bits - 1) {
        record.cells.push_back(m.regionCells[__builtin_ctz(bits)]);
    }
}

// As rotated copies: its copies in each region, and in each cell of it.
void recordRegions(BlockRecord& record, const MoleculeState& m, const RotatedCopies<CheaperForms>& carry) {
    const CopyCarrier& carrier = *carry.carrier;
    record.regions.push_back(m.regionPlacements);
    std::size_t at = 0;  // in carrier.regionCells
    for (std::uint32_t bits = m.regionPlacements; bits != 0; bits &= bits - 1) {
        const int k = __builtin_ctz(bits);
        record.weights.push_back(carrier.regionCopies[k]);
        record.spans.push_back(carrier.regionSpans[k]);
        for (std::uint32_t j = 0; j < carrier.regionSpans[k]; ++j, ++at) {
            record.cells.push_back(carrier.regionCells[at].first);
            record.cellCopies.push_back(carrier.regionCells[at].second);
        }
    }
}

template <class Carry>
BlockRecord runBlockCarried(const MoleculeRun& run, MoleculeWorker& worker, std::uint64_t first, std::uint64_t count,
                            const StopRequest* stop, const std::atomic<bool>* enough, Carry carry) {
    BlockRecord record;
    record.first = first;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
        if (enough != nullptr && enough->load(std::memory_order_relaxed)) break;
        worker.streams.startMolecule(first + i);
        const MoleculeEnd end = runOneMolecule(run, worker, stop, carry);
        if (end == MoleculeEnd::Abandoned) break;
        ++record.count;
        if (end == MoleculeEnd::Transmitted) {
            record.transmitted.push_back(static_cast<std::uint32_t>(i));
            recordRegions(record, worker.molecule, carry);
            ++worker.transmittedSinceFlush;
        }
    }
    return record;
}

}  // namespace

PrefixErrorStop makePrefixErrorStop(const RunConfiguration& c, const RunTallies& tallies,
                                    const ErrorTarget* errorTarget, int copies) {
    PrefixErrorStop errorStop;
    if (errorTarget == nullptr) return errorStop;
    errorStop.target = *errorTarget;
    errorStop.start = errorCountsOf(c, tallies, errorTarget->region);
    errorStop.copies = copies;
    errorStop.start.weighted = errorStop.start.weighted || copies > 0;
    return errorStop;
}

MoleculeRun makeMoleculeRun(const RunConfiguration& configuration, int copies) {
    MoleculeRun run;
    run.copies = copies;
    run.configuration = configuration;
    run.geometry = makeRunGeometry(configuration);
    run.key = makePhiloxKey(configuration.Seeds);
    return run;
}

MoleculeWorker::MoleculeWorker(const MoleculeRun& run)
    : streams(run.key), tallies(makeTallies<WorkerTallies>(run.configuration, run.copies > 0)),
      crossings(makeCrossingTally(run.geometry.planes)),
      path(makeMoleculePath(run.geometry)) {
    if (run.copies > 0) carrier = makeCopyCarrier(run.configuration, run.copies);
    // The tallies written on every flight in blocks of their own cache lines.
    crossings.cells.reserve(crossings.cells.size() + 16);
}

bool flushBefore(const MoleculeWorker& worker, std::uint64_t molecules, const MoleculeRun& run) {
    const std::uint64_t most = std::numeric_limits<std::uint32_t>::max() /
                               static_cast<std::uint64_t>(std::max(run.configuration.ConfigurationCount, 1)) /
                               static_cast<std::uint64_t>(std::max(run.copies, 1));
    return worker.transmittedSinceFlush + molecules > most;
}

void addWorkerTallies(RunTallies& into, MoleculeWorker& worker, int sign) {
    addCrossings(worker.crossings, worker.tallies.TRflux, worker.tallies.BSflux);
    addSectionProfile(worker.path.profile, &worker.tallies);
    const int K = worker.carrier.K;
    addTallies(into, worker.tallies, sign, countScale(K, into.unitBits));
    flushListedMaps(worker.tallies);
}

void bindWorkers(ParallelWorkers& team, RunTallies& tallies, int sign) {
    for (auto& worker : team.workers) {
        bindListedMaps(worker->tallies, tallies, sign, countScale(worker->carrier.K, tallies.unitBits));
    }
}

BlockRecord runMoleculeBlock(const MoleculeRun& run, MoleculeWorker& worker, std::uint64_t first, std::uint64_t count,
                             const StopRequest* stop, const std::atomic<bool>* enough) {
    if (run.copies > 0) {
        return runBlockCarried(run, worker, first, count, stop, enough, RotatedCopies<CheaperForms>{&worker.carrier});
    }
    return runBlockCarried(run, worker, first, count, stop, enough, PlainCarry<CheaperForms>{});
}

ParallelWorkers::ParallelWorkers(const RunConfiguration& configuration, int threads, int copies)
    : run(makeMoleculeRun(configuration, copies)), team(threads) {
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<MoleculeWorker>(run));
}

ParallelOutcome runMoleculesInParallel(ParallelWorkers& team, RunTallies& tallies, ProgressState& progress,
                                       const StopRequest* stop, std::uint64_t firstMolecule,
                                       std::uint64_t blockSize, const ErrorTarget* errorTarget) {
    const RunConfiguration& c = team.run.configuration;
    ParallelOutcome outcome;
    outcome.nextMolecule = firstMolecule;
    if (c.TargetTransmitted <= 0) return outcome;
    blockSize = std::clamp<std::uint64_t>(blockSize, 1, std::numeric_limits<std::uint32_t>::max());

    if (errorTarget != nullptr) team.run.geometry.criterion = errorTarget->region;
    const PrefixErrorStop errorStop = makePrefixErrorStop(c, tallies, errorTarget, team.run.copies);
    RunPrefix prefix(firstMolecule, c.TargetTransmitted, errorTarget != nullptr ? &errorStop : nullptr);
    WorkerLoop loop(static_cast<int>(team.workers.size()), blockSize, prefix.reachedTarget());
    CountedBlocks source(firstMolecule, blockSize, prefix);
    bindWorkers(team, tallies, +1);

    // Progress from this thread, for the transmissions of the complete prefix.
    std::int32_t reported = 0;
    const auto reportProgressSoFar = [&]() {
        std::int64_t transmitted;
        {
            std::lock_guard<std::mutex> lock(loop.mutex);
            transmitted = prefix.transmitted();
        }
        while (reported < transmitted) checkProgress(++reported, c.TargetTransmitted, progress);
    };
    team.team.run([&](int w) { runBlocks(w, team, tallies, source, loop, stop); }, reportProgressSoFar);
    reportProgressSoFar();

    outcome.nextMolecule = prefix.end();
    outcome.transmitted = static_cast<std::int32_t>(prefix.transmitted());
    addAllWorkerTallies(team, tallies, +1);
    takeBackFrom(outcome.nextMolecule, loop.ran, team, tallies, blockSize);
    return outcome;
}

void addAllWorkerTallies(ParallelWorkers& team, RunTallies& tallies, int sign) {
    for (auto& worker : team.workers) {
        addWorkerTallies(tallies, *worker, sign);
        worker->transmittedSinceFlush = 0;
    }
}

void takeBackFrom(std::uint64_t end, const std::vector<std::vector<IndexRange>>& ran, ParallelWorkers& team,
                  RunTallies& tallies, std::uint64_t blockSize) {
    std::vector<IndexRange> excess;
    for (const std::vector<IndexRange>& mine : ran) {
        for (const IndexRange& r : mine) {
            const std::uint64_t from = std::max(r.first, end);
            if (from < r.first + r.count) excess.push_back({from, r.first + r.count - from});
        }
    }
    if (excess.empty()) return;
    bindWorkers(team, tallies, -1);
    std::mutex mutex;  // guards tallies
    std::atomic<std::size_t> nextRange{0};
    team.team.run([&](int w) {
        MoleculeWorker& worker = *team.workers[w];
        for (std::size_t i = nextRange.fetch_add(1); i < excess.size(); i = nextRange.fetch_add(1)) {
            flushIfFull(worker, std::max(blockSize, excess[i].count), team.run, mutex, tallies, -1);
            runMoleculeBlock(team.run, worker, excess[i].first, excess[i].count, nullptr, nullptr);
        }
    });
    addAllWorkerTallies(team, tallies, -1);
}

}  // namespace tubeflow
