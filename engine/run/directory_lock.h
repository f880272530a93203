#pragma once
// One run per result set at a time: an exclusive advisory lock (flock) on
// Path + "tubeflow.lock", held from before the earlier run is read back until
// the last file is written. The lock file holds the process id of the run
// that holds it, so that a second run can say who is writing. The run removes
// it when it ends, still holding the lock; a run that takes the lock checks
// that the name still leads to the file it locked, and otherwise tries again,
// so that a removed file is never held by one run while another locks its
// successor. A lock file left by a killed run holds no lock and is taken over.

#include <string>

namespace tubeflow {

constexpr const char* LockFileName = "tubeflow.lock";

// Held for as long as the object lives; released by closing the file (also
// when the process ends in any way).
class DirectoryLock {
public:
    DirectoryLock() = default;
    ~DirectoryLock();  // removes the file when this run made the lock exclusive
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool held() const { return descriptor_ >= 0; }

    friend DirectoryLock lockResultSet(const std::string& Path);
    friend DirectoryLock shareResultSet(const std::string& Path);

private:
    int descriptor_ = -1;
    std::string name_;  // the lock file of an exclusive lock, removed at the end
};

// Takes the lock of the set under Path for this run, or throws InputError
// with one line: another run is writing there (with its process id), or the
// lock file cannot be made (a link or a directory in its place, no right).
DirectoryLock lockResultSet(const std::string& Path);

// For --check, which writes nothing: a shared lock of the set under Path, so
// that no run publishes while the check reads (checks do not exclude each
// other; the lock file is not made when it is missing). Throws InputError
// with the line lockResultSet would refuse with when a run holds it.
DirectoryLock shareResultSet(const std::string& Path);

}  // namespace tubeflow
