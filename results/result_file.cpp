#include "results/result_file.h"
#include "results/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <utility>

#include "results/read_back_file.h"

namespace tubeflow {

namespace {

// The longest name of one directory entry.
constexpr std::size_t MaxEntryLength = 255;

// Whether this thread names the files it writes on standard output.
thread_local bool listingFiles = true;

// A stream that takes everything and keeps nothing.
struct NoBuffer : std::streambuf {
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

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

std::string entryOf(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

const char* const CommitRecordHeading = "tubeflow commit record: rename each temporary over the file below it";
const char* const CommitRecordEnd = "end";

// Writes the record through a temporary of its own, synced, renamed into
// place and the directory synced: the record is whole or absent. The cause
// of a failure, or "".
std::string writeCommitRecord(const std::string& record, const std::vector<ResultSet::Entry>& order) {
    std::string text = std::string(CommitRecordHeading) + "\n";
    for (const ResultSet::Entry& entry : order) {
        text += entryOf(entry.temporaryName) + "\n" + entryOf(entry.fileName) + "\n";
    }
    text += std::string(CommitRecordEnd) + "\n";
    const std::string temporary = temporaryNameOf(record);
    ::unlink(temporary.c_str());
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) return std::strerror(errno);
    int error = 0;
    for (std::size_t at = 0; error == 0 && at < text.size();) {
        const ssize_t written = ::write(descriptor, text.data() + at, text.size() - at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) error = written < 0 ? errno : EIO;
        else at += static_cast<std::size_t>(written);
    }
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), record.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::strerror(error);
    }
    syncDirectory(directoryOf(record));
    return "";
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

ResultFile::ResultFile(std::string fileName, ResultSet* set)
    : fileName_(std::move(fileName)), temporaryName_(temporaryNameOf(fileName_)), set_(set),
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
    if (set_ != nullptr) {
        // The set renames it with the others, or removes it.
        set_->add({fileName_, temporaryName_, failure});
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

ResultSet::ResultSet(std::string commitRecord) : commitRecord_(std::move(commitRecord)) {}

ResultSet::~ResultSet() { discard(); }

void ResultSet::add(Entry entry) { entries_.push_back(std::move(entry)); }

void ResultSet::discard() {
    for (const Entry& entry : entries_) std::remove(entry.temporaryName.c_str());
    entries_.clear();
}

bool ResultSet::publish(const std::string& lastName) {
    const auto refuse = [this](const std::string& fileName, const std::string& cause) {
        std::cerr << "tubeflow: could not write " << fileName << ": " << cause
                  << "; no result file was replaced, every earlier one is as it was" << std::endl;
        discard();
        keptEarlierFiles_ = true;
        return false;
    };
    for (const Entry& entry : entries_) {
        if (!entry.failure.empty()) return refuse(entry.fileName, entry.failure);
    }
    // The marker last: until it is renamed, a later run sees the earlier set.
    std::vector<Entry> order;
    for (const Entry& entry : entries_) {
        if (entry.fileName != lastName) order.push_back(entry);
    }
    for (const Entry& entry : entries_) {
        if (entry.fileName == lastName) order.push_back(entry);
    }
    // A directory in a file's place would stop the renames half way.
    for (const Entry& entry : order) {
        struct stat status {};
        if (::lstat(entry.fileName.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return refuse(entry.fileName, "a directory stands in its place");
        }
    }
    if (order.empty()) return true;
    const std::string recordFailure = writeCommitRecord(commitRecord_, order);
    if (!recordFailure.empty()) return refuse(commitRecord_, recordFailure);
    // From here on the new set completes: if not now, then in the next run.
    for (const Entry& entry : order) {
        if (std::rename(entry.temporaryName.c_str(), entry.fileName.c_str()) != 0) {
            std::cerr << "tubeflow: could not write " << entry.fileName << ": " << std::strerror(errno)
                      << "; the new result set is in place up to this file, and " << commitRecord_
                      << " lists the rest: the next run in this directory completes it once the cause is removed"
                      << std::endl;
            entries_.clear();
            return false;
        }
    }
    const std::string directory = directoryOf(commitRecord_);
    syncDirectory(directory);
    ::unlink(commitRecord_.c_str());
    syncDirectory(directory);
    entries_.clear();
    return true;
}

std::ostream& writtenFileList() {
    thread_local NoBuffer nothing;
    thread_local std::ostream none(&nothing);
    return listingFiles ? std::cout : none;
}

void listWrittenFiles(bool on) { listingFiles = on; }

RollForward completeInterruptedPublish(const std::string& commitRecord, const std::vector<std::string>& ownEntries) {
    RollForward result;
    struct stat status {};
    if (::lstat(commitRecord.c_str(), &status) != 0 && errno == ENOENT) return result;
    result.found = true;
    const std::string cannot = "tubeflow: " + commitRecord + " records a publish of result files that a run did not "
                               "finish, ";
    // A record is written by a run, never a link: one is not followed.
    constexpr std::size_t MaxRecordLines = 4096;
    ReadBackFile file(commitRecord, {MaxRecordLines * (MaxEntryLength + 2), MaxEntryLength}, false);
    std::vector<std::string> lines;
    for (std::string_view line; lines.size() <= MaxRecordLines && file.next(line);) lines.emplace_back(line);
    const bool reads = file.failure().empty() && lines.size() >= 2 && lines.front() == CommitRecordHeading &&
                       lines.back() == CommitRecordEnd && lines.size() % 2 == 0;
    if (!reads) {
        result.error = cannot + "but it does not read as one (" +
                       (file.failure().empty() ? std::string("it is damaged or was not written by tubeflow")
                                               : "it " + file.failure()) +
                       "); the result files may be of two runs: remove it and check the set with tubeflow --check";
        return result;
    }
    // Only a result file of the set is renamed, and only from its own
    // temporary: a record that names anything else (the lock file, a user's
    // file, one result file over another) is refused before any rename.
    for (std::size_t k = 1; k + 1 < lines.size(); k += 2) {
        const std::string& fileName = lines[k + 1];
        const bool own = std::find(ownEntries.begin(), ownEntries.end(), fileName) != ownEntries.end();
        const std::size_t wrong = !own ? k + 1 : lines[k] != entryOf(temporaryNameOf(fileName)) ? k : 0;
        if (wrong == 0) continue;
        result.error = cannot + "but line " + std::to_string(wrong + 1) + " (\"" + printable(lines[wrong]) + "\") " +
                       (own ? "is not the temporary of " + fileName + " (" + entryOf(temporaryNameOf(fileName)) + ")"
                            : "is not the name of a result file of this set") +
                       ": it was not written by tubeflow for this set, and nothing was renamed; remove it and check "
                       "the set with tubeflow --check";
        return result;
    }
    const std::string directory = directoryOf(commitRecord);
    for (std::size_t k = 1; k + 1 < lines.size(); k += 2) {
        const std::string temporary = directory + "/" + lines[k];
        const std::string fileName = directory + "/" + lines[k + 1];
        if (::lstat(temporary.c_str(), &status) != 0) continue;  // renamed before the run stopped
        if (std::rename(temporary.c_str(), fileName.c_str()) != 0) {
            result.error = cannot + "and " + temporary + " cannot be renamed over " + fileName + ": " +
                           std::strerror(errno) + "; remove the cause and run again";
            return result;
        }
        ++result.renamed;
    }
    syncDirectory(directory);
    ::unlink(commitRecord.c_str());
    syncDirectory(directory);
    return result;
}

}  // namespace tubeflow
