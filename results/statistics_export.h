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
bool writeStatisticsExport(const std::string& Path, int ConfigurationCount, double TC, double MC, double UT, double BS,
                           double TR, double TRH, double TR_LMC, double TR_LTC, double TR_DFT, ConfigurationCounts LIS,
                           ConfigurationCounts LOS, ConfigurationCounts DB);

// True when a status query on the name succeeds (a file or a directory).
bool fileExists(std::string fileName);

// Cuts `line` at `delimiter` into out[0 .. slots-1], each field read as a
// formatted stream read of a double does; a last field of white space only is
// no field, and fields beyond the last slot are dropped. Returns the number of
// fields found (including dropped ones).
std::size_t splitToDoubles(double* out, std::size_t slots, const std::string& line, const std::string& delimiter);

// One result file read back as numbers: after `headerLines` skipped lines,
// up to `expectedRows` data lines, each cut at a delimiter into `columns`
// slots. It records what the file held, so that a caller can both take the
// values and tell whether the file fits the tallies it is read into.
struct NumberTable {
    std::size_t expectedRows = 0;
    std::size_t columns = 0;
    std::vector<double> values;            // rowsRead() x columns, row after row; slots no field reached are 0
    std::vector<std::size_t> fieldCounts;  // fields on each data line read, dropped ones included
    bool opened = false;
    bool extraLines = false;  // a line that is not blank follows the last expected row

    std::size_t rowsRead() const { return fieldCounts.size(); }
    // True when data line `row` was read and held a field for `column`.
    bool has(std::size_t row, std::size_t column) const {
        return row < fieldCounts.size() && column < columns && column < fieldCounts[row];
    }
    double at(std::size_t row, std::size_t column) const { return values[row * columns + column]; }
    // True when the file opened and held exactly expectedRows data lines of
    // exactly `columns` fields each, and nothing but blank lines after them.
    bool fits() const;
};

// Reads fileName into a NumberTable; a file that cannot be opened gives an
// empty table with `opened` false. Nothing is reported.
NumberTable readNumberTable(const std::string& fileName, std::size_t headerLines, std::size_t expectedRows,
                            std::size_t columns, const std::string& delimiter);

// Fills the tallies from the image, export, angular and pressure files of the
// earlier run under Path, reading as many files, rows and lines as the tallies
// are sized for; TRflux[0] is 0 afterwards. A value that a file does not hold
// (a missing file, line or field) leaves its tally as it is; fields beyond
// the tallies are dropped. MFPsampling is passed along and not touched.
void readBackResults(const std::string& Path, int ConfigurationCount, SubstrateMaps& Maps, CountGrid& ZenithHistogram,
                     CountGrid& AzimuthHistogram, int ProfilePlaneCount, std::vector<double>& TRflux,
                     std::vector<double>& BSflux, std::vector<double>& MFPsampling,
                     std::vector<double>& MFPsectionCount, std::vector<double>& TubeCollCounter,
                     std::vector<double>& CollisionCounter, double& TC, double& MC, double& UT, double& BS, double& TR,
                     double& TRH, double& TR_LMC, double& TR_LTC, double& TR_DFT, ConfigurationCounts& LIS,
                     ConfigurationCounts& LOS, ConfigurationCounts& DB);

}  // namespace tubeflow
