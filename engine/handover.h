#pragma once
// What rank 0 hands the other ranks of a run over MPI at its start: the
// parameter set it read, as bytes. Every rank makes its own run
// configuration from it, so that only rank 0 needs the parameter file. The
// values travel as their bits, so every rank computes with exactly rank 0's
// numbers (the ranks of one run share one binary format of doubles).

#include <string>

#include "engine/parameters.h"

namespace tubeflow {

std::string packParameterSet(const ParameterSet& parameters);

// The parameter set packed by packParameterSet. Throws std::runtime_error on
// bytes that are not one.
ParameterSet unpackParameterSet(const std::string& bytes);

}  // namespace tubeflow
