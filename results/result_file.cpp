#include "results/result_file.h"

#include <cstdio>
#include <iostream>
#include <utility>

namespace tubeflow {

ResultFile::ResultFile(std::string fileName) : fileName_(std::move(fileName)), temporaryName_(fileName_ + ".tmp") {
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
    if (written) written = std::rename(temporaryName_.c_str(), fileName_.c_str()) == 0;
    if (!written) {
        std::cerr << "tubeflow: could not write " << fileName_ << std::endl;
        std::remove(temporaryName_.c_str());
    }
    committed_ = written;
    return written;
}

}  // namespace tubeflow
