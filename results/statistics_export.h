#pragma once
// Statistics_export_ConfigN.txt, the machine-readable counters of a run, and the
// read-back of an earlier run's result files that continues it.

#include <cstddef>
#include <string>
#include <vector>

#include "physics/count_grid.h"
#include "physics/substrate.h"

namespace tubeflow {

// Returns false when a file could not be written completely.
bool writeStatisticsExport(const std::string& Path, int ConfigurationCount, double TC, double MC, double UT,
                           double BS, double TR, double TRH, double TR_LMC, double TR_LTC, double TR_DFT,
                           ConfigurationCounts LIS, ConfigurationCounts LOS, ConfigurationCounts DB);

// True when a status query on the name succeeds (a file or a directory).
bool fileExists(std::string fileName);

// Cuts `line` at `delimiter` into out[0 .. slots-1], each field read as a
// formatted stream read of a double does; a last field of white space only is
// no field, and fields beyond the last slot are dropped. Returns the number of
// fields found (including dropped ones).
std::size_t splitToDoubles(double* out, std::size_t slots, const std::string& line, const std::string& delimiter);

// Fills the tallies from the image, export, angular and pressure files of the
// earlier run under Path. MFPsampling is passed along and not touched.
void readBackResults(const std::string& Path, int ConfigurationCount, SubstrateMaps& Maps, CountGrid& ZenithHistogram,
                     CountGrid& AzimuthHistogram, int ProfilePlaneCount, std::vector<double>& TRflux,
                     std::vector<double>& BSflux, std::vector<double>& MFPsampling,
                     std::vector<double>& MFPsectionCount, std::vector<double>& TubeCollCounter,
                     std::vector<double>& CollisionCounter, double& TC, double& MC, double& UT, double& BS,
                     double& TR, double& TRH, double& TR_LMC, double& TR_LTC, double& TR_DFT,
                     ConfigurationCounts& LIS, ConfigurationCounts& LOS, ConfigurationCounts& DB);

}  // namespace tubeflow
