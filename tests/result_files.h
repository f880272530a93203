#pragma once
// Reading the result files of a run in tests: the counters of the tube
// statistics, the fields of a line; and the comparison of the result files of
// two runs, byte for byte except the lines that carry the time of a run: line
// 1 of Simulation_Summary.txt (the start time) and the "Elapsed Time = "
// lines of the statistics files. Progress.txt is all time stamps and is left
// out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace tubeflow::testing {

// The "KEY: value" lines of outDir/Statistics_Tube.txt.
inline std::map<std::string, double> tubeCounts(const std::string& outDir) {
    std::map<std::string, double> counts;
    for (const std::string& line : readLines(outDir + "/Statistics_Tube.txt")) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos || line.find(' ') < colon) continue;
        counts[line.substr(0, colon)] = std::strtod(line.c_str() + colon + 2, nullptr);
    }
    return counts;
}

// The non-empty fields of a line cut at `delimiter`, as numbers.
inline std::vector<double> fields(const std::string& line, char delimiter) {
    std::vector<double> values;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, delimiter)) {
        if (!field.empty()) values.push_back(std::strtod(field.c_str(), nullptr));
    }
    return values;
}

// The pieces of `text` between line feeds; the last piece is what follows
// the last line feed (empty when the text ends with one), so that joining the
// pieces with line feeds gives the text back byte for byte.
inline std::vector<std::string> splitAtLineFeeds(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The lines of a result file with the time lines replaced by a marker, and
// in Simulation_Summary.txt also the lines (counted from 0) in `summaryMask`.
inline std::vector<std::string> comparableLines(const std::string& fileName,
                                                const std::set<std::size_t>& summaryMask = {}) {
    std::vector<std::string> lines = splitAtLineFeeds(readFile(fileName));
    const bool summary = std::filesystem::path(fileName).filename() == "Simulation_Summary.txt";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("Elapsed Time = ", 0) == 0) lines[i] = "<elapsed time>";
        if (summary && (i == 0 || summaryMask.count(i) != 0)) lines[i] = "<masked>";
    }
    return lines;
}

// "" when the two are equal; otherwise where they first differ.
inline std::string firstDifference(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            return "line " + std::to_string(i + 1) + " is \"" + actual[i] + "\" instead of \"" + expected[i] + "\"";
        }
    }
    if (actual.size() != expected.size()) {
        return std::to_string(actual.size()) + " line pieces instead of " + std::to_string(expected.size());
    }
    return "";
}

// The names of the files in `directory`, the logs (Progress.txt, the kept
// Progress.previous.txt, and the run log Runs.txt, whose lines carry the
// start times) and the lock file that a killed run leaves left out.
inline std::set<std::string> resultFileNames(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "Progress.txt" && name != "Progress.previous.txt" &&
            name != "Runs.txt" && name != "tubeflow.lock") {
            names.insert(name);
        }
    }
    return names;
}

// Every result file of the two directories equal, the time lines and the
// masked summary lines aside (`summaryMask`: line indices from 0).
inline void expectSameResultFiles(const std::string& actualDir, const std::string& expectedDir,
                                  const std::set<std::size_t>& summaryMask = {}, const std::string& what = "") {
    const std::set<std::string> names = resultFileNames(expectedDir);
    EXPECT_EQ(resultFileNames(actualDir), names) << what << " " << actualDir;
    for (const std::string& name : names) {
        EXPECT_EQ(firstDifference(comparableLines(actualDir + "/" + name, summaryMask),
                                  comparableLines(expectedDir + "/" + name, summaryMask)),
                  "")
            << what << " " << actualDir << "/" << name;
    }
}

// Every file of a directory with its contents.
inline std::map<std::string, std::string> fileSnapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        files[entry.path().filename().string()] = readFile(entry.path().string());
    }
    return files;
}

// The molecules of the run each rank ran, from the line of the progress file
// in `outDir` of a run over ranks (empty when it has none).
inline std::vector<double> moleculesByRank(const std::string& outDir) {
    const std::string said = "Molecules run by each of the ";
    for (const std::string& line : readLines(outDir + "/Progress.txt")) {
        if (line.rfind(said, 0) == 0) return fields(line.substr(line.find(':') + 2), ' ');
    }
    return {};
}

// "" when each of the `ranks` ranks ran a share of the `molecules` of a run
// that weighs in its files: at least 1 % (rank 0, which hands out the
// indices, runs the most: 40 to 80 % on an idle machine, up to 90 % on one
// loaded a hundredfold). Otherwise what they ran.
inline std::string unevenShares(const std::vector<double>& shares, int ranks, double molecules) {
    double sum = 0;
    bool good = static_cast<int>(shares.size()) == ranks;
    for (const double share : shares) {
        sum += share;
        good = good && share >= molecules / 100;
    }
    std::string said;
    for (const double share : shares) said += " " + std::to_string(static_cast<long long>(share));
    return good && sum == molecules ? "" : "the ranks ran" + said + " of " + std::to_string(molecules) + " molecules";
}

}  // namespace tubeflow::testing
