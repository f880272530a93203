#include "results/result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>

namespace tubeflow {

namespace {

// The longest name of one directory entry.
constexpr std::size_t MaxEntryLength = 255;

// The target's name with ".tmp" behind it, in the same directory so that the
// rename stays within one file system. An entry name that would grow too long
// is cut before the suffix.
std::string temporaryNameOf(const std::string& fileName) {
    const std::string suffix = ".tmp";
    const std::size_t slash = fileName.rfind('/');
    const std::size_t entryStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t entryLength = fileName.size() - entryStart;
    if (entryLength + suffix.size() <= MaxEntryLength) return fileName + suffix;
    return fileName.substr(0, entryStart + MaxEntryLength - suffix.size()) + suffix;
}

// Puts the file's contents on the disk, so that the rename cannot outlive
// them in a crash of the system.
bool syncToDisk(const std::string& fileName) {
    const int descriptor = ::open(fileName.c_str(), O_RDONLY);
    if (descriptor < 0) return false;
    const bool synced = ::fsync(descriptor) == 0;
    return ::close(descriptor) == 0 && synced;
}

}  // namespace

ResultFile::ResultFile(std::string fileName)
    : fileName_(std::move(fileName)), temporaryName_(temporaryNameOf(fileName_)) {
    out_.open(temporaryName_, std::ios::out | std::ios::trunc);
}

ResultFile::~ResultFile() {
    if (done_) return;
    if (out_.is_open()) out_.close();
    std::remove(temporaryName_.c_str());
}

bool ResultFile::commit() {
    if (done_) return committed_;
    done_ = true;
    // Every step is checked: a write that failed on the way (a full disk, a
    // missing directory) leaves the stream failed, and so do a failed flush
    // and a failed close.
    bool written = out_.is_open() && out_.good();
    if (written) written = static_cast<bool>(out_.flush());
    if (out_.is_open()) out_.close();
    if (written) written = !out_.fail();
    if (written) written = syncToDisk(temporaryName_);
    if (written) written = std::rename(temporaryName_.c_str(), fileName_.c_str()) == 0;
    if (!written) {
        std::cerr << "tubeflow: could not write " << fileName_ << std::endl;
        std::remove(temporaryName_.c_str());
    }
    committed_ = written;
    return written;
}

}  // namespace tubeflow
