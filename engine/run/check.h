#pragma once
// The listing of tubeflow --check: every value of the parameter file by
// position, with the name the table gives it, the file's own name line and the
// value as the run takes it.

#include <ostream>

#include "engine/input/parameters.h"

namespace tubeflow {

// Lists the values of `parameters` laid out for n placements: the 26 + 3n
// values a run uses (those the file lacks marked as missing), then any pairs
// after them, which a run ignores.
void printParameterListing(std::ostream& out, const ParameterSet& parameters, int n);

// The placement count to lay a listing out by: ConfigurationCount where it
// reads as one from 0 to 30, otherwise 0.
int listedConfigurationCount(const ParameterSet& parameters);

}  // namespace tubeflow
