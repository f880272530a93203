#include "results/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "results/format.h"
#include "results/read_back_file.h"
#include "results/result_file.h"

namespace tubeflow {

std::string simulationSummaryText(const std::string& Path, const std::string& Comment, const std::string& Version,
                                  const std::vector<double>& Values, const std::vector<std::string>& Names,
                                  int valuesUsed, const std::vector<bool>& integers) {
    std::cout << "Summary of simulation parameters saved to:" << std::endl;
    std::cout << resultFileName(Path, "Simulation_Summary.txt") << std::endl;
    std::ostringstream out;
    out.precision(6);

    // The asctime text ends with its own newline, so an empty line follows.
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    out << "SIMULATION finished on " << (local != nullptr ? std::asctime(local) : "\n") << std::endl;
    out << "Path: " << Path << std::endl;
    out << "Version: " << Version << std::endl;
    out << "Comment: " << Comment << std::endl << std::endl;

    std::size_t pairs = valuesUsed > 0 ? static_cast<std::size_t>(valuesUsed) : 0;
    pairs = std::min({pairs, Values.size(), Names.size()});
    for (std::size_t k = 0; k < pairs; ++k) {
        out << Names[k] << std::endl;
        out << summaryValueText(Values[k], k < integers.size() && integers[k]) << std::endl;
    }
    return out.str();
}

bool writeSimulationSummaryText(const std::string& Path, const std::string& text, ResultSet* set) {
    ResultFile file(resultFileName(Path, "Simulation_Summary.txt"), set);
    file.write(text);
    return file.commit();
}

std::string summaryValueText(double value, bool integer) {
    std::ostringstream text;
    text.precision(6);
    if (integer) {
        text << exactCount(std::trunc(value));
    } else {
        text << unsignedZero(value);
    }
    return text.str();
}

namespace {

// A value line as the summary writes it: a finite decimal number, nothing else.
bool readsAsValue(const std::string& line, double& value) {
    if (line.empty() || line.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
    char* end = nullptr;
    value = std::strtod(line.c_str(), &end);
    return *end == '\0' && std::isfinite(value);
}

// Simulation_Summary.txt as an earlier run left it: its lines, with value k
// on line 8 + 2k (counted from 1) and its name on the line before.
struct RecordedSummary {
    bool found = false;
    std::string failure;  // "" when the file was read whole (or is missing)
    std::vector<std::string> lines;

    // The text of value k; nullptr past the end of the file.
    const std::string* value(std::size_t k) const {
        const std::size_t index = 7 + 2 * k;
        return index < lines.size() ? &lines[index] : nullptr;
    }

    // The header this version and the older ones write.
    bool hasHeader() const {
        return lines.size() >= 6 && lines[2].rfind("Path: ", 0) == 0 && lines[3].rfind("Version: ", 0) == 0 &&
               lines[4].rfind("Comment: ", 0) == 0;
    }

    // ConfigurationCount (value 1, line 10) as recorded; -1 when line 10
    // does not hold a count from 0 to 1000.
    int configurationCount() const {
        double count = 0.0;
        if (value(1) == nullptr || !readsAsValue(*value(1), count) || count < 0 || count > 1000) return -1;
        return static_cast<int>(count);
    }
};

// The most a summary holds: a header and the name and value lines of every
// parameter a parameter file takes, each line within the parameter file's
// limit, with room to spare.
constexpr ReadBackBounds SummaryBounds{2048 * 1025, 1024};

RecordedSummary readRecordedSummary(const std::string& fileName) {
    RecordedSummary summary;
    ReadBackFile file(fileName, SummaryBounds);
    summary.found = !file.missing();
    for (std::string_view line; file.next(line);) summary.lines.emplace_back(line);
    if (summary.found) summary.failure = file.failure();
    return summary;
}

// The same value at the precision of the record: the same text, or the same
// number (a count recorded in full by this version, rounded by older ones).
bool sameAsRecorded(double value, SummaryKind kind, const std::string& recorded) {
    const bool integer = kind == SummaryKind::Integer;
    const std::string text = summaryValueText(value, integer);
    if (text == recorded) return true;
    double recordedValue = 0.0;
    if (!readsAsValue(recorded, recordedValue)) return false;
    if (kind == SummaryKind::Flag) return (value == 1.0) == (recordedValue == 1.0);
    if (integer && recorded.find_first_of(".eE") != std::string::npos) {
        // Written with six significant digits by an older version.
        return summaryValueText(value, false) == recorded || std::trunc(recordedValue) == std::trunc(value);
    }
    return std::strtod(text.c_str(), nullptr) == recordedValue;
}

}  // namespace

std::string earlierRunDifferences(const std::string& Path, const std::vector<double>& Values,
                                  const std::vector<SummaryParameter>& parameters, EarlierPosition earlierPosition) {
    const std::string fileName = resultFileName(Path, "Simulation_Summary.txt");
    const std::string cannotCheck = "cannot check that this run continues the same simulation: " + fileName;
    const std::string whatToDo =
        "To start a new simulation choose a new output directory (Path); to continue the earlier one use its "
        "values.";
    const RecordedSummary summary = readRecordedSummary(fileName);
    if (!summary.found) return cannotCheck + " is missing\n" + whatToDo;
    if (!summary.failure.empty()) return cannotCheck + " " + summary.failure + "\n" + whatToDo;
    if (!summary.hasHeader()) return cannotCheck + " does not read as a summary of parameters\n" + whatToDo;
    const int earlierConfigurations = summary.configurationCount();
    if (Values.size() < 2 || earlierConfigurations < 0) {
        return cannotCheck + " line 10 does not hold a ConfigurationCount\n" + whatToDo;
    }
    const int configurations = static_cast<int>(Values[1]);

    std::string differences;
    for (const SummaryParameter& parameter : parameters) {
        std::size_t earlier = 0;
        if (parameter.position >= Values.size() ||
            !earlierPosition(parameter.position, configurations, earlierConfigurations, earlier)) {
            continue;
        }
        const std::string* text = summary.value(earlier);
        double value = 0.0;
        if (text == nullptr || !readsAsValue(*text, value)) {
            return cannotCheck + " line " + std::to_string(8 + 2 * earlier) + " does not hold " + parameter.name +
                   "\n" + whatToDo;
        }
        if (!sameAsRecorded(Values[parameter.position], parameter.kind, *text)) {
            differences += parameter.name + " is " +
                           summaryValueText(Values[parameter.position], parameter.kind == SummaryKind::Integer) +
                           " here but " + *text + " in the earlier run recorded in " + fileName + "\n";
        }
    }
    if (differences.empty()) return "";
    return differences +
           "Refusing to continue the earlier run in " + Path +
           " with other parameters: its counts and this run's would be added up. " + whatToDo;
}

namespace {

// The recorded text of each seed of the earlier run; false when the summary
// does not hold them.
bool recordedSeedTexts(const std::string& Path, const std::vector<double>& Values, std::size_t firstSeed,
                       EarlierPosition earlierPosition, std::array<std::string, 4>& texts) {
    const RecordedSummary summary = readRecordedSummary(resultFileName(Path, "Simulation_Summary.txt"));
    if (!summary.failure.empty()) return false;
    const int earlierConfigurations = summary.configurationCount();
    if (earlierConfigurations < 0 || Values.size() < 2 || firstSeed + 4 > Values.size()) return false;
    const int configurations = static_cast<int>(Values[1]);
    for (std::size_t j = 0; j < 4; ++j) {
        std::size_t position = 0;
        if (!earlierPosition(firstSeed + j, configurations, earlierConfigurations, position)) return false;
        const std::string* earlier = summary.value(position);
        if (earlier == nullptr) return false;
        texts[j] = *earlier;
    }
    return true;
}

// A seed recorded in full by this version (older ones wrote six significant
// digits, so that a seed of a million or more was recorded only rounded).
bool recordedExactly(const std::string& text) {
    return text.find_first_of(".eE") == std::string::npos || std::fabs(std::strtod(text.c_str(), nullptr)) < 1e6;
}

}  // namespace

SeedMatch earlierSeedMatch(const std::string& Path, const std::vector<double>& Values, std::size_t firstSeed,
                           EarlierPosition earlierPosition) {
    std::array<std::string, 4> texts;
    if (!recordedSeedTexts(Path, Values, firstSeed, earlierPosition, texts)) return SeedMatch::Different;
    SeedMatch match = SeedMatch::Same;
    for (std::size_t j = 0; j < 4; ++j) {
        const double value = Values[firstSeed + j];
        if (recordedExactly(texts[j])) {
            // Seeds are truncated toward zero, as the run makes them.
            if (std::trunc(std::strtod(texts[j].c_str(), nullptr)) != std::trunc(value)) return SeedMatch::Different;
        } else {
            if (texts[j] != summaryValueText(value, false)) return SeedMatch::Different;
            match = SeedMatch::SameAsRecorded;
        }
    }
    return match;
}

bool earlierSeeds(const std::string& Path, const std::vector<double>& Values, std::size_t firstSeed,
                  EarlierPosition earlierPosition, std::array<std::int32_t, 4>& seeds) {
    std::array<std::string, 4> texts;
    if (!recordedSeedTexts(Path, Values, firstSeed, earlierPosition, texts)) return false;
    for (std::size_t j = 0; j < 4; ++j) {
        if (!recordedExactly(texts[j])) return false;
        seeds[j] = static_cast<std::int32_t>(std::trunc(std::strtod(texts[j].c_str(), nullptr)));
    }
    return true;
}

RecordedParameters readRecordedParameters(const std::string& Path) {
    const std::string fileName = resultFileName(Path, "Simulation_Summary.txt");
    RecordedParameters recorded;
    const RecordedSummary summary = readRecordedSummary(fileName);
    if (!summary.found) recorded.failure = fileName + " is missing";
    else if (!summary.failure.empty()) recorded.failure = fileName + " " + summary.failure;
    else if (!summary.hasHeader()) recorded.failure = fileName + " does not read as a summary of parameters";
    if (!recorded.failure.empty()) return recorded;
    recorded.Version = summary.lines[3].substr(9);
    recorded.Comment = summary.lines[4].substr(9);
    for (std::size_t k = 0; summary.value(k) != nullptr; ++k) {
        double value = 0.0;
        if (!readsAsValue(*summary.value(k), value)) {
            recorded.failure = fileName + " line " + std::to_string(8 + 2 * k) + " does not hold a value";
            return recorded;
        }
        recorded.Names.push_back(summary.lines[6 + 2 * k]);
        recorded.Values.push_back(value);
    }
    return recorded;
}

}  // namespace tubeflow
