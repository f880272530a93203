#pragma once
// How the messages about the parameter file name a value: where it is, what
// the table calls it, and the number as it reads.

#include <cstddef>
#include <string>

namespace tubeflow {

// "line 36: MapCells (value 15 + 3n = 21)": where value `position` of a file
// with n placements is and what the table calls it.
std::string parameterAt(std::size_t position, int n);

// "MapCells (value 15 + 3n = 21)": what value `position` of a file with n
// placements is called and where the table puts it.
std::string describeParameter(std::size_t position, int n);

// A number as a message shows it: a whole number in full, otherwise the
// shortest text that reads back as the same double.
std::string valueText(double value);

// "Warning: <file> line <line>: <text>".
std::string warningAt(const std::string& fileName, long line, const std::string& text);

}  // namespace tubeflow
