#pragma once
// Number helpers shared by every layer: the physics' one diagnostic, the
// result files and the run log write numbers alike.

namespace tubeflow {

// A zero whose sign bit is set is written as 0.
inline double unsignedZero(double value) { return value == 0.0 ? 0.0 : value; }

}  // namespace tubeflow
