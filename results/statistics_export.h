#pragma once
// Statistics_export_ConfigN.txt, the machine-readable counters of a run that
// a continued run reads back (results/read_back.h), and the test that marks
// an earlier run.

#include <string>

#include "physics/substrate.h"

namespace tubeflow {

// Every count is written as an exact integer. With no configurations the
// file of configuration 1 is written with the tube's counters and zero
// placement fields. Returns false when a file could not be written
// completely.
bool writeStatisticsExport(const std::string& Path, int ConfigurationCount, double TC, double MC, double UT, double BS,
                           double TR, double TRH, double TR_LMC, double TR_LTC, double TR_DFT, ConfigurationCounts LIS,
                           ConfigurationCounts LOS, ConfigurationCounts DB);

// True when a status query on the name succeeds (a file or a directory).
bool fileExists(std::string fileName);

}  // namespace tubeflow
