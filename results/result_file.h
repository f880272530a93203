#pragma once
// A result file that replaces its old version only once it is complete: it is
// written to a temporary file beside it and renamed over the name at commit,
// so a crash leaves the old file or the new one, never a truncated one.

#include <fstream>
#include <string>

namespace tubeflow {

class ResultFile {
public:
    explicit ResultFile(std::string fileName);
    ~ResultFile();  // an uncommitted file is removed, the old one kept
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    std::ostream& stream() { return out_; }
    const std::string& name() const { return fileName_; }

    // Flushes, closes and renames over the name. On any failure writes one
    // line naming the file on standard error, removes the temporary file and
    // returns false. A second call changes nothing and returns the first
    // call's answer.
    bool commit();

private:
    std::string fileName_;
    std::string temporaryName_;
    std::ofstream out_;
    bool done_ = false;       // commit() has run
    bool committed_ = false;  // and renamed the complete file over the name
};

}  // namespace tubeflow
