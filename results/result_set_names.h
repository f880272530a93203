#pragma once
// The entry names of the files a run publishes as its result set: the only
// names that the completion of an interrupted publish renames anything onto.

#include <string>
#include <vector>

namespace tubeflow {

// Every file a run with `configurations` substrate placements may write into
// its set (the files of placement 1 also without placements), by entry name.
std::vector<std::string> resultSetEntryNames(int configurations);

}  // namespace tubeflow
