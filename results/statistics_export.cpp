#include "results/statistics_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "results/format.h"
#include "results/result_file.h"
#include "results/text_buffer.h"

namespace tubeflow {

int exportFieldOf(const char* name) {
    for (std::size_t j = 0; j < ExportFieldCount; ++j) {
        if (std::strcmp(ExportFields[j], name) == 0) return static_cast<int>(j);
    }
    return -1;
}

bool writeStatisticsExport(const std::string& Path, const RunConfiguration& c, const RunTallies& t, ResultSet* set) {
    const int ConfigurationCount = c.ConfigurationCount;
    const double MolNum = t.UT + t.BS + t.TR + t.TRH;
    // A run without placements writes the file of configuration 1 too, with
    // zero placement fields: it marks the run, so that a later run continues
    // the tube's counts instead of starting afresh over them.
    const int files = std::clamp(ConfigurationCount, 1, MaxConfigurations);
    bool complete = true;
    for (int N = 1; N <= files; ++N) {
        const auto i = static_cast<std::size_t>(N - 1);
        const bool placed = N <= ConfigurationCount;
        const std::string name = configurationFileName(Path, "Statistics_export_Config", N);
        writtenFileList() << name << std::endl;
        ResultFile file(name, set);
        double fields[ExportFieldCount] = {};
        fields[static_cast<std::size_t>(exportFieldOf("MolNum"))] = MolNum;
        forEachExportedPart(t, [&](std::size_t j, const TallyPart&, const auto& counts) {
            if constexpr (std::is_arithmetic_v<std::decay_t<decltype(counts)>>) {
                fields[j] = counts;
            } else {
                fields[j] = placed ? counts[i] : 0.0;
            }
        });
        // The second line has no line end: the file ends with its last number.
        TextBuffer text;
        text.put("STATISTICS OF THE SIMULATION\n");
        for (std::size_t k = 0; k < ExportFieldCount; ++k) {
            if (k > 0) text.put(' ');
            text.exactCount(fields[k], 6);
        }
        file.write(text.text());
        complete &= file.commit();
    }
    return complete;
}

bool fileExists(std::string fileName) {
    struct stat status {};
    return stat(fileName.c_str(), &status) == 0;
}

}  // namespace tubeflow
