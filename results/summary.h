#pragma once
// Simulation_Summary.txt: the header texts and the parameters a run uses.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// In two steps, for a run that writes its set more than once (its
// checkpoints, its end): the text, made at the start of the run (its first
// line the time then), and the lines that announce the file on standard
// output; then the file, each time the set is written. Value k is written
// as an exact integer (truncated toward zero, as the run takes it) where
// integers[k] is true, otherwise with six significant digits. The writer
// returns false when the file could not be written completely.
std::string simulationSummaryText(const std::string& Path, const std::string& Comment, const std::string& Version,
                                  const std::vector<double>& Values, const std::vector<std::string>& Names,
                                  int valuesUsed, const std::vector<bool>& integers = {});
bool writeSimulationSummaryText(const std::string& Path, const std::string& text, ResultSet* set = nullptr);

}  // namespace tubeflow

namespace tubeflow {

// How a run takes a value: as read, truncated to an integer, or as a flag
// that is on only when the value is exactly 1.
enum class SummaryKind { Number, Integer, Flag };

// One parameter of a run as the summary comparison sees it: its position in
// Values, its name for messages, and its kind.
struct SummaryParameter {
    std::size_t position = 0;
    std::string name;
    SummaryKind kind = SummaryKind::Number;
};

// Maps a parameter of this run to its position in the earlier run's values
// given the earlier run's ConfigurationCount (placements keep their place in
// the earlier file, the parameters behind them move with it), or returns
// false when the earlier run has no such parameter.
using EarlierPosition = bool (*)(std::size_t position, int ConfigurationCount, int earlierConfigurationCount,
                                 std::size_t& earlier);

// Compares `parameters` of this run (Values at their positions; with
// ConfigurationCount n placements) with those that the earlier run recorded
// in Path + "Simulation_Summary.txt", at the precision that file records
// them. Returns "" when every parameter agrees; otherwise one line per
// differing parameter and a last line that says what to do. A summary that
// is missing or does not read is refused likewise.
std::string earlierRunDifferences(const std::string& Path, const std::vector<double>& Values,
                                  const std::vector<SummaryParameter>& parameters, EarlierPosition earlierPosition);

// How the seeds of this run (Values[firstSeed] to Values[firstSeed + 3])
// compare with those the earlier run recorded in Path +
// "Simulation_Summary.txt". This version writes a seed as an exact integer;
// older ones wrote six significant digits, so that a seed of a million or
// more was recorded only rounded.
enum class SeedMatch {
    Different,
    Same,            // every seed recorded exactly and equal
    SameAsRecorded,  // equal as far as the rounded record tells
};

SeedMatch earlierSeedMatch(const std::string& Path, const std::vector<double>& Values, std::size_t firstSeed,
                           EarlierPosition earlierPosition);

// The seeds the earlier run recorded in Path + "Simulation_Summary.txt",
// found as earlierSeedMatch finds them; false when the file does not record
// every one exactly (missing, or rounded by an older version).
bool earlierSeeds(const std::string& Path, const std::vector<double>& Values, std::size_t firstSeed,
                  EarlierPosition earlierPosition, std::array<std::int32_t, 4>& seeds);

// The text a summary value line holds for a value.
std::string summaryValueText(double value, bool integer);

// The parameters that Path + "Simulation_Summary.txt" records, as a
// parameter file holds them: the version and comment texts, and each name
// and value in file order. `failure` is "" when the file reads as a summary,
// otherwise what is wrong, with the file and line.
struct RecordedParameters {
    std::string failure;
    std::string Version, Comment;
    std::vector<std::string> Names;
    std::vector<double> Values;
};
RecordedParameters readRecordedParameters(const std::string& Path);

}  // namespace tubeflow
