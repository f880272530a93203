#pragma once
// The run log of a result set, Path + "Runs.txt": one line for each run that
// added molecules to the set, so that the set says how it was made and a run
// can tell the generator of every molecule it holds. Tab-separated, with a
// heading line:
//
//   Start  Mode  Seed0  Seed1  Seed2  Seed3  Key  FirstMolecule  NextMolecule  Molecules  Transmitted  Version
//
// Start is the run's start in UTC (2026-12-18T22:40:00Z). Mode is
// "reference" (the four sequential streams of the seeds), "parallel" (the
// molecule streams of Key, molecules FirstMolecule up to NextMolecule - 1), or
// "earlier" for what the set held when a version that keeps the log first
// continued it. Molecules and Transmitted are what the run added to MolNum
// and TR. A field that does not apply is "-".

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "math/molecule_streams.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

constexpr const char* RunLogFileName = "Runs.txt";

enum class RunMode { Earlier, Reference, Parallel };

struct RunLogLine {
    std::string start = "-";
    RunMode mode = RunMode::Earlier;
    std::array<std::int64_t, 4> seeds{};  // not for Earlier
    PhiloxKey key{};                      // Parallel only
    std::uint64_t firstMolecule = 0;      // Parallel only
    std::uint64_t nextMolecule = 0;       // Parallel only
    double molecules = 0;                 // added to MolNum
    double transmitted = 0;               // added to TR
    std::string version = "-";
};

struct RunLog {
    bool present = false;  // the file exists
    std::vector<RunLogLine> lines;
    std::string error;     // one line naming the file and the line when it does not read
};

RunLog readRunLog(const std::string& Path);

// Writes the whole log as part of the open result set; false when it failed.
bool writeRunLog(const std::string& Path, const std::vector<RunLogLine>& lines, ResultSet* set = nullptr);

// The time in the form of the Start column.
std::string runLogTime(std::time_t time);

// The line number (from 1, the heading is line 1) of the last run of the
// parallel mode, 0 when there is none.
std::size_t lastParallelLine(const RunLog& log);

}  // namespace tubeflow
