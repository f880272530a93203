/*
 * Hands each checkpoint to a thread of its own and reports it once that thread is done, with at
 * most one write under way. plan_ carries the two entry points: ready() joins and reports a
 * finished write, and only then may write() take new tallies, because assigning to a thread still
 * joinable ends the program. The fields of a checkpoint are filled before its thread starts and
 * read back after the join; written_ alone is polled in between.
 */
#include "engine/run/checkpoints.h"

#include <chrono>
#include <iostream>
#include <new>
#include <sstream>
#include <system_error>

#include "engine/loop/copies.h"
#include "engine/run/result_writing.h"
#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

namespace {

// Seconds as the checkpoint line gives them: "0.84 s".
std::string secondsText(double seconds) {
    std::ostringstream text;
    text.precision(seconds < 10.0 ? 2 : 3);
    text << seconds << " s";
    return text.str();
}

}  // namespace

CheckpointWriter::CheckpointWriter(const CheckedRun& run, const Options& options, const std::string& summaryText,
                                   ProgressState& progress)
    : run_(run), summaryText_(summaryText), progress_(progress) {
    totalGiven_ = options.total > 0;
    // Without --total the goal is the transmitted count the run starts with plus its own target:
    // 200 and 1000 give 1200, which the told command can aim at from whatever checkpoint is on
    // disk.
    total_ = options.total > 0 ? options.total
                               : static_cast<std::int64_t>(run.tallies.TR) + run.configuration.TargetTransmitted;
    if (!run.workers || !options.parallel) return;
    plan_.everySeconds = options.checkpointSeconds;
    // Both callbacks capture this, so the plan must not be used after the writer is gone.
    plan_.ready = [this]() { return ready(); };
    plan_.write = [this](RunTallies&& tallies, std::uint64_t end, double heldSeconds) {
        write(std::move(tallies), end, heldSeconds);
    };
}

CheckpointWriter::~CheckpointWriter() {
    if (thread_.joinable()) thread_.join();
}

bool CheckpointWriter::ready() {
    if (!thread_.joinable()) return true;
    // Returns at once while the write goes on, so the caller is not held up; the join below has
    // next to nothing left to wait for.
    if (!written_.load()) return false;
    thread_.join();
    tell();
    return true;
}

void CheckpointWriter::finish() {
    if (!thread_.joinable()) return;
    thread_.join();
    tell();
}

void CheckpointWriter::write(RunTallies&& tallies, std::uint64_t end, double heldSeconds) {
    ++number_;
    end_ = end;
    heldSeconds_ = heldSeconds;
    takenAt_ = std::time(nullptr);
    // Summed before the move below, after which the caller's tallies can no longer be relied on.
    molecules_ = tallies.TR + tallies.TRH + tallies.BS + tallies.UT;
    transmitted_ = tallies.TR;
    published_ = false;
    written_.store(false);
    tallies_ = std::make_unique<RunTallies>(std::move(tallies));
    try {
        thread_ = std::thread([this]() {
            const auto start = std::chrono::steady_clock::now();
            // The console lists the files of the run's end only.
            listWrittenFiles(false);
            RunTallies& t = *tallies_;
            if (run_.weighting.copies > 0) releaseSquaresFromExcess(t, run_.weighting.copies);
            // Counts up to when the tallies were taken, so the time spent writing stays out:
            // started at 1000, taken at 1600 and written by 1603 gives 600.
            const double elapsed = static_cast<double>(takenAt_ - progress_.startTime);
            try {
                published_ = writeResultSet(run_, summaryText_, t, elapsed, end_, progress_.startTime).published;
            } catch (const std::bad_alloc&) {
                // The set open on this thread removes its temporaries.
                std::cerr << "tubeflow: warning: no memory to write checkpoint " << number_
                          << "; every earlier file is as it was" << std::endl;
            }
            // Progress.txt is now the log of the run that made the set on disk.
            if (published_) {
                dropEarlierProgressLog(run_.parameters.Path);
                // Changed only on success, so after a later failed write these still describe the
                // last set published.
                anyPublished_ = true;
                publishedMolecules_ = molecules_;
                publishedTransmitted_ = transmitted_;
            }
            tallies_.reset();
            writeSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            writtenAt_ = std::time(nullptr);
            // Must stay last: once ready() sees true, every field set above is complete and the
            // thread is about to end.
            written_.store(true);
        });
    } catch (const std::system_error& error) {
        // thread_ stays not joinable here, so the next ready() allows another checkpoint and
        // tell() never reports this one.
        tallies_.reset();
        std::cerr << "tubeflow: warning: no thread to write checkpoint " << number_ << ": " << error.what()
                  << "; the run goes on" << std::endl;
    }
}

// "Checkpoint 2 (Mon Jan  4 20:15:03 2027): ..." on the console and in the
// progress file, with the time its set was in place.
void CheckpointWriter::tell() {
    std::string when = localTimeText(published_ ? writtenAt_ : takenAt_);
    if (!when.empty() && when.back() == '\n') when.pop_back();
    std::ostringstream line;
    line << "Checkpoint " << number_ << " (" << when << "): ";
    if (published_) {
        const std::string here = run_.parameters.Path.empty() ? std::string("the working directory")
                                                               : run_.parameters.Path;
        line << "the result set in " << here << " holds the molecules up to " << end_ << " (MolNum "
             << countText(molecules_) << ", TR " << countText(transmitted_) << "), set apart in "
             << secondsText(heldSeconds_) << " and written in " << secondsText(writeSeconds_)
             << "; after a kill the same command" << (totalGiven_ ? "" : " with --total " + std::to_string(total_))
             << " finishes the run.";
    } else {
        line << "not written (the cause is on standard error); the run goes on and writes its set at its end.";
    }
    // The progress file first: a console line seen before a kill is then in
    // the file too.
    progress_.progressFile << line.str() << std::endl;
    consoleOf(progress_) << line.str() << std::endl;
}

}  // namespace tubeflow
