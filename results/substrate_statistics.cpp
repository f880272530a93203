/*
 * Writes one text file per placement in use, splitting the transmitted molecules into those that
 * miss the substrate plane, land off the map or reach it. Tallies are only read, and each file is
 * committed before the next opens.
 */
#include "results/substrate_statistics.h"

#include <cmath>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"
#include "results/tube_statistics.h"

namespace tubeflow {

bool writeSubstrateStatistics(const std::string& Path, const RunConfiguration& c, const RunTallies& t,
                              double elapsedSeconds, ResultSet* set) {
    const double TR = t.TR;
    // Binds to the sums inside the weighted tally without copying; substrateCoefficient gets the
    // whole record instead, second moments included.
    const ConfigurationCounts& LIS = t.LIS;
    const ConfigurationCounts& LOS = t.LOS;
    const ConfigurationCounts& DB = t.DB;
    bool complete = true;
    // File names count from 1, slots from 0; the second bound keeps i inside the MaxConfigurations
    // slots.
    for (int N = 1; N <= c.ConfigurationCount && N <= MaxConfigurations; ++N) {
        const int i = N - 1;
        const std::string name = configurationFileName(Path, "Statistics_Substrate_Config", N);
        writtenFileList() << name << std::endl;
        ResultFile file(name, set);
        std::ostream& out = file.stream();
        out.precision(6);

        out << "STATISTICS ON THE SUBSTRATE" << std::endl;
        out << std::endl;
        out << "Elapsed Time = " << unsignedZero(elapsedSeconds) << " sec" << std::endl;
        out << std::endl;
        out << "LIS: " << unsignedZero(LIS[i]) << std::endl;
        out << "LOS: " << unsignedZero(LOS[i]) << std::endl;
        out << "DB: " << unsignedZero(DB[i]) << std::endl;
        out << std::endl;
        // With TR 1000, LIS 200 and LOS 300, this gives 500.
        out << "Number of molecules arrived in the mapped zone = " << unsignedZero((TR - LIS[i]) - LOS[i]) << std::endl;
        writeCoefficientLine(out, "LIS Coefficient = ", substrateCoefficient(t, i, SubstrateShare::LIS));
        writeCoefficientLine(out, "LOS Coefficient = ", substrateCoefficient(t, i, SubstrateShare::LOS));
        // With copies a molecule's weight in DB is not 0 or 1: its share of
        // TR is given with the error of its second moments too.
        if (t.unitBits > 0) writeCoefficientLine(out, "DB Coefficient = ", substrateCoefficient(t, i, SubstrateShare::DB));
        out << std::endl;
        // Relative to TR, not to arrivals: DB 50 of TR 1000 prints 5%.
        out << "Percentage of substrate-molecules which desorbe back into the tube = "
            << unsignedZero((DB[i] / TR) * 100) << "%" << std::endl;
        // &= does not short-circuit, so one failed commit still lets later files be written.
        complete &= file.commit();
    }
    return complete;
}

}  // namespace tubeflow
