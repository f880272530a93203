#pragma once
// The processes of one run. Started by an MPI launcher (mpirun, srun), a run
// is R processes, the ranks 0 .. R-1, that share the molecule index space of
// the parallel mode; rank 0 alone reads the parameter file and the earlier
// run's files, writes files and the console. Started any other way, and in a
// build without MPI, the run is one process of rank 0 and MPI is never
// started. Only engine/parallel/ranks_mpi.cpp sees MPI itself.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tubeflow {

// Whether this program was built with MPI.
bool ranksBuilt();

// Starts MPI when an MPI launcher started this process. Throws
// std::runtime_error (one line) when it cannot start, or when the launcher
// started several tasks that MPI does not join into one run.
void startRanks(int& argc, char**& argv);

int rankIndex();  // 0 .. rankCount() - 1
int rankCount();  // 1 when MPI was not started
inline bool isRankZero() { return rankIndex() == 0; }

// Ends MPI on every rank (a collective call) and returns `status`, the exit
// status of this process.
int finishRanks(int status);

// Ends the whole run at once from any rank: every rank exits with `status`.
[[noreturn]] void abortRanks(int status);

// Rank 0's bytes, given to every rank (a collective call).
void broadcastBytes(std::string& bytes);

// The largest of every rank's value, given to every rank (a collective
// call): how the ranks agree on an exit status.
int largestOverRanks(int value);

// Rank 0's value, given to every rank (a collective call).
void broadcastInteger(std::int64_t& value);

// Messages between ranks, for the coordination of the molecule indices:
// bytes with a tag, in order between any two ranks.
void sendBytes(int toRank, int tag, const std::string& bytes);
// Takes the next message to this rank, from any rank, when one has arrived;
// false when none has.
bool receiveBytesIfAny(int& fromRank, int& tag, std::string& bytes);

// The messages this rank has sent and received through sendBytes and
// receiveBytesIfAny since it started, and their bytes (the collective calls
// aside): on rank 0, the load of the coordination of a run over ranks.
struct RankMessages {
    std::uint64_t sent = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t received = 0;
    std::uint64_t receivedBytes = 0;
};
RankMessages messagesOfThisRank();

// Sums the arrays of every rank into rank 0's, element by element, in pieces
// of at most 2^20 elements (a collective call; the other ranks' arrays are
// left as they were). Whole counts held in doubles below 2^53 add exactly in
// any order, and so do the 64-bit cells of the maps and histograms.
void sumToRankZero(double* values, std::size_t count);
void sumToRankZero(std::int64_t* cells, std::size_t count);

// The same sums begun now and done later, while the rank goes on with other
// messages (collective calls, made in the same order on every rank): the
// arrays must stay as they are until sumsToRankZeroDone() has said true,
// which it says once every sum begun is done (it does not wait).
void beginSumToRankZero(double* values, std::size_t count);
void beginSumToRankZero(std::int64_t* cells, std::size_t count);
bool sumsToRankZeroDone();

}  // namespace tubeflow
