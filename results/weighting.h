#pragma once
// The weighting of a run: how many rotated copies carry each transmitted
// molecule, whether they walk, and so in which units the tallies count the
// substrate's and the tube's arrivals; and what the earlier set on disk
// holds. One value, decided once when the run is checked
// (engine/run/run_start) and passed down: to the workers and their copies,
// to the other ranks, to the read-back, the checkpoints and the writers.

namespace tubeflow {

// With rotated copies, the run's map cells count units of 2^-CopyUnitBits
// molecule (the weight of one copy of the largest K, 1024) and their second
// moments units of 2^-2 CopyUnitBits: whole numbers in 64 bits, exact and
// order-free. Without copies a unit is one molecule, as in the files.
constexpr int CopyUnitBits = 10;
constexpr int MaxCopies = 1 << CopyUnitBits;

// What the files of an earlier set say of the weighting it was made with
// (all false for a fresh run).
struct SetWeighting {
    bool copies = false;       // Squares_Config1.txt: its substrate counts are sums of copy weights
    bool tubeWeights = false;  // Squares_Tube.txt: its tube counts are too (its copies walked)
};

struct Weighting {
    // K rotated copies per transmitted molecule (engine/loop/copies.h); 0
    // carries the molecule itself.
    int copies = 0;
    // The copies walk from below a tilted exit face or from a hole, so that
    // the tube's counts (TR, TRH, BS, UT) are sums of copy weights too.
    bool walks = false;
    SetWeighting set;  // what the earlier set holds, read back in its own units
};

// The units of the substrate's counts (maps, histograms, LIS, LOS, DB):
// cells count units of 2^-substrateUnitBits molecule.
inline int substrateUnitBits(const Weighting& w) { return w.copies > 0 ? CopyUnitBits : 0; }

// The units of the tube's counts: whole molecules (0) unless copies walk.
inline int tubeUnitBits(const Weighting& w) { return w.walks ? CopyUnitBits : 0; }

// K as a divisor: the copies of one molecule, 1 when it is carried itself.
inline int copiesPerMolecule(const Weighting& w) { return w.copies > 0 ? w.copies : 1; }

}  // namespace tubeflow
