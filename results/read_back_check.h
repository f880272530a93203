#pragma once
// Before an earlier run is continued, every file that the read-back will read
// is checked against what the current parameters expect, so that a
// continuation that does not fit is refused before anything is written.

#include <string>

namespace tubeflow {

// Returns "" when every file fits; otherwise one line naming the file, the
// line and what was expected: a file that does not open, lacks lines or
// fields, has more lines than expected, or holds a field that is not a number
// (or a count that is not a 32-bit integer).
std::string readBackMismatch(const std::string& Path, int ConfigurationCount, int MapCells, int AngleBinCount,
                        int ProfilePlaneCount);

}  // namespace tubeflow
