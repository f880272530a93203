#include "results/result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <utility>

namespace tubeflow {

namespace {

// The longest name of one directory entry.
constexpr std::size_t MaxEntryLength = 255;

// The set that committed files join, or none.
ResultSet* openSet = nullptr;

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

std::string directoryOf(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : fileName.substr(0, slash);
}

// Puts a directory's entries on the disk, so that renames in it outlive a
// crash of the system.
void syncDirectory(const std::string& directory) {
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

}  // namespace

// The bytes of a ResultFile, written to its file descriptor; the first error
// of the system (a full disk, a file-size limit) is kept for the message.
class ResultFile::Buffer : public std::streambuf {
public:
    explicit Buffer(const std::string& temporaryName) {
        // A temporary left by a run that was killed is replaced, never
        // written through (it might be a link elsewhere).
        ::unlink(temporaryName.c_str());
        descriptor_ = ::open(temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ < 0) error_ = errno;
        setp(space_, space_ + sizeof space_);
    }
    ~Buffer() override {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    // Writes what is buffered, syncs it to the disk and closes the file; the
    // cause of the first failure, or 0.
    int finish() {
        if (descriptor_ < 0) return error_;
        drain();
        if (error_ == 0 && ::fsync(descriptor_) != 0) error_ = errno;
        if (::close(descriptor_) != 0 && error_ == 0) error_ = errno;
        descriptor_ = -1;
        return error_;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }
    // A block larger than the room left goes to the file directly, behind
    // what is buffered.
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        if (n <= epptr() - pptr()) {
            traits_type::copy(pptr(), text, static_cast<std::size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        if (!drain() || !writeAll(text, text + n)) return 0;
        return n;
    }

private:
    bool writeAll(const char* at, const char* end) {
        while (error_ == 0 && at < end) {
            const ssize_t written = ::write(descriptor_, at, static_cast<std::size_t>(end - at));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                break;
            }
            at += written;
        }
        return error_ == 0;
    }

    bool drain() {
        writeAll(pbase(), pptr());
        setp(space_, space_ + sizeof space_);
        return error_ == 0;
    }

    int descriptor_ = -1;
    int error_ = 0;
    char space_[1 << 14];
};

ResultFile::ResultFile(std::string fileName)
    : fileName_(std::move(fileName)), temporaryName_(temporaryNameOf(fileName_)),
      buffer_(std::make_unique<Buffer>(temporaryName_)), out_(std::make_unique<std::ostream>(buffer_.get())) {}

ResultFile::~ResultFile() {
    if (done_) return;
    buffer_->finish();
    std::remove(temporaryName_.c_str());
}

std::ostream& ResultFile::stream() { return *out_; }

void ResultFile::write(std::string_view text) { out_->write(text.data(), static_cast<std::streamsize>(text.size())); }

bool ResultFile::commit() {
    if (done_) return committed_;
    done_ = true;
    out_->flush();
    int error = buffer_->finish();
    if (error == 0 && !out_->good()) error = EIO;
    std::string failure = error != 0 ? std::strerror(error) : "";
    if (openSet != nullptr) {
        // The set renames it with the others, or removes it.
        openSet->add({fileName_, temporaryName_, failure});
        committed_ = failure.empty();
        return committed_;
    }
    if (failure.empty() && std::rename(temporaryName_.c_str(), fileName_.c_str()) != 0) {
        failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        std::cerr << "tubeflow: could not write " << fileName_ << ": " << failure << std::endl;
        std::remove(temporaryName_.c_str());
    }
    committed_ = failure.empty();
    return committed_;
}

ResultSet::ResultSet() { openSet = this; }

ResultSet::~ResultSet() { discard(); }

void ResultSet::add(Entry entry) { entries_.push_back(std::move(entry)); }

void ResultSet::discard() {
    for (const Entry& entry : entries_) std::remove(entry.temporaryName.c_str());
    entries_.clear();
    if (openSet == this) openSet = nullptr;
}

bool ResultSet::publish(const std::string& lastName) {
    if (openSet == this) openSet = nullptr;
    for (const Entry& entry : entries_) {
        if (!entry.failure.empty()) {
            std::cerr << "tubeflow: could not write " << entry.fileName << ": " << entry.failure
                      << "; no result file was replaced, every earlier one is as it was" << std::endl;
            discard();
            return false;
        }
    }
    // The marker last: until it is renamed, a later run sees the earlier set.
    std::vector<Entry> order;
    for (const Entry& entry : entries_) {
        if (entry.fileName != lastName) order.push_back(entry);
    }
    for (const Entry& entry : entries_) {
        if (entry.fileName == lastName) order.push_back(entry);
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (std::rename(order[k].temporaryName.c_str(), order[k].fileName.c_str()) != 0) {
            std::cerr << "tubeflow: could not write " << order[k].fileName << ": " << std::strerror(errno)
                      << std::endl;
            discard();
            return false;
        }
    }
    if (!order.empty()) syncDirectory(directoryOf(order.front().fileName));
    entries_.clear();
    return true;
}

}  // namespace tubeflow
