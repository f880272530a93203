// tubeflow: takes every input from ./SimulationParameters/parameters.txt and
// writes its results into the directory the file names. Started by mpirun or
// srun, its processes make one run together.
#include <exception>
#include <iostream>

#include "engine/ranks.h"
#include "engine/run.h"

int main(int argc, char** argv) {
    try {
        tubeflow::startRanks(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return tubeflow::finishRanks(tubeflow::runTubeflow());
}
