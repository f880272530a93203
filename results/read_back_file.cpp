/*
 * Opens a file, refuses it unless it is a regular file within its size bound, and hands out its
 * lines from a buffer that more() refills block by block. Refusals go through fail(), which keeps
 * the first cause and ends the reading. Since next() returns false both at the end of the file and
 * on a failure, a caller has to ask failure() afterwards.
 */
#include "results/read_back_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tubeflow {

namespace {

// What stands at a name that is not a regular file, or "" for one.
const char* kindOtherThanFile(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a file";
}

constexpr std::size_t BlockSize = 1 << 16;

}  // namespace

ReadBackBounds fieldBounds(std::size_t headingLength, std::uint64_t lines, std::uint64_t fields) {
    // Each line with its delimiters, a carriage return and a line feed.
    const std::uint64_t longest = std::max<std::uint64_t>(headingLength, fields * (MaxFieldLength + 1));
    // For a heading of 10 characters and 3 lines of 2 fields, longest is max(10, 2 * 65) = 130 and
    // size is 10 + 2 + 3 * (130 + 2) = 408.
    const std::uint64_t size = headingLength + 2 + lines * (fields * (MaxFieldLength + 1) + 2);
    return {size, static_cast<std::size_t>(longest)};
}

ReadBackFile::ReadBackFile(std::string fileName, ReadBackBounds bounds, bool followLink)
    : fileName_(std::move(fileName)), bounds_(bounds) {
    // Without O_NONBLOCK the open of a named pipe waits for a writer that
    // never comes, and a stop request cannot end it.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    descriptor_ = ::open(fileName_.c_str(), flags);
    if (descriptor_ < 0) {
        const int error = errno;
        // An absent file sets a failure as well, so a caller that accepts absence has to ask
        // missing().
        missing_ = error == ENOENT;
        fail(error == ELOOP && !followLink ? "is a symbolic link, which a run never follows"
                                           : std::string("cannot be opened: ") + std::strerror(error));
        return;
    }
    struct stat status {};
    // Asks the open descriptor, not the name, so the checks hold for the very file that is read
    // even if the name is replaced meanwhile.
    if (::fstat(descriptor_, &status) != 0) {
        fail(std::string("cannot be read: ") + std::strerror(errno));
        return;
    }
    const std::string kind = kindOtherThanFile(status.st_mode);
    if (!kind.empty()) {
        fail("is " + kind + ", not a regular file");
        return;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > bounds_.largestSize) {
        fail("holds " + std::to_string(size) + " bytes, more than the " + std::to_string(bounds_.largestSize) +
             " that it can hold for this run (it is damaged: a power loss can leave a file of NUL bytes)");
    }
}

ReadBackFile::~ReadBackFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void ReadBackFile::fail(std::string failure) {
    if (failure_.empty()) failure_ = std::move(failure);
    text_.clear();
    at_ = 0;
}

// Drops the lines already handed out, moves the unfinished one to the start of text_ and appends
// at most one block.
bool ReadBackFile::more() {
    if (!failure_.empty()) return false;
    text_.erase(0, std::min(at_, text_.size()));
    at_ = 0;
    const std::size_t kept = text_.size();
    text_.resize(kept + BlockSize);
    ssize_t got = 0;
    do {
        got = ::read(descriptor_, &text_[kept], BlockSize);
    } while (got < 0 && errno == EINTR);
    text_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
        fail(std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    read_ += static_cast<std::uint64_t>(got);
    // A file that grows while it is read.
    if (read_ > bounds_.largestSize) {
        fail("holds more than the " + std::to_string(bounds_.largestSize) + " bytes that it can hold for this run");
        return false;
    }
    return got > 0;
}

bool ReadBackFile::next(std::string_view& line) {
    if (!failure_.empty()) return false;
    std::size_t end = text_.find('\n', at_);
    while (end == std::string::npos) {
        // One character more than the longest line: its carriage return.
        if (text_.size() - std::min(at_, text_.size()) > bounds_.longestLine + 1) {
            fail("line " + std::to_string(lineNumber_ + 1) + " is longer than the " +
                 std::to_string(bounds_.longestLine) + " characters that a line of it can hold for this run");
            return false;
        }
        const std::size_t searched = text_.size() - std::min(at_, text_.size());  // kept at the start by more()
        if (!more()) break;
        end = text_.find('\n', searched);
    }
    // Bytes left at the end of the file are a last line without a line feed; a file that ends in
    // one leaves nothing and gives no extra empty line.
    if (!failure_.empty() || at_ >= text_.size()) return false;
    end = std::min(end, text_.size());
    line = std::string_view(text_).substr(at_, end - at_);
    // After a last line without a line feed this is one past the size of text_, which is why at_
    // is clamped wherever it is subtracted or erased up to.
    at_ = end + 1;
    ++lineNumber_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that arrived whole within a block never met the length test in the loop.
    if (line.size() > bounds_.longestLine) {
        fail("line " + std::to_string(lineNumber_) + " is longer than the " + std::to_string(bounds_.longestLine) +
             " characters that a line of it can hold for this run");
        return false;
    }
    return true;
}

}  // namespace tubeflow
