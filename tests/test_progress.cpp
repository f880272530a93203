// The run log: when the progress reports come, and the console and
// progress-file lines, driven by a clock that the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "engine/loop/progress.h"
#include "tests/test_support.h"

namespace tubeflow::testing {
namespace {

std::time_t fakeNow = 0;
std::time_t fakeClock() { return fakeNow; }

constexpr std::time_t Start = 1234567890;

// A progress state that writes to a string and a progress file in a fresh
// directory, with the clock at Start.
struct Log {
    TempDir dir;
    std::ostringstream console;
    ProgressState state;

    Log() {
        fakeNow = Start;
        state.console = &console;
        state.clock = fakeClock;
        state.startTime = now(state);
        openProgressFile(state, dir.path() + "/");
    }
    std::string progressFile() const { return readFile(dir.file("Progress.txt")); }
};

// The percentage reported by each transmitted molecule of a run of N.
std::map<std::int32_t, std::int32_t> reportsOf(std::int32_t N) {
    Log log;
    std::map<std::int32_t, std::int32_t> reports;
    for (std::int32_t k = 1; k <= N; ++k) {
        const std::int32_t p = log.state.nextReportPercent;
        checkProgress(k, N, log.state);
        if (log.state.nextReportPercent != p) {
            EXPECT_EQ(log.state.nextReportPercent, p + 5);
            reports[k] = p;
        }
    }
    return reports;
}

TEST(Progress, ReportThresholds) {
    const auto hundred = reportsOf(100);
    EXPECT_EQ(hundred.begin()->first, 5);
    EXPECT_EQ(hundred.at(5), 5);
    EXPECT_EQ(hundred.at(10), 10);
    EXPECT_EQ(hundred.at(100), 100);
    EXPECT_EQ(hundred.size(), 20u);

    const auto thousand = reportsOf(1000);
    EXPECT_EQ(thousand.begin()->first, 59);
    EXPECT_EQ(thousand.at(59), 5);

    // Fewer than 20 molecules: one report per molecule, lagging behind.
    std::map<std::int32_t, std::int32_t> expectedTen;
    for (std::int32_t k = 1; k <= 10; ++k) expectedTen[k] = 5 * k;
    EXPECT_EQ(reportsOf(10), expectedTen);

    const auto fifty = reportsOf(50);
    EXPECT_EQ(fifty.at(45), 90);
    EXPECT_EQ(fifty.at(47), 95);
    EXPECT_EQ(fifty.at(50), 100);
    EXPECT_EQ(fifty.count(46) + fifty.count(48) + fifty.count(49), 0u);
}

TEST(Progress, ThresholdNearTheIntegerLimit) {
    const std::int32_t N = 2147483647;
    // 95 percent comes at the first k with 100 (k + 1) >= 96 N.
    const std::int64_t first = (96 * std::int64_t{N} + 99) / 100 - 1;
    Log log;
    log.state.nextReportPercent = 95;
    checkProgress(static_cast<std::int32_t>(first - 1), N, log.state);
    EXPECT_EQ(log.state.nextReportPercent, 95);
    checkProgress(static_cast<std::int32_t>(first), N, log.state);
    EXPECT_EQ(log.state.nextReportPercent, 100);
    // floor(100 (N + 1) / N) is 100 for N above 100: no report for 100 percent.
    checkProgress(N, N, log.state);
    EXPECT_EQ(log.state.nextReportPercent, 100);
}

TEST(Progress, ReportLines) {
    Log log;
    writeStartTime(log.state);
    // Seconds after the start at each report, and the console line it gives.
    struct Step {
        std::time_t elapsed;
        const char* console;
        const char* file;
    };
    const Step steps[] = {
        {0, "5 % done: < 1 min to go", "5 % (1 s)"},   // the first interval is E + 1
        {0, "10 % done", "10 % (0 s)"},                // same second: no estimate
        {60, "15 % done: 17 min to go", "15 % (60 s)"},  // 85 * 60 / 300 = 17
        {120, "20 % done: 16 min to go", "20 % (60 s)"},
        {184, "25 % done", "25 % (64 s)"},             // 75 * 64 / 300 = 16 again
        {190, "30 % done: 1 min to go", "30 % (6 s)"},  // 70 * 6 / 300 = 1.4
        {10000190, "35 % done: 2.16667e+06 min to go", "35 % (1e+07 s)"},
    };
    std::string console, file = "Start time: " + localTimeText(Start);
    for (const Step& step : steps) {
        fakeNow = Start + step.elapsed;
        reportProgress(log.state);
        console += std::string(step.console) + "\n";
        file += std::string(step.file) + "\n";
        EXPECT_EQ(log.console.str(), console) << step.console;
        EXPECT_EQ(log.progressFile(), file) << step.file;  // each report line is flushed at once
    }
    EXPECT_EQ(log.state.nextReportPercent, 40);

    fakeNow = Start + 10000200;
    const std::time_t end = writeEndTime(log.state);
    EXPECT_EQ(end, fakeNow);
    EXPECT_EQ(log.progressFile(), file + "End time: " + localTimeText(end));
}

TEST(Progress, ConsoleOfARun) {
    Log log;
    printBanner(log.state);
    reportContinuation(log.state, "runs/a/");
    fakeNow = Start + 185;
    EXPECT_EQ(reportCompletion(log.state), 185.0);
    printClosingLines(log.state, Start);
    const std::string time = localTimeText(Start);
    ASSERT_EQ(time.size(), 25u);
    EXPECT_EQ(time.back(), '\n');
    EXPECT_EQ(log.console.str(),
              "* * * * * * * * * * *\n\n"
              "The simulation runs/a/ is continued.\n"
              "100 % done\n\n"
              "Elapsed time: 3 min 5 s\n\n"
              "Saved text files:\n\n"
              "C++ simulation finished on " + time + "\n"
              "***************************************************\n\n");
}

TEST(Progress, ElapsedTime) {
    const std::pair<std::time_t, const char*> cases[] = {
        {0, "Elapsed time: 0 s"},          {59, "Elapsed time: 59 s"},         {60, "Elapsed time: 1 min 0 s"},
        {185, "Elapsed time: 3 min 5 s"}, {3601, "Elapsed time: 60 min 1 s"},
    };
    for (const auto& [elapsed, line] : cases) {
        Log log;
        fakeNow = Start + elapsed;
        EXPECT_EQ(reportCompletion(log.state), static_cast<double>(elapsed));
        EXPECT_EQ(log.console.str(), "100 % done\n\n" + std::string(line) + "\n\nSaved text files:\n");
    }
}

TEST(Progress, StandardOutputAndWallClockByDefault) {
    ProgressState state;
    EXPECT_EQ(&consoleOf(state), &std::cout);
    const std::time_t before = std::time(nullptr);
    const std::time_t t = now(state);
    EXPECT_LE(before, t);
    EXPECT_LE(t, std::time(nullptr));
}

}  // namespace
}  // namespace tubeflow::testing
