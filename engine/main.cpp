// tubeflow: takes every input from ./SimulationParameters/parameters.txt and
// writes its results into the directory the file names.
#include "engine/run.h"

int main() { return tubeflow::runTubeflow(); }
