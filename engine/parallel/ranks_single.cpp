// The processes of a run in a build without MPI: one process, rank 0.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/parallel/ranks.h"

namespace tubeflow {

namespace {

long environmentInteger(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

}  // namespace

bool ranksBuilt() { return false; }

void startRanks(int&, char**&) {
    // Several copies started by mpirun or srun would be so many separate
    // runs, all writing the same files.
    const long tasks = std::max({environmentInteger("OMPI_COMM_WORLD_SIZE"), environmentInteger("PMI_SIZE"),
                                 environmentInteger("SLURM_STEP_NUM_TASKS")});
    if (tasks > 1) {
        throw std::runtime_error("tubeflow: started as " + std::to_string(tasks) +
                                 " processes, but this tubeflow was built without MPI (TUBEFLOW_MPI off); "
                                 "run one process, or build with MPI");
    }
}

int rankIndex() { return 0; }
int rankCount() { return 1; }
int finishRanks(int status) { return status; }
void abortRanks(int status) { std::exit(status); }
int largestOverRanks(int value) { return value; }
void broadcastBytes(std::string&) {}
void broadcastInteger(std::int64_t&) {}
void sendBytes(int, int, const std::string&) {}
bool receiveBytesIfAny(int&, int&, std::string&) { return false; }
RankMessages messagesOfThisRank() { return {}; }
void sumToRankZero(double*, std::size_t) {}
void sumToRankZero(std::int64_t*, std::size_t) {}
void beginSumToRankZero(double*, std::size_t) {}
void beginSumToRankZero(std::int64_t*, std::size_t) {}
bool sumsToRankZeroDone() { return true; }

}  // namespace tubeflow
