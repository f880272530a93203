#include "results/statistics_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"
#include "results/text_buffer.h"

namespace tubeflow {

bool writeStatisticsExport(const std::string& Path, const RunConfiguration& c, const RunTallies& t, ResultSet* set) {
    const int ConfigurationCount = c.ConfigurationCount;
    const double TR = t.TR, TRH = t.TRH, BS = t.BS, UT = t.UT, TC = t.TC, MC = t.MC;
    const double TR_LMC = t.TR_LMC, TR_LTC = t.TR_LTC, TR_DFT = t.TR_DFT;
    const ConfigurationCounts& LIS = t.LIS;
    const ConfigurationCounts& LOS = t.LOS;
    const ConfigurationCounts& DB = t.DB;
    const double MolNum = UT + BS + TR + TRH;
    // A run without placements writes the file of configuration 1 too, with
    // zero placement fields: it marks the run, so that a later run continues
    // the tube's counts instead of starting afresh over them.
    const int files = std::clamp(ConfigurationCount, 1, MaxConfigurations);
    bool complete = true;
    for (int N = 1; N <= files; ++N) {
        const int i = N - 1;
        const bool placed = N <= ConfigurationCount;
        const std::string name = configurationFileName(Path, "Statistics_export_Config", N);
        writtenFileList() << name << std::endl;
        ResultFile file(name, set);
        // The second line has no line end: the file ends with its last number.
        const double fields[] = {TR, TRH, BS, UT, TC, MC, MolNum, placed ? LIS[i] : 0.0, placed ? LOS[i] : 0.0,
                                 TR_LMC, TR_LTC, TR_DFT, placed ? DB[i] : 0.0};
        TextBuffer text;
        text.put("STATISTICS OF THE SIMULATION\n");
        for (std::size_t k = 0; k < std::size(fields); ++k) {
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
