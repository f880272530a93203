#pragma once
// A file of an earlier run, opened and read line by line for a continuation
// or a check. Whatever a disk or a user may have left at its name is taken
// or refused at once: the open never blocks (a named pipe or a device at the
// name would hold the run for ever, and with it the set's lock), anything but
// a regular file is refused, and no read goes past what the file can hold for
// this configuration (a file that lost its line ends, or a sparse file of NUL
// bytes that a power loss left, would otherwise take all memory).

#include <cstdint>
#include <string>
#include <string_view>

namespace tubeflow {

// The most a file may hold: its size in bytes and the length of one line
// without its line end.
struct ReadBackBounds {
    std::uint64_t largestSize;
    std::size_t longestLine;
};

// The bounds of a file of a heading line of `headingLength` characters and
// `lines` lines of at most `fields` fields each, every field as long as the
// longest number the writers write (MaxFieldLength) with its delimiter.
ReadBackBounds fieldBounds(std::size_t headingLength, std::uint64_t lines, std::uint64_t fields);

// The longest field the result files hold: a sum of copy weights squared
// written exactly takes 12 digits, a point and 40 decimals; counts and
// numbers are shorter.
constexpr std::size_t MaxFieldLength = 64;

class ReadBackFile {
public:
    // Opens `fileName` for reading without blocking and, with
    // `followLink` false, without following a symbolic link.
    ReadBackFile(std::string fileName, ReadBackBounds bounds, bool followLink = true);
    ~ReadBackFile();
    ReadBackFile(const ReadBackFile&) = delete;
    ReadBackFile& operator=(const ReadBackFile&) = delete;

    // No entry of that name (nothing else is read then).
    bool missing() const { return missing_; }
    // "" while the file reads; otherwise why it cannot be taken, without the
    // file's name: "is a named pipe (FIFO), not a regular file", "holds 4096
    // bytes, more than ...", "line 3 is longer than ...", or the cause of an
    // error of the system ("cannot be read: ...").
    const std::string& failure() const { return failure_; }

    // The next line without its line end (a carriage return before the line
    // feed is dropped); a last line without a line feed is a line too. False
    // at the end of the file and on a failure. The view holds until the next
    // call.
    bool next(std::string_view& line);

    // The number of the line `next` gave last, from 1.
    std::size_t lineNumber() const { return lineNumber_; }

private:
    bool more();
    void fail(std::string failure);

    std::string fileName_;
    ReadBackBounds bounds_;
    int descriptor_ = -1;
    bool missing_ = false;
    std::string failure_;
    std::string text_;    // the bytes from the current line on
    std::size_t at_ = 0;  // where the next line starts in text_
    std::uint64_t read_ = 0;
    std::size_t lineNumber_ = 0;
};

}  // namespace tubeflow
