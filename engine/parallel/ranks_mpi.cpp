// The processes of a run over MPI. MPI is started only when an MPI launcher
// started this process, so that tubeflow run on its own starts as fast as it
// always did. Only the main thread of a rank calls MPI.
#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/parallel/ranks.h"

namespace tubeflow {

namespace {

bool started = false;
int thisRank = 0;
int ranks = 1;

// What sendBytes and receiveBytesIfAny have carried (relaxed: only counts,
// read once a run's loop has ended).
std::atomic<std::uint64_t> sentMessages{0};
std::atomic<std::uint64_t> sentBytes{0};
std::atomic<std::uint64_t> receivedMessages{0};
std::atomic<std::uint64_t> receivedBytes{0};

void count(std::atomic<std::uint64_t>& messages, std::atomic<std::uint64_t>& bytes, std::size_t size) {
    messages.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
}

// The elements of one MPI call: its counts are ints.
constexpr std::size_t PieceElements = std::size_t{1} << 20;

bool environmentHas(const char* name) { return std::getenv(name) != nullptr; }

long environmentInteger(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

// Whether an MPI process manager started this process: Open MPI's mpirun,
// a PMIx server (mpirun, srun --mpi=pmix) or a PMI one (srun --mpi=pmi2).
bool startedByMpiLauncher() {
    return environmentHas("OMPI_COMM_WORLD_SIZE") || environmentHas("PMIX_RANK") || environmentHas("PMI_RANK");
}

void check(int result, const char* call) {
    if (result == MPI_SUCCESS) return;
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(result, text, &length);
    throw std::runtime_error(std::string("tubeflow: ") + call + " failed: " + std::string(text, length));
}

}  // namespace

bool ranksBuilt() { return true; }

void startRanks(int& argc, char**& argv) {
    if (!startedByMpiLauncher()) {
        // srun without an MPI plugin starts its tasks as so many separate
        // runs, which would all write the same files.
        const long tasks = environmentInteger("SLURM_STEP_NUM_TASKS");
        if (tasks > 1) {
            throw std::runtime_error("tubeflow: srun started " + std::to_string(tasks) +
                                     " tasks without an MPI process manager to join them into one run; "
                                     "start them with srun --mpi=pmix (or pmi2), or run one task");
        }
        return;
    }
    int provided = MPI_THREAD_SINGLE;
    check(MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided), "MPI_Init_thread");
    started = true;
    if (provided < MPI_THREAD_FUNNELED) {
        throw std::runtime_error("tubeflow: this MPI library does not allow threads beside MPI calls");
    }
    check(MPI_Comm_rank(MPI_COMM_WORLD, &thisRank), "MPI_Comm_rank");
    check(MPI_Comm_size(MPI_COMM_WORLD, &ranks), "MPI_Comm_size");
}

int rankIndex() { return thisRank; }
int rankCount() { return ranks; }

int finishRanks(int status) {
    if (started) {
        started = false;
        MPI_Finalize();
    }
    return status;
}

void abortRanks(int status) {
    if (started) MPI_Abort(MPI_COMM_WORLD, status);
    std::exit(status);
}

void broadcastBytes(std::string& bytes) {
    if (ranks == 1) return;
    std::int64_t size = static_cast<std::int64_t>(bytes.size());
    broadcastInteger(size);
    bytes.resize(static_cast<std::size_t>(size));
    for (std::size_t done = 0; done < bytes.size(); done += PieceElements) {
        const int count = static_cast<int>(std::min(PieceElements, bytes.size() - done));
        check(MPI_Bcast(&bytes[done], count, MPI_CHAR, 0, MPI_COMM_WORLD), "MPI_Bcast");
    }
}

int largestOverRanks(int value) {
    if (ranks == 1) return value;
    int largest = value;
    check(MPI_Allreduce(&value, &largest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD), "MPI_Allreduce");
    return largest;
}

void broadcastInteger(std::int64_t& value) {
    if (ranks == 1) return;
    check(MPI_Bcast(&value, 1, MPI_INT64_T, 0, MPI_COMM_WORLD), "MPI_Bcast");
}

void sendBytes(int toRank, int tag, const std::string& bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("a message between ranks beyond 2 GB");
    check(MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_CHAR, toRank, tag, MPI_COMM_WORLD), "MPI_Send");
    count(sentMessages, sentBytes, bytes.size());
}

bool receiveBytesIfAny(int& fromRank, int& tag, std::string& bytes) {
    int arrived = 0;
    MPI_Status status;
    check(MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status), "MPI_Iprobe");
    if (!arrived) return false;
    int size = 0;
    MPI_Get_count(&status, MPI_CHAR, &size);
    bytes.resize(static_cast<std::size_t>(size));
    check(MPI_Recv(&bytes[0], size, MPI_CHAR, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
          "MPI_Recv");
    fromRank = status.MPI_SOURCE;
    tag = status.MPI_TAG;
    count(receivedMessages, receivedBytes, bytes.size());
    return true;
}

RankMessages messagesOfThisRank() {
    RankMessages m;
    m.sent = sentMessages.load(std::memory_order_relaxed);
    m.sentBytes = sentBytes.load(std::memory_order_relaxed);
    m.received = receivedMessages.load(std::memory_order_relaxed);
    m.receivedBytes = receivedBytes.load(std::memory_order_relaxed);
    return m;
}

namespace {

// Sums `count` elements of MPI type `type` into rank 0's, in pieces that
// an MPI count (an int) can hold.
void sumPiecesToRankZero(void* elements, std::size_t count, std::size_t elementSize, MPI_Datatype type) {
    if (ranks == 1) return;
    char* bytes = static_cast<char*>(elements);
    for (std::size_t done = 0; done < count; done += PieceElements) {
        const int n = static_cast<int>(std::min(PieceElements, count - done));
        void* piece = bytes + done * elementSize;
        if (thisRank == 0) {
            check(MPI_Reduce(MPI_IN_PLACE, piece, n, type, MPI_SUM, 0, MPI_COMM_WORLD), "MPI_Reduce");
        } else {
            check(MPI_Reduce(piece, nullptr, n, type, MPI_SUM, 0, MPI_COMM_WORLD), "MPI_Reduce");
        }
    }
}

// The sums begun and not yet done.
std::vector<MPI_Request> pendingSums;

void beginPiecesToRankZero(void* elements, std::size_t count, std::size_t elementSize, MPI_Datatype type) {
    if (ranks == 1) return;
    char* bytes = static_cast<char*>(elements);
    for (std::size_t done = 0; done < count; done += PieceElements) {
        const int n = static_cast<int>(std::min(PieceElements, count - done));
        void* piece = bytes + done * elementSize;
        MPI_Request request;
        if (thisRank == 0) {
            check(MPI_Ireduce(MPI_IN_PLACE, piece, n, type, MPI_SUM, 0, MPI_COMM_WORLD, &request), "MPI_Ireduce");
        } else {
            check(MPI_Ireduce(piece, nullptr, n, type, MPI_SUM, 0, MPI_COMM_WORLD, &request), "MPI_Ireduce");
        }
        pendingSums.push_back(request);
    }
}

}  // namespace

void sumToRankZero(double* values, std::size_t count) {
    sumPiecesToRankZero(values, count, sizeof *values, MPI_DOUBLE);
}

void sumToRankZero(std::int64_t* cells, std::size_t count) {
    sumPiecesToRankZero(cells, count, sizeof *cells, MPI_INT64_T);
}

void beginSumToRankZero(double* values, std::size_t count) {
    beginPiecesToRankZero(values, count, sizeof *values, MPI_DOUBLE);
}

void beginSumToRankZero(std::int64_t* cells, std::size_t count) {
    beginPiecesToRankZero(cells, count, sizeof *cells, MPI_INT64_T);
}

bool sumsToRankZeroDone() {
    if (pendingSums.empty()) return true;
    int done = 0;
    check(MPI_Testall(static_cast<int>(pendingSums.size()), pendingSums.data(), &done, MPI_STATUSES_IGNORE),
          "MPI_Testall");
    if (done) pendingSums.clear();
    return done != 0;
}

}  // namespace tubeflow
