#include "results/summary.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

bool writeSimulationSummary(const std::string& Path, const std::string& Comment, const std::string& Version,
                            const std::vector<double>& Values, const std::vector<std::string>& Names, int valuesUsed) {
    ResultFile file(resultFileName(Path, "Simulation_Summary.txt"));
    std::cout << "Summary of simulation parameters saved to:" << std::endl;
    std::cout << file.name() << std::endl;
    std::ostream& out = file.stream();
    out.precision(6);

    // The asctime text ends with its own newline, so an empty line follows.
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    out << "SIMULATION finished on " << (local != nullptr ? std::asctime(local) : "\n") << std::endl;
    out << "Path: " << Path << std::endl;
    out << "Version: " << Version << std::endl;
    out << "Comment: " << Comment << std::endl << std::endl;

    std::size_t pairs = valuesUsed > 0 ? static_cast<std::size_t>(valuesUsed) : 0;
    pairs = std::min({pairs, Values.size(), Names.size()});
    for (std::size_t k = 0; k < pairs; ++k) {
        out << Names[k] << std::endl;
        out << unsignedZero(Values[k]) << std::endl;
    }
    return file.commit();
}

}  // namespace tubeflow
