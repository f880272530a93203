#pragma once
// The parameter file and the run configuration taken from it, stage by
// stage, each in a file of its own in engine/input/:
//   parameter_file      reading the lines of SimulationParameters/parameters.txt
//   parameter_table     the one table of names, kinds and positions (parameters.def)
//   parameter_names     what the name lines say (hints in refusals and warnings)
//   value_reader        a value by position, typed, and its refusal
//   make_run_configuration  the typed configuration (results/run_configuration.h), made block by block
//   configuration_ranges  the ranges the physics and the result files rely on
//   output_path         the result file names Path makes, and its directory
//   memory_check        whether the tallies fit this machine
//   file_warnings, geometry_warnings   findings that do not stop the run
//   parameter_messages  how messages name a value
// Where a parameter is used: engine/loop/ (the molecule loop) and physics/;
// where it is written: results/summary.cpp (Simulation_Summary.txt).

#include "engine/input/memory_check.h"
#include "engine/input/parameter_file.h"
#include "engine/input/parameter_messages.h"
#include "engine/input/make_run_configuration.h"
