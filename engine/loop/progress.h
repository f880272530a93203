#pragma once
// The run log: console lines and the progress file Path + "Progress.txt".
// Progress is the count of molecules transmitted in this run against
// TargetTransmitted, reported in steps of 5 percent with a time-to-go estimate.

#include <cstdint>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tubeflow {

struct ProgressState {
    std::time_t startTime = 0;            // origin of every elapsed time, whole seconds
    std::int32_t nextReportPercent = 5;   // the percentage the next report announces
    double previousReportElapsed = -1.0;  // seconds
    double lastShownMinutes = -1.0;       // whole-minute estimate last shown
    // The progress file, opened on a descriptor of its own (never through a
    // symbolic link); without a buffer every write fails and is said once.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> progressBuffer;
    std::ostream progressFile{nullptr};
    std::string progressFileName;
    bool progressFileWarned = false;  // a failed write was reported (once)
    std::ostream* console = nullptr;         // standard output unless a test redirects it
    std::time_t (*clock)() = nullptr;        // wall clock in whole seconds unless a test replaces it
};

// The local time in asctime form, 24 characters and a line feed.
std::string localTimeText(std::time_t time);

std::time_t now(const ProgressState& state);
std::ostream& consoleOf(ProgressState& state);

void printBanner(ProgressState& state);
// Opens Path + "Progress.txt" afresh. The log of the run that made the
// result set on disk is kept as Path + "Progress.previous.txt" until this run
// replaces the set (dropEarlierProgressLog): a run that fails, or is killed,
// leaves the set's own log beside its own. A link in either name is moved or
// removed, never followed.
void openProgressFile(ProgressState& state, const std::string& Path);
// After this run's result set is in place: the earlier log is of no set now.
void dropEarlierProgressLog(const std::string& Path);
// For a run that stops before its first molecule: the earlier log is put back
// as Progress.txt, in place of this run's.
void restoreEarlierProgressLog(const std::string& Path);
void reportContinuation(ProgressState& state, const std::string& Path);
void writeStartTime(ProgressState& state);

// The report for p = nextReportPercent, made when the threshold test passed.
void reportProgress(ProgressState& state);

// Called each time a molecule leaves through the exit, after
// transmittedThisRun has grown by one: reports p when floor(100 (k + 1) / N)
// exceeds p, that is when 100 (k + 1) >= (p + 1) N, in 64-bit integers.
inline void checkProgress(std::int32_t transmittedThisRun, std::int32_t TargetTransmitted, ProgressState& state) {
    const std::int64_t k = transmittedThisRun;
    const std::int64_t p = state.nextReportPercent;
    if (100 * (k + 1) < (p + 1) * std::int64_t{TargetTransmitted}) return;
    reportProgress(state);
}

// "The run was interrupted after K of N molecules." on the console, and the
// same as the last line of the progress file before its end time. K is
// written exactly: a whole number, or with copies that walk a sum of copy
// weights.
void reportInterruption(ProgressState& state, double transmitted, std::int64_t TargetTransmitted);

// Over MPI ranks, the line "Molecules run by each of the R MPI ranks: n0 n1
// ..." in the progress file: how the molecules of the run were shared.
void reportRankShares(ProgressState& state, const std::vector<std::uint64_t>& moleculesByRank);

// One more line of the progress file, as it stands (a line feed added).
void writeProgressLine(ProgressState& state, const std::string& line);

// "100 % done" (not after an interruption), the elapsed time and "Saved text
// files:"; returns the elapsed seconds handed to the writers.
double reportCompletion(ProgressState& state, bool interrupted = false);

// The end line of the progress file, which is then closed; returns the end
// time shown again by printClosingLines.
std::time_t writeEndTime(ProgressState& state);
void printClosingLines(ProgressState& state, std::time_t endTime);

}  // namespace tubeflow
