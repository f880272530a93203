#pragma once
// Result files that replace their old versions only once complete.
//
// A ResultFile is written to a temporary file beside its name. On its own,
// commit() renames it over the name, so a crash leaves the old file or the
// new one, never a truncated one. A file made for a ResultSet (every writer
// takes the set its file joins, or none) is only completed by commit() and
// handed to the set: the set renames all of them into place together once
// every one of them is complete, or removes them all and leaves every
// earlier file as it was. A continued run reads back the files of one run,
// never a mixture of two.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tubeflow {

class ResultSet;

class ResultFile {
public:
    // With `set`, the file joins it; without (nullptr), it replaces its old
    // version alone.
    explicit ResultFile(std::string fileName, ResultSet* set = nullptr);
    ~ResultFile();  // an uncommitted file is removed, the old one kept
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    std::ostream& stream();
    // Text built in one buffer (results/text_buffer.h), written at once.
    void write(std::string_view text);
    const std::string& name() const { return fileName_; }

    // Flushes, syncs and closes the temporary file, then renames it over the
    // name, or hands it to its ResultSet. On any failure outside a set
    // writes one line naming the file and the cause on standard error,
    // removes the temporary file and returns false; in a set the set reports
    // it. A second call changes nothing and returns the first call's answer.
    bool commit();

    class Buffer;

private:
    std::string fileName_;
    std::string temporaryName_;
    ResultSet* set_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> out_;
    bool done_ = false;
    bool committed_ = false;
};

// The record of a publish under way, Path + "tubeflow.commit": the entry
// names of the temporaries and of the files they replace, in renaming order.
// Written and synced before the first rename and removed after the last, so
// that a run killed in between leaves a set that the next run completes.
constexpr const char* CommitRecordName = "tubeflow.commit";

// The files of the end of a run (or of a checkpoint), published together:
// those made for it (ResultFile's `set`) join it.
class ResultSet {
public:
    // `commitRecord`: the name of the commit record, in the directory of the
    // set's files.
    explicit ResultSet(std::string commitRecord);
    ~ResultSet();  // a set not published removes every temporary it holds
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    // When every file of the set is complete and nothing but a file stands
    // in the place of one (a directory, say), writes and syncs the commit
    // record, renames the files into place in the order they were committed,
    // the file named `lastName` (the marker of a run) last, removes the
    // record and returns true. Short of the record it removes every
    // temporary, leaves every earlier file as it was, writes one line on
    // standard error naming the first file that failed and the cause, and
    // returns false. A rename that fails after the record was written keeps
    // the record and the temporaries left, says so, and returns false: the
    // next run completes the set (completeInterruptedPublish).
    bool publish(const std::string& lastName);

    // True when publish refused short of the commit record: not one file of
    // the set was replaced, so the directory holds the earlier set as it was.
    bool keptEarlierFiles() const { return keptEarlierFiles_; }

    // Removes every temporary and closes the set without renaming anything.
    void discard();

    struct Entry {
        std::string fileName;
        std::string temporaryName;
        std::string failure;  // "" when the temporary is complete
    };
    void add(Entry entry);

private:
    std::string commitRecord_;
    std::vector<Entry> entries_;
    bool keptEarlierFiles_ = false;
};

// What completeInterruptedPublish did.
struct RollForward {
    bool found = false;       // there was a commit record
    std::size_t renamed = 0;  // temporaries renamed into place now
    std::string error;        // "" when the set is whole now; otherwise one line
};

// When `commitRecord` exists, an earlier run was killed while it published
// its set: renames the temporaries that the record lists and that are still
// there into place, in the record's order, then removes the record. Files
// renamed before the kill are passed over. Only the set's own files are
// renamed, each from its own temporary: `ownEntries` are their entry names
// (resultSetEntryNames). A record that does not read, that names any other
// entry, or a rename that fails, leaves everything as it is and says why in
// `error`.
RollForward completeInterruptedPublish(const std::string& commitRecord, const std::vector<std::string>& ownEntries);

// Where the writers name each file they write (the list under "Saved text
// files:" on the console): standard output, or nothing on a thread that
// writes a checkpoint's set while the run goes on (listWrittenFiles(false)
// there).
std::ostream& writtenFileList();
void listWrittenFiles(bool on);

}  // namespace tubeflow
