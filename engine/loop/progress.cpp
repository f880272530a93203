/*
 * Reports a run's course on the console and in the log Progress.txt, both through one
 * ProgressState that holds the streams, the clock and the pace since the last report.
 * openProgressFile sets an earlier log aside and must precede the log writers; writeEndTime closes
 * the log, after which nothing more may be written to it. The earlier log can then be put back or
 * dropped. Log writes end in checkProgressFile, so a failing log costs one warning and not the
 * run. The caller sets startTime before elapsed times are asked for.
 */
#include "engine/loop/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "results/format.h"

namespace tubeflow {

namespace {

// The doubles nearest to 1/300 and 1/60: minutes to go from 5 percent of the
// run, and minutes from seconds.
constexpr double OneThreeHundredth = 1.0 / 300;
constexpr double OneSixtieth = 1.0 / 60;
// Pins the factor at compile time, so the minutes shown cannot shift through a different rounding.
static_assert(OneThreeHundredth == 0.0033333333333333335, "1/300 must round to the nearest double");
static_assert(OneSixtieth == 0.016666666666666666, "1/60 must round to the nearest double");

// Tied to OneThreeHundredth, which is 1 / (5 * 60): a change of the step needs a change there too.
constexpr int ReportStepPercent = 5;

constexpr const char* EarlierProgressLogName = "Progress.previous.txt";

// The clock counts whole seconds, so two quick reports can lie 0 s apart.
double elapsedSeconds(const ProgressState& state) { return static_cast<double>(now(state) - state.startTime); }

// The progress file is a report, not a result: a write that fails is said
// once on standard error and the run goes on.
void checkProgressFile(ProgressState& state) {
    // Silent without a file name, while the stream is good, and after the first warning.
    if (state.progressFileName.empty() || state.progressFile.good() || state.progressFileWarned) return;
    state.progressFileWarned = true;
    // Saved before the output below can change errno.
    const int error = errno;
    std::cerr << "Warning: cannot write the progress file " << state.progressFileName
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string())
              << "; the run goes on without it" << std::endl;
}

}  // namespace

std::string localTimeText(std::time_t time) {
    const std::tm* local = std::localtime(&time);
    // Callers rely on the text ending in a line feed, so a failed conversion still supplies one.
    if (local == nullptr) return "\n";
    // localtime and asctime use buffers shared by the whole process; the text is copied into the
    // returned string before another call can overwrite it.
    return std::asctime(local);
}

// A clock set in the state replaces the system time everywhere here, which makes the reported
// times repeatable.
std::time_t now(const ProgressState& state) { return state.clock != nullptr ? state.clock() : std::time(nullptr); }

std::ostream& consoleOf(ProgressState& state) { return state.console != nullptr ? *state.console : std::cout; }

void printBanner(ProgressState& state) {
    consoleOf(state) << "* * * * * * * * * * *" << std::endl << std::endl;
}

void openProgressFile(ProgressState& state, const std::string& Path) {
    state.progressFileName = resultFileName(Path, "Progress.txt");
    const std::string previous = resultFileName(Path, EarlierProgressLogName);
    struct stat status {};
    // A previous log there already is the set's own: the progress file beside
    // it is of a run that did not replace the set.
    // A directory in the name is left alone: the log then cannot be written.
    const bool earlierLog = ::lstat(state.progressFileName.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
    // A rename would overwrite the previous log, so the current one is deleted instead when a
    // previous one exists.
    if (earlierLog && ::lstat(previous.c_str(), &status) == 0) {
        ::unlink(state.progressFileName.c_str());
    } else if (earlierLog) {
        ::rename(state.progressFileName.c_str(), previous.c_str());
    }
    // Clears what the calls above may have left, such as ENOENT for a missing log, so that a
    // warning names the error of open.
    errno = 0;
    // O_EXCL makes open fail when the name is still taken, by a directory or a log that could not
    // be moved, instead of truncating what is there.
    const int descriptor = ::open(state.progressFileName.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    state.progressBuffer.reset();
    if (descriptor >= 0) {
        state.progressBuffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(descriptor, std::ios::out);
    }
    // The stream only borrows the buffer, which the state owns. Setting it resets the stream's
    // state, so the clear below must come second; badbit then turns later writes into no-ops.
    state.progressFile.rdbuf(state.progressBuffer.get());
    state.progressFile.clear(descriptor >= 0 ? std::ios::goodbit : std::ios::badbit);
    checkProgressFile(state);
}

void restoreEarlierProgressLog(const std::string& Path) {
    const std::string previous = resultFileName(Path, EarlierProgressLogName);
    struct stat status {};
    // Without a previous log nothing happens and the current one stays; otherwise the rename
    // replaces the current one.
    if (::lstat(previous.c_str(), &status) == 0) ::rename(previous.c_str(), resultFileName(Path, "Progress.txt").c_str());
}

// After this restoreEarlierProgressLog has nothing to put back. A missing file is no error, as the
// result is ignored.
void dropEarlierProgressLog(const std::string& Path) {
    ::unlink(resultFileName(Path, EarlierProgressLogName).c_str());
}

void reportContinuation(ProgressState& state, const std::string& Path) {
    consoleOf(state) << "The simulation " << Path << " is continued." << std::endl;
}

// The time text ends with its own line feed. Flushed at once: the line tells
// a reader of the file that the molecule loop has started.
void writeStartTime(ProgressState& state) {
    state.progressFile << "Start time: " << localTimeText(now(state)) << std::flush;
    checkProgressFile(state);
}

void reportProgress(ProgressState& state) {
    const std::int32_t p = state.nextReportPercent;
    const double E = elapsedSeconds(state);
    const double interval = E - state.previousReportElapsed;
    // Updated on each report, so the interval covers only the latest step and the estimate follows
    // changes of pace.
    state.previousReportElapsed = E;
    state.progressFile << p << " % (" << interval << " s)" << std::endl;
    checkProgressFile(state);

    std::ostream& console = consoleOf(state);
    // No pace can be derived from 0 s, so no time to go is shown.
    if (interval == 0.0) {
        console << p << " % done" << std::endl;
    } else {
        // Minutes to go for the 100 - p percent left, at the pace of the last 5.
        const double T = (100 - p) * interval * OneThreeHundredth;
        // At 20 percent with 31 s for the last step, T = 80 * 31 / 300 = 8.27, shown as 8 min.
        const double m = std::floor(T);
        // The time is shown only when its whole minutes change; otherwise the line gives the
        // percentage alone.
        if (m == state.lastShownMinutes) {
            console << p << " % done" << std::endl;
        } else {
            state.lastShownMinutes = m;
            if (m == 0.0) {
                console << p << " % done: < 1 min to go" << std::endl;
            } else {
                console << p << " % done: " << m << " min to go" << std::endl;
            }
        }
    }
    state.nextReportPercent = p + ReportStepPercent;
}

void reportInterruption(ProgressState& state, double transmitted, std::int64_t TargetTransmitted) {
    consoleOf(state) << "The run was interrupted after " << exactCount(transmitted) << " of " << TargetTransmitted
                     << " transmitted molecules." << std::endl;
    state.progressFile << "Interrupted after " << exactCount(transmitted) << " of " << TargetTransmitted
                       << " transmitted molecules" << std::endl;
    checkProgressFile(state);
}

void reportRankShares(ProgressState& state, const std::vector<std::uint64_t>& moleculesByRank) {
    state.progressFile << "Molecules run by each of the " << moleculesByRank.size() << " MPI ranks:";
    for (const std::uint64_t molecules : moleculesByRank) state.progressFile << ' ' << molecules;
    state.progressFile << std::endl;
    checkProgressFile(state);
}

void writeProgressLine(ProgressState& state, const std::string& line) {
    // std::endl flushes, so a failed write shows up in the check that follows.
    state.progressFile << line << std::endl;
    checkProgressFile(state);
}

double reportCompletion(ProgressState& state, bool interrupted) {
    std::ostream& console = consoleOf(state);
    if (!interrupted) console << 100 << " % done" << std::endl;
    const double E = elapsedSeconds(state);
    const double M = std::floor(E * OneSixtieth);
    console << std::endl;
    if (M == 0.0) {
        console << "Elapsed time: " << E << " s" << std::endl;
    } else {
        // 125 s shows as 2 min 5 s.
        console << "Elapsed time: " << M << " min " << static_cast<long long>(E) % 60 << " s" << std::endl;
    }
    // Only the heading; the file names are expected to follow from the caller.
    console << std::endl << "Saved text files:" << std::endl;
    return E;
}

std::time_t writeEndTime(ProgressState& state) {
    // Read once and returned, so printClosingLines can show the same time as the log.
    const std::time_t endTime = now(state);
    state.progressFile << "End time: " << localTimeText(endTime);
    state.progressFile.flush();
    // An error may surface only on closing, which returns null then; badbit passes it on to the
    // check.
    if (state.progressBuffer && state.progressBuffer->close() == nullptr) state.progressFile.setstate(std::ios::badbit);
    checkProgressFile(state);
    // Detaching sets badbit, so it must follow the check, or a good log would raise a warning. It
    // precedes the reset so that the stream never points to a destroyed buffer.
    state.progressFile.rdbuf(nullptr);
    state.progressBuffer.reset();
    return endTime;
}

void printClosingLines(ProgressState& state, std::time_t endTime) {
    std::ostream& console = consoleOf(state);
    // The time text brings its own line feed, so std::endl adds an empty line.
    console << std::endl << "C++ simulation finished on " << localTimeText(endTime) << std::endl;
    console << "***************************************************" << std::endl << std::endl;
}

}  // namespace tubeflow
