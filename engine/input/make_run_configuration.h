#pragma once
// The making of the run configuration: the record (results/run_configuration.h)
// typed from the values of the parameter file, with its derived values.

#include <string>
#include <vector>

#include "engine/input/parameter_file.h"
#include "results/run_configuration.h"

namespace tubeflow {

// The typed view of Values with its derived values. Throws InputError, naming
// the file given, the line and the parameter, when the values do not make a
// run: fewer than 26 + 3n values, a value that is not finite, an integer
// parameter outside 32 bits, a count, length, size, angle or probability out
// of range, a pressure drop that reaches zero pressure inside the tube, a
// run too large for this machine's memory, or a Path that no result file
// name can be made of. When the name lines show that the values are not
// where the table expects them, the refusal says so.
//
// The findings that do not stop the run (misplaced names, text after a
// number, a value line without a number, a last line without a line feed, a
// Path without a final '/', angle bins that do not divide 360, a substrate
// plane that cuts the tube) are added to `warnings` when given, one line
// each, naming the file, the line, the position and the expected name.
RunConfiguration makeRunConfiguration(const ParameterSet& parameters,
                                      const std::string& fileName = ParameterFileName,
                                      std::vector<std::string>* warnings = nullptr);

}  // namespace tubeflow
