#pragma once
// Statistics_export_ConfigN.txt, the machine-readable counters of a run that
// a continued run reads back (results/read_back.h), and the test that marks
// an earlier run.

#include <string>

#include "results/run_configuration.h"
#include "results/tallies.h"

namespace tubeflow {

class ResultSet;  // results/result_file.h: the files of one publish

// Every count is written as an exact integer. With no configurations the
// file of configuration 1 is written with the tube's counters and zero
// placement fields. Returns false when a file could not be written
// completely.
bool writeStatisticsExport(const std::string& Path, const RunConfiguration& configuration, const RunTallies& tallies,
                           ResultSet* set = nullptr);

// True when a status query on the name succeeds (a file or a directory).
bool fileExists(std::string fileName);

}  // namespace tubeflow
