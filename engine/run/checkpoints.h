#pragma once
// The checkpoints of a parallel run (--checkpoint-every, every 10 min by
// default): the set of each, written on a thread of its own while the
// workers run on, through the same publish as the set of the run's end, and
// the line that tells it on the console and in Progress.txt.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "engine/input/options.h"
#include "engine/loop/progress.h"
#include "engine/parallel/parallel_run.h"
#include "engine/run/run_start.h"

namespace tubeflow {

class CheckpointWriter {
public:
    // For `run` (read only while a set is written), whose summary text was
    // made at its start, its progress log and its start time.
    CheckpointWriter(const CheckedRun& run, const Options& options, const std::string& summaryText,
                     ProgressState& progress);
    ~CheckpointWriter();  // waits for a write under way
    CheckpointWriter(const CheckpointWriter&) = delete;
    CheckpointWriter& operator=(const CheckpointWriter&) = delete;

    // What the molecule loop is given; nullptr for a run without checkpoints
    // (the reference mode, --checkpoint-every off).
    const Checkpoints* plan() const { return plan_.everySeconds > 0.0 ? &plan_ : nullptr; }

    // Waits for a write under way and tells it: before the run's end writes
    // its own set.
    void finish();

    // After finish(): true when a checkpoint's set was published, with the
    // MolNum and TR of the last one published (what the set on disk holds
    // should the set of the run's end not be published).
    bool published(double& molecules, double& transmitted) const {
        molecules = publishedMolecules_;
        transmitted = publishedTransmitted_;
        return anyPublished_;
    }

private:
    bool ready();
    void write(RunTallies&& tallies, std::uint64_t end, double heldSeconds);
    void tell();

    const CheckedRun& run_;
    std::string summaryText_;
    ProgressState& progress_;
    std::int64_t total_;  // the --total that finishes the run after a kill
    bool totalGiven_;
    Checkpoints plan_;
    // The checkpoint under way or last written.
    std::thread thread_;
    std::atomic<bool> written_{false};
    std::unique_ptr<RunTallies> tallies_;
    int number_ = 0;
    std::uint64_t end_ = 0;
    double molecules_ = 0.0;    // MolNum of its set
    double transmitted_ = 0.0;  // TR of its set
    double heldSeconds_ = 0.0;
    double writeSeconds_ = 0.0;
    std::time_t takenAt_ = 0;    // when its molecules were set apart: the elapsed time of its files
    std::time_t writtenAt_ = 0;  // when its set was in place
    bool published_ = false;
    bool anyPublished_ = false;
    double publishedMolecules_ = 0.0;
    double publishedTransmitted_ = 0.0;
};

}  // namespace tubeflow
