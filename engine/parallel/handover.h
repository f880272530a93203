#pragma once
// What rank 0 hands the other ranks of a run over MPI at its start: the
// parameter set it read, as bytes. Every rank makes its own run
// configuration from it, so that only rank 0 needs the parameter file. The
// values travel as their bits, so every rank computes with exactly rank 0's
// numbers (the ranks of one run share one binary format of doubles).

#include <cstdint>
#include <string>

#include "engine/input/parameters.h"
#include "results/weighting.h"

namespace tubeflow {

std::string packParameterSet(const ParameterSet& parameters);

// The parameter set packed by packParameterSet. Throws std::runtime_error on
// bytes that are not one.
ParameterSet unpackParameterSet(const std::string& bytes);

// What every rank starts a run from. On rank 0, what it found: a non-zero
// status when it refused the run (it said why), the exit status of every
// rank then.
struct RunStart {
    int status = 0;
    ParameterSet parameters;
    std::uint64_t firstMolecule = 0;  // the index of the run's first molecule
    Weighting weighting;              // the copies and whether they walk (what rank 0's set holds stays there)
    bool batches = false;             // rank 0 keeps the region's batches: the others size theirs alike
};

// Rank 0's run start, handed to every rank (a collective call): rank 0
// returns its own, the others what it handed them.
RunStart shareRunStart(const RunStart& rankZeroStart);

}  // namespace tubeflow
