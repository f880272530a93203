#include "engine/run/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/input/parameters.h"
#include "results/format.h"

namespace tubeflow {

namespace {

// The process id the lock file holds, or "" when it holds none yet (its
// holder has not written it).
std::string holderOf(int descriptor) {
    char text[32] = {};
    const ssize_t n = ::pread(descriptor, text, sizeof text - 1, 0);
    std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

std::string otherRunLine(const std::string& Path, int descriptor) {
    const std::string pid = holderOf(descriptor);
    const std::string name = resultFileName(Path, LockFileName);
    return "tubeflow: another run" + (pid.empty() ? std::string() : " (process " + pid + ")") +
           " is writing the result set " + (Path.empty() ? std::string("in the working directory") : Path) +
           " (it holds " + name + "); wait for it to end or give this run another Path; nothing was written";
}

// Opens the lock file without following a link and without blocking on a
// special file; -1 with errno set, or EINVAL when it is not a regular file.
int openLockFile(const std::string& name, bool create) {
    const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int descriptor = ::open(name.c_str(), flags, 0644);
    if (descriptor < 0) return -1;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        errno = EINVAL;
        return -1;
    }
    return descriptor;
}

// Whether `name` still leads to the file open on `descriptor`.
bool stillNamed(const std::string& name, int descriptor) {
    struct stat open {};
    struct stat named {};
    return ::fstat(descriptor, &open) == 0 && ::lstat(name.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

std::string cannotLock(const std::string& name, int error) {
    const std::string cause = error == ELOOP    ? "it is a symbolic link, which a run never follows"
                              : error == EINVAL ? "it is not a regular file"
                                                : std::strerror(error);
    return "tubeflow: cannot take the lock file " + name + ": " + cause +
           "; remove it and start again (nothing was written)";
}

}  // namespace

DirectoryLock::~DirectoryLock() {
    if (descriptor_ < 0) return;
    if (!name_.empty()) ::unlink(name_.c_str());
    ::close(descriptor_);
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : descriptor_(other.descriptor_), name_(std::move(other.name_)) {
    other.descriptor_ = -1;
    other.name_.clear();
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        DirectoryLock gone(std::move(*this));
        descriptor_ = other.descriptor_;
        name_ = std::move(other.name_);
        other.descriptor_ = -1;
        other.name_.clear();
    }
    return *this;
}

DirectoryLock lockResultSet(const std::string& Path) {
    const std::string name = resultFileName(Path, LockFileName);
    DirectoryLock lock;
    for (int attempt = 0;; ++attempt) {
        lock.descriptor_ = openLockFile(name, true);
        if (lock.descriptor_ < 0) throw InputError(cannotLock(name, errno));
        if (::flock(lock.descriptor_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) throw InputError(otherRunLine(Path, lock.descriptor_));
            throw InputError(cannotLock(name, errno));
        }
        if (stillNamed(name, lock.descriptor_)) break;
        // The run that held it removed it meanwhile: take the new one.
        ::close(lock.descriptor_);
        lock.descriptor_ = -1;
        if (attempt == 100) throw InputError(cannotLock(name, EAGAIN));
    }
    lock.name_ = name;
    // The process id is for the message of a second run only: on a full disk
    // the lock holds without it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.descriptor_, 0) == 0 && ::pwrite(lock.descriptor_, pid.data(), pid.size(), 0) < 0) {
        static_cast<void>(::ftruncate(lock.descriptor_, 0));
    }
    return lock;
}

DirectoryLock shareResultSet(const std::string& Path) {
    const std::string name = resultFileName(Path, LockFileName);
    DirectoryLock lock;
    lock.descriptor_ = openLockFile(name, false);
    if (lock.descriptor_ < 0) {
        if (errno == ENOENT) return lock;
        throw InputError(cannotLock(name, errno));
    }
    if (::flock(lock.descriptor_, LOCK_SH | LOCK_NB) != 0) {
        throw InputError(errno == EWOULDBLOCK ? otherRunLine(Path, lock.descriptor_) : cannotLock(name, errno));
    }
    return lock;
}

}  // namespace tubeflow
