#pragma once
// The Path parameter: every result file name is Path followed by a bare
// name, written into the directory that Path names.

#include <string>

namespace tubeflow {

// Throws InputError (naming `fileName` line 1) when no result file name can
// be made of Path for a run with n placements: Path holds a NUL byte, or the
// longest result file name would be longer than MaxFileNameLength.
void checkResultFileNames(const std::string& Path, int n, const std::string& fileName);

// Throws InputError (naming `fileName` line 1) when the results could not be
// written into Path: its directory is missing, is not a directory, or no file
// can be made in it, or Path names a directory without the final '/'.
void checkOutputDirectory(const std::string& Path, const std::string& fileName);

}  // namespace tubeflow
