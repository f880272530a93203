// tubeflow: takes every input from ./SimulationParameters/parameters.txt and
// writes its results into the directory the file names. Started by mpirun or
// srun, its processes make one run together.
#include <exception>
#include <iostream>

#include "engine/input/options.h"
#include "engine/parallel/ranks.h"
#include "engine/run/check.h"
#include "engine/run/run.h"
#include "engine/run/stop_signals.h"

int main(int argc, char** argv) {
    // First of all: a stop request at any later moment ends the run cleanly.
    tubeflow::installSignalHandlers();
    try {
        tubeflow::startRanks(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    tubeflow::Options options;
    try {
        options = tubeflow::parseOptions(argc, argv);
    } catch (const tubeflow::UsageError& error) {
        if (tubeflow::isRankZero()) {
            std::cerr << "tubeflow: " << error.what() << " (tubeflow --help shows the options)" << std::endl;
        }
        return tubeflow::finishRanks(2);
    }
    if (options.help || options.version) {
        if (tubeflow::isRankZero()) std::cout << (options.help ? tubeflow::usageText() : tubeflow::versionText());
        return tubeflow::finishRanks(0);
    }
    if (!options.checkSet.empty()) {
        tubeflow::leaveStopsToTheSystem();
        return tubeflow::finishRanks(tubeflow::isRankZero() ? tubeflow::checkResultSet(std::cout, options.checkSet)
                                                            : 0);
    }
    if (options.check) {
        // A check writes nothing: a stop request needs no clean end.
        tubeflow::leaveStopsToTheSystem();
        return tubeflow::finishRanks(tubeflow::isRankZero() ? tubeflow::checkTubeflow(std::cout, options) : 0);
    }
    try {
        return tubeflow::finishRanks(tubeflow::runTubeflow(options));
    } catch (const std::exception& error) {
        // Over several ranks the whole run ends at once and says why, rather
        // than leave the other ranks waiting for this one.
        if (tubeflow::rankCount() == 1) throw;
        std::cerr << "tubeflow: MPI rank " << tubeflow::rankIndex() << ": " << error.what() << std::endl;
        tubeflow::abortRanks(1);
    }
}
