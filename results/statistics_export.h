#pragma once
// Statistics_export_ConfigN.txt, the machine-readable counters of a run that
// a continued run reads back (results/read_back.h), and the test that marks
// an earlier run.

#include <string>
#include <type_traits>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// The counters of the file's second line, in the order of their fields:
// each the key of its part of the tallies, the tube's the same in the file of
// every placement; MolNum is no part, the sum of the four ends.
constexpr const char* ExportFields[] = {"TR",  "TRH",    "BS",     "UT",     "TC",  "MC",
                                        "MolNum", "LIS", "LOS", "TR_LMC", "TR_LTC", "TR_DFT", "DB"};
constexpr std::size_t ExportFieldCount = sizeof ExportFields / sizeof ExportFields[0];

// The field (from 0) of the part named `name`, or -1 when the file has none.
int exportFieldOf(const char* name);

// Calls take(j, part, counts) for every part of `t` written in field j of
// the export files (ExportFields), its sums only.
template <class T, class Take>
void forEachExportedPart(T& t, Take&& take) {
    forEachPart(
        [&](const TallyPart& part, auto& counts) {
            using C = std::decay_t<decltype(counts)>;
            if constexpr (std::is_arithmetic_v<C> || std::is_same_v<C, ConfigurationCounts>) {
                const int j = exportFieldOf(part.name);
                if (part.sum == Sum::Weights && j >= 0) take(static_cast<std::size_t>(j), part, counts);
            }
        },
        t);
}

// Every count is written as an exact integer. With no configurations the
// file of configuration 1 is written with the tube's counters and zero
// placement fields. Returns false when a file could not be written
// completely.
bool writeStatisticsExport(const std::string& Path, const RunConfiguration& configuration, const RunTallies& tallies,
                           ResultSet* set = nullptr);

// True when a status query on the name succeeds (a file or a directory).
bool fileExists(std::string fileName);

}  // namespace tubeflow
