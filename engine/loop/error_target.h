#pragma once
// Stopping a run at a target error (tubeflow --target-error): the run ends at
// the first check point at which the relative standard error of the
// transmission coefficient and the errors over the criterion region of every
// placement are all at most the target. TargetTransmitted stays the upper
// bound.
//
// The criterion region is by default the angular window, over which the
// error is that of its count, 1 / sqrt(n). With --region or --centre it is a
// rectangle of the map given in tube radii, over which the criterion is the
// one tubeflow-report ranks by: the relative standard error of the mean flux
// (binomial: sqrt(T (1 - T/TR)) / T for the region's count T) and the
// standard error of the uniformity (itself a relative spread).
//
// Check points come at fixed numbers of molecules transmitted in this run
// (every checkInterval of them, and one before the first molecule, where a
// continued run's read-back counts may already meet the target), so a run is
// as reproducible as one without the option; in the parallel mode they are
// fixed positions in the molecule order, whatever the thread count.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/input/parameters.h"
#include "results/tallies.h"
#include "physics/substrate.h"

namespace tubeflow {

// The map cells a target error is taken over: rows row0..row1 (along y) and
// columns column0..column1 (along x), within the map; empty when row0 > row1
// or column0 > column1.
struct CriterionRegion {
    std::int32_t row0 = 0;
    std::int32_t row1 = -1;
    std::int32_t column0 = 0;
    std::int32_t column1 = -1;
    // The region of --region or --centre: the mean flux and the uniformity
    // over it; otherwise the angular window and the error of its count.
    bool uniformity = false;

    std::int64_t rows() const { return row1 >= row0 ? std::int64_t{row1} - row0 + 1 : 0; }
    std::int64_t columns() const { return column1 >= column0 ? std::int64_t{column1} - column0 + 1 : 0; }
    std::int64_t cells() const { return rows() * columns(); }
    bool contains(int row, int column) const {
        return row0 <= row && row <= row1 && column0 <= column && column <= column1;
    }
    std::uint32_t offset(int row, int column) const {
        return static_cast<std::uint32_t>((std::int64_t{row} - row0) * columns() + (column - column0));
    }
};

// The angular window's cells that lie on the map.
CriterionRegion angularWindowRegion(const RunConfiguration& configuration);

// The cells whose centres lie in x0 <= x <= x1, y0 <= y <= y1 (edges
// included), the centres at -MapSize/2 + (i + 1/2) MapSize/MapCells as
// tubeflow-report computes them.
CriterionRegion mapRegion(const RunConfiguration& configuration, const double bounds[4]);

// The region of --region or --centre for this run. Throws InputError when it
// holds fewer than two cell centres (a uniformity needs two). A region that
// reaches beyond the map adds a note to `notes` that says what is taken.
CriterionRegion criterionRegion(const RunConfiguration& configuration, const double bounds[4],
                                const std::string& option, std::vector<std::string>& notes);

// What --target-error asks for, fixed before the first molecule.
struct ErrorTarget {
    double relativeError = 0.0;     // the target, a fraction (0.01 for 1 %)
    std::int64_t checkInterval = 1;  // transmitted molecules of this run between check points
    CriterionRegion region;
};

// Check points every 1 % of TargetTransmitted, and at least every 1000
// transmitted molecules.
ErrorTarget makeErrorTarget(double relativeError, std::int32_t TargetTransmitted);

// The first check point after `transmitted` molecules transmitted in this
// run (a whole number; with copies that walk, the whole molecules their
// weights sum to): the next multiple of the check interval. Both modes take
// their check points from it, the first one from 0.
inline std::int64_t nextCheckPoint(const ErrorTarget& target, std::int64_t transmitted) {
    return (transmitted / target.checkInterval + 1) * target.checkInterval;
}

// The counts the criteria are computed from, at one position of the run.
struct ErrorCounts {
    double TR = 0.0;
    double MolNum = 0.0;     // UT + BS + TR + TRH
    ConfigurationCounts regions{};  // molecules counted in the criterion region of each placement
    // The sum over molecules of the square of a molecule's weight in each
    // region: its count without copies (a weight is 0 or 1), from which the
    // error of a region with rotated copies, whose weights are correlated
    // sums of 1/K, is taken when `weighted`.
    ConfigurationCounts regionSquares{};
    bool weighted = false;
    // With copies that walk a transmitted molecule's weight in TR is a sum
    // of copy weights too: the sum over molecules of its square, and of the
    // product of a molecule's weights in each region and in TR. The
    // transmission coefficient and the regions' shares of TR then take the
    // variance of a ratio of weighted sums.
    bool walking = false;
    double TRsquares = 0.0;
    ConfigurationCounts regionProducts{};
    int ConfigurationCount = 0;
    // With a uniformity criterion: the count of every cell of the region,
    // placement after placement (region.cells() each); empty otherwise.
    std::vector<double> cells;
    bool uniformity = false;
};

// The counts of the tallies as they stand: those a continued run read back,
// or those of a whole run. The region counts are summed from the maps; with
// copies in them, their squares are W2 for the angular window and, for a
// --region, R2 where the set holds it over exactly that region, otherwise
// the counts themselves (a molecule's weight there is at most 1, so its
// square at most the weight: the error is then an upper bound). With copies
// that walk, TR2 and the products W_TR or R_TR, exact in a continued run too
// (Squares_Tube.txt); none for a --region whose R2 the set does not hold.
ErrorCounts errorCountsOf(const RunConfiguration& configuration, const RunTallies& tallies,
                          const CriterionRegion& region);

// The cell counts of the region of every placement, from the maps.
void regionCellsOf(ErrorCounts& counts, const RunTallies& tallies, const CriterionRegion& region);

// Adds the region arrivals of one transmitted molecule: bit k of
// `regionPlacements` set when it landed in the region of placement k.
inline void addRegionArrivals(ErrorCounts& counts, std::uint32_t regionPlacements) {
    for (; regionPlacements != 0; regionPlacements &= regionPlacements - 1) {
        const std::size_t k = static_cast<std::size_t>(__builtin_ctz(regionPlacements));
        counts.regions[k] += 1.0;
        counts.regionSquares[k] += 1.0;
    }
}

// The uniformity of a region's cell counts (the coefficient of variation
// with the part due to counting noise taken out, as tubeflow-report
// computes it) and its standard error.
struct Uniformity {
    double value = 0.0;
    double error = 0.0;
};
Uniformity uniformityOf(const double* cells, std::size_t count, double TR);

// The errors of a position of the run (infinite where nothing was counted).
struct RunErrors {
    double transmission = 0.0;  // ste / p of TR out of MolNum, as Statistics_Tube.txt computes it (with TR2 when walking)
    // The largest relative error of a region's flux over the placements, 0
    // without placements: 1 / sqrt(n) over the angular window, the binomial
    // error of the mean flux over a --region; with copies, for either,
    // sqrt(S2 - n^2 / TR) / n for the sum S2 of the squared weights; with
    // copies that walk, the relative error of the ratio n / TR of two
    // weighted sums (ratioVariance, results/tube_statistics.h).
    double worstRegion = 0.0;
    int worstPlacement = -1;      // its placement, counted from 0; -1 without placements
    double worstUniformity = 0.0;  // the largest standard error of a uniformity, 0 without that criterion
    int worstUniformityPlacement = -1;
};

RunErrors relativeErrors(const ErrorCounts& counts);

inline bool meetsErrorTarget(const RunErrors& errors, double relativeError) {
    return errors.transmission <= relativeError && errors.worstRegion <= relativeError &&
           errors.worstUniformity <= relativeError;
}

inline bool meetsErrorTarget(const ErrorCounts& counts, double relativeError) {
    return meetsErrorTarget(relativeErrors(counts), relativeError);
}

// The console line that says what ended a run with a target error and the
// errors reached.
void reportErrorTarget(std::ostream& console, const ErrorTarget& target, const ErrorCounts& counts,
                       std::int64_t transmitted, std::int32_t TargetTransmitted, bool interrupted);

}  // namespace tubeflow
