#include "results/statistics_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

namespace {

// The white space of the C locale.
constexpr const char* WhiteSpace = " \t\n\v\f\r";

constexpr std::size_t ExportFieldCount = 13;
constexpr std::size_t DistributionFieldCount = 9;  // angular and pressure rows

// One field read as a formatted stream read of a double: leading white space
// skipped, the longest prefix that forms a number taken, 0 when there is none.
double readField(std::istringstream& reader, const std::string& field) {
    reader.clear();
    reader.str(field);
    double value = 0.0;
    reader >> value;
    return value;
}

// A count read back from a file, truncated toward zero. Counts were written as
// 32-bit integers; a value outside their range (only in a file from elsewhere)
// is held at the nearest end, and not-a-number gives 0.
std::int32_t truncatedCount(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

bool isBlank(const std::string& line) { return line.find_first_not_of(WhiteSpace) == std::string::npos; }

}  // namespace

bool writeStatisticsExport(const std::string& Path, int ConfigurationCount, double TC, double MC, double UT, double BS,
                           double TR, double TRH, double TR_LMC, double TR_LTC, double TR_DFT, ConfigurationCounts LIS,
                           ConfigurationCounts LOS, ConfigurationCounts DB) {
    const double MolNum = UT + BS + TR + TRH;
    bool complete = true;
    for (int N = 1; N <= ConfigurationCount && N <= MaxConfigurations; ++N) {
        const int i = N - 1;
        const std::string name = configurationFileName(Path, "Statistics_export_Config", N);
        std::cout << name << std::endl;
        ResultFile file(name);
        std::ostream& out = file.stream();
        out.precision(6);
        out << "STATISTICS OF THE SIMULATION" << std::endl;
        // The second line has no line end: the file ends with its last number.
        out << unsignedZero(TR) << ' ' << unsignedZero(TRH) << ' ' << unsignedZero(BS) << ' ' << unsignedZero(UT) << ' '
            << unsignedZero(TC) << ' ' << unsignedZero(MC) << ' ' << unsignedZero(MolNum) << ' ' << unsignedZero(LIS[i])
            << ' ' << unsignedZero(LOS[i]) << ' ' << unsignedZero(TR_LMC) << ' ' << unsignedZero(TR_LTC) << ' '
            << unsignedZero(TR_DFT) << ' ' << unsignedZero(DB[i]);
        complete &= file.commit();
    }
    return complete;
}

bool fileExists(std::string fileName) {
    struct stat status {};
    return stat(fileName.c_str(), &status) == 0;
}

std::size_t splitToDoubles(double* out, std::size_t slots, const std::string& line, const std::string& delimiter) {
    std::istringstream reader;
    reader.imbue(std::locale::classic());
    std::size_t fields = 0;
    std::size_t position = 0;
    if (!delimiter.empty()) {
        for (std::size_t found = line.find(delimiter); found != std::string::npos;
             found = line.find(delimiter, position)) {
            if (fields < slots) out[fields] = readField(reader, line.substr(position, found - position));
            ++fields;
            position = found + delimiter.size();
        }
    }
    // The rest after the last delimiter is a field only when it is not blank,
    // so a line that ends with the delimiter (and perhaps a carriage return)
    // has no extra field.
    if (line.find_first_not_of(WhiteSpace, position) != std::string::npos) {
        if (fields < slots) out[fields] = readField(reader, line.substr(position));
        ++fields;
    }
    return fields;
}

bool NumberTable::fits() const {
    if (!opened || extraLines || rowsRead() != expectedRows) return false;
    return std::all_of(fieldCounts.begin(), fieldCounts.end(), [this](std::size_t n) { return n == columns; });
}

NumberTable readNumberTable(const std::string& fileName, std::size_t headerLines, std::size_t expectedRows,
                            std::size_t columns, const std::string& delimiter) {
    NumberTable table;
    table.expectedRows = expectedRows;
    table.columns = columns;
    std::ifstream in(fileName);
    table.opened = in.is_open();
    if (!table.opened) return table;
    std::string line;
    for (std::size_t k = 0; k < headerLines; ++k) {
        if (!std::getline(in, line)) return table;
    }
    for (std::size_t row = 0; row < expectedRows && std::getline(in, line); ++row) {
        table.values.resize((row + 1) * columns, 0.0);
        table.fieldCounts.push_back(splitToDoubles(table.values.data() + row * columns, columns, line, delimiter));
    }
    while (table.rowsRead() == expectedRows && std::getline(in, line)) {
        if (!isBlank(line)) {
            table.extraLines = true;
            break;
        }
    }
    return table;
}

void readBackResults(const std::string& Path, int ConfigurationCount, SubstrateMaps& Maps, CountGrid& ZenithHistogram,
                     CountGrid& AzimuthHistogram, int ProfilePlaneCount, std::vector<double>& TRflux,
                     std::vector<double>& BSflux, std::vector<double>& /*MFPsampling*/,
                     std::vector<double>& MFPsectionCount, std::vector<double>& TubeCollCounter,
                     std::vector<double>& CollisionCounter, double& TC, double& MC, double& UT, double& BS, double& TR,
                     double& TRH, double& TR_LMC, double& TR_LTC, double& TR_DFT, ConfigurationCounts& LIS,
                     ConfigurationCounts& LOS, ConfigurationCounts& DB) {
    const int configurations = std::clamp(ConfigurationCount, 0, MaxConfigurations);

    // 1. The substrate maps from the image files, one row of counts per line.
    for (int N = 1; N <= configurations; ++N) {
        CountGrid& map = Maps[N - 1];
        const std::size_t rows = static_cast<std::size_t>(std::max(map.rows, 0));
        const std::size_t columns = static_cast<std::size_t>(std::max(map.columns, 0));
        const NumberTable image =
            readNumberTable(configurationFileName(Path, "Image_Config", N), 0, rows, columns, "\t");
        for (std::size_t r = 0; r < image.rowsRead(); ++r) {
            for (std::size_t c = 0; c < columns; ++c) {
                if (image.has(r, c)) map.at(static_cast<int>(r), static_cast<int>(c)) = truncatedCount(image.at(r, c));
            }
        }
    }

    // 2. The counters from the export files. The scalars are the same in the
    // files of all configurations of a run; those of the last file read stand.
    // A run without configurations still takes the scalars from the export
    // file of configuration 1, the file that marks the earlier run, so that
    // the tube's counts carry on; its per-configuration fields belong to no
    // configuration of this run.
    for (int N = 1; N <= std::max(configurations, 1); ++N) {
        const int i = N - 1;
        const bool configurationInRun = N <= configurations;
        const NumberTable counters =
            readNumberTable(configurationFileName(Path, "Statistics_export_Config", N), 1, 1, ExportFieldCount, " ");
        // Field 7 is MolNum, derived from the others and not restored.
        double* const LISi = configurationInRun ? &LIS[i] : nullptr;
        double* const LOSi = configurationInRun ? &LOS[i] : nullptr;
        double* const DBi = configurationInRun ? &DB[i] : nullptr;
        double* const targets[ExportFieldCount] = {&TR,  &TRH, &BS,     &UT,     &TC,     &MC, nullptr,
                                                   LISi, LOSi, &TR_LMC, &TR_LTC, &TR_DFT, DBi};
        for (std::size_t k = 0; k < ExportFieldCount; ++k) {
            if (targets[k] != nullptr && counters.has(0, k)) *targets[k] = counters.at(0, k);
        }
    }

    // 3. The angular histograms: fields 2 to 7 hold the three classes, zenith
    // then azimuth; the angle and the two class sums are derived.
    const bool histogramsHaveClasses = ZenithHistogram.rows >= 3 && AzimuthHistogram.rows >= 3;
    const std::size_t bins =
        histogramsHaveClasses
            ? static_cast<std::size_t>(std::max(std::min(ZenithHistogram.columns, AzimuthHistogram.columns), 0))
            : 0;
    const NumberTable angular =
        readNumberTable(resultFileName(Path, "AngularDistributionHistogram.txt"), 1, bins, DistributionFieldCount, " ");
    for (std::size_t j = 0; j < angular.rowsRead(); ++j) {
        const int bin = static_cast<int>(j);
        for (int row = 0; row < 3; ++row) {
            const std::size_t zenithField = 1 + 2 * static_cast<std::size_t>(row);
            if (angular.has(j, zenithField)) ZenithHistogram.at(row, bin) = truncatedCount(angular.at(j, zenithField));
            if (angular.has(j, zenithField + 1)) {
                AzimuthHistogram.at(row, bin) = truncatedCount(angular.at(j, zenithField + 1));
            }
        }
    }

    // 4. The per-plane counters of the pressure profile.
    const std::size_t planeCount = static_cast<std::size_t>(std::max(ProfilePlaneCount, 0));
    const std::size_t planes = std::min({planeCount, TRflux.size(), BSflux.size(), MFPsectionCount.size(),
                                         TubeCollCounter.size(), CollisionCounter.size()});
    const NumberTable pressure =
        readNumberTable(resultFileName(Path, "PressureDistribution.txt"), 1, planes, DistributionFieldCount, " ");
    for (std::size_t k = 0; k < pressure.rowsRead(); ++k) {
        if (pressure.has(k, 1)) TRflux[k] = pressure.at(k, 1);
        if (pressure.has(k, 2)) BSflux[k] = pressure.at(k, 2);
        if (pressure.has(k, 6)) MFPsectionCount[k] = pressure.at(k, 6);
        if (pressure.has(k, 7)) TubeCollCounter[k] = pressure.at(k, 7);
        if (pressure.has(k, 8)) CollisionCounter[k] = pressure.at(k, 8);
    }
    // The pressure writer adds the molecules computed into TRflux[0]; cleared
    // here so that the continued run does not count them twice.
    if (!TRflux.empty()) TRflux[0] = 0;
}

}  // namespace tubeflow
