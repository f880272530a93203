/*
 * Lists the bare entry names that a run's set may hold: nine fixed names, then five for each
 * placement. The directory handed to configurationFileName is empty, because the completion of an
 * interrupted publish compares entry names, not paths.
 */
#include "results/result_set_names.h"

#include <algorithm>

#include "physics/substrate_maps.h"
#include "results/format.h"
#include "results/image_profiles.h"
#include "results/molecule_index.h"
#include "results/region_batches.h"
#include "results/run_log.h"

namespace tubeflow {

std::vector<std::string> resultSetEntryNames(int configurations) {
    std::vector<std::string> names = {"Simulation_Summary.txt",
                                      "Statistics_Tube.txt",
                                      "AngularDistributionHistogram.txt",
                                      "PressureDistribution.txt",
                                      "Configuration.txt",
                                      TubeSquaresFileName,
                                      RegionBatchesFileName,
                                      MoleculeIndexFileName,
                                      RunLogFileName};
    // The lower bound of 1 keeps the files of placement 1 in the list without placements: a count
    // of 0 gives 9 + 5 = 14 names.
    for (int N = 1; N <= std::clamp(configurations, 1, MaxConfigurations); ++N) {
        for (const char* stem : {"Image_Config", "Profiles_Config", "Squares_Config", "Statistics_export_Config",
                                 "Statistics_Substrate_Config"}) {
            names.push_back(configurationFileName("", stem, N));
        }
    }
    return names;
}

}  // namespace tubeflow
