#pragma once
// tubeflow --check: the checks of a run without the run, and its listing of
// every value of the parameter file by position, with the name the table
// gives it, the file's own name line and the value as the run takes it.

#include <ostream>
#include <string>

#include "engine/input/options.h"
#include "engine/input/parameters.h"

namespace tubeflow {

// Lists the values of `parameters` laid out for n placements: the 26 + 3n
// values a run uses (those the file lacks marked as missing), then any pairs
// after them, which a run ignores.
void printParameterListing(std::ostream& out, const ParameterSet& parameters, int n);

// The placement count to lay a listing out by: ConfigurationCount where it
// reads as one from 0 to 30, otherwise 0.
int listedConfigurationCount(const ParameterSet& parameters);

// tubeflow --check: reads and checks the parameter file, the output directory
// and an earlier run to continue exactly as a run with `options` would (with
// --threads, the earlier run's Molecules.txt and the worker threads too), lists every value on
// `out` by position with the table's name, the file's name line and the value
// as read, and gives the warnings and any refusal on standard error. Writes no
// file; returns 0 when the file makes a run, 1 when it does not.
int checkTubeflow(std::ostream& out, const Options& options);

// tubeflow --check-set DIR: reads the result set in `directory` back as a
// run that continues it reads it (readBackResultSet), with the parameters
// its Simulation_Summary.txt records, and says on `out` what it holds, or on
// standard error, in one line, why it does not read. Writes no file;
// returns 0 when it reads, 1 when it does not.
int checkResultSet(std::ostream& out, const std::string& directory);

}  // namespace tubeflow
