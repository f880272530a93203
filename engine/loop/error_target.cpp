/*
 * Judges whether a run is accurate enough to stop and words the outcome for the console. A
 * CriterionRegion picks the map cells that count; errorCountsOf reduces the tallies to sums over
 * it, relativeErrors turns these into the largest error over the placements, and reportErrorTarget
 * compares that with the target. The region's uniformity flag is carried into the counts and
 * selects the formulas there, so counts and region must belong together. Errors that cannot be
 * computed are infinite, which leaves a finite target unmet.
 */
#include "engine/loop/error_target.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "results/tube_statistics.h"

namespace tubeflow {

namespace {

constexpr double Infinite = std::numeric_limits<double>::infinity();

// The molecules counted in the region of one map.
double regionCount(const CountGrid& map, const CriterionRegion& region) {
    // The sum is in the map's raw units; errorCountsOf scales it by 2^-unitBits. An empty region
    // (row1 = -1) skips the loop and gives 0.
    double count = 0.0;
    for (std::int64_t r = region.row0; r <= region.row1; ++r) {
        for (std::int64_t col = region.column0; col <= region.column1; ++col) {
            count += static_cast<double>(map.cells[static_cast<std::size_t>(r * map.columns + col)]);
        }
    }
    return count;
}

// The first and last index of the cells of a side whose centres lie in
// [low, high]; first > last when none does.
void centresWithin(double MapSize, std::int32_t MapCells, double low, double high, std::int32_t& first,
                   std::int32_t& last) {
    // 0 and -1 form the empty range that stays when no centre matches.
    first = 0;
    last = -1;
    bool found = false;
    // The centres rise with i, so the matching ones are contiguous and first..last holds no cell
    // from outside the bounds.
    for (std::int32_t i = 0; i < MapCells; ++i) {
        // With MapSize 4 and MapCells 4 the centres are -1.5, -0.5, 0.5 and 1.5; the bounds -0.5
        // to 1 then give first = 1 and last = 2.
        const double centre = -MapSize / 2 + (i + 0.5) * (MapSize / MapCells);
        if (centre >= low && centre <= high) {
            if (!found) first = i;
            last = i;
            found = true;
        }
    }
}

// The centre of cell i of a side, as a message shows it.
double cellCentre(const RunConfiguration& c, std::int32_t i) {
    return -c.MapSize / 2 + (i + 0.5) * (c.MapSize / c.MapCells);
}

// The standard deviation of sqrt(max(V + sigma z, 0)) for a standard normal
// z: the spread that the noise of V gives a root, also where V lies near 0
// (there a first-order error would grow without bound). By the trapezoid
// rule over |z| <= 8.
double rootSpread(double V, double sigma) {
    constexpr int Steps = 320;
    constexpr double Range = 8.0;
    // 16 / 320 = 0.05 standard deviations per step.
    const double h = 2 * Range / Steps;
    double weight = 0.0;
    double mean = 0.0;
    double square = 0.0;
    for (int i = 0; i <= Steps; ++i) {
        const double z = -Range + i * h;
        const double w = std::exp(-0.5 * z * z) * (i == 0 || i == Steps ? 0.5 : 1.0);
        // A negative V + sigma z counts as 0, as uniformityOf does with a negative V, so the root
        // stays real.
        const double v = std::max(V + sigma * z, 0.0);
        weight += w;
        mean += w * std::sqrt(v);
        // v is already the square of the root, so it serves as the second moment directly.
        square += w * v;
    }
    // Dividing by the summed weights normalizes the density, so neither h nor 1 / sqrt(2 pi)
    // appears in the sums.
    mean /= weight;
    square /= weight;
    // Rounding can leave the difference slightly below 0, for instance when sigma is 0 and all v
    // are equal; the max prevents a NaN.
    return std::sqrt(std::max(square - mean * mean, 0.0));
}

// A relative error in percent, three significant digits.
std::string percentText(double relativeError) {
    if (std::isinf(relativeError)) return "infinite";
    std::ostringstream text;
    text.precision(3);
    // 0.01234 becomes "1.23 %".
    text << 100.0 * relativeError << " %";
    return text.str();
}

}  // namespace

ErrorTarget makeErrorTarget(double relativeError, std::int32_t TargetTransmitted) {
    ErrorTarget target;
    target.relativeError = relativeError;
    // Rounds one percent up: 250 gives (250 + 99) / 100 = 3. The sum is done in 64 bits, so a
    // target near the 32-bit limit cannot overflow.
    const std::int64_t onePercent = (std::max<std::int64_t>(TargetTransmitted, 0) + 99) / 100;
    // The lower bound 1 matters because nextCheckPoint divides by the interval; a target of 0 or
    // less would otherwise give 0. A target of 1000000 gives 10000, cut to 1000. The region keeps
    // its empty default here.
    target.checkInterval = std::clamp<std::int64_t>(onePercent, 1, 1000);
    return target;
}

CriterionRegion angularWindowRegion(const RunConfiguration& c) {
    CriterionRegion region;
    // Cells to each side of the centre cell: size 5 gives 2, so row 10 covers rows 8 to 12. The
    // 64-bit type keeps the sums below from overflowing.
    const std::int64_t h = c.AngularWindowSize / 2;
    const std::int64_t last = std::int64_t{c.MapCells} - 1;
    region.row0 = static_cast<std::int32_t>(std::max<std::int64_t>(0, c.AngularWindowRow - h));
    region.row1 = static_cast<std::int32_t>(std::min<std::int64_t>(last, c.AngularWindowRow + h));
    region.column0 = static_cast<std::int32_t>(std::max<std::int64_t>(0, c.AngularWindowColumn - h));
    region.column1 = static_cast<std::int32_t>(std::min<std::int64_t>(last, c.AngularWindowColumn + h));
    // A window wholly off the map leaves a reversed range, such as rows 0 to -8 for centre row -10
    // and h = 2. It is replaced by the default empty region, also when only one side is reversed.
    if (region.row0 > region.row1 || region.column0 > region.column1) region = CriterionRegion{};
    return region;
}

CriterionRegion mapRegion(const RunConfiguration& c, const double bounds[4]) {
    CriterionRegion region;
    // bounds holds x low, x high, y low, y high; x selects columns and y selects rows.
    centresWithin(c.MapSize, c.MapCells, bounds[0], bounds[1], region.column0, region.column1);
    centresWithin(c.MapSize, c.MapCells, bounds[2], bounds[3], region.row0, region.row1);
    // Set even for an empty region; the check on the number of cells is left to criterionRegion.
    region.uniformity = true;
    return region;
}

CriterionRegion criterionRegion(const RunConfiguration& c, const double bounds[4], const std::string& option,
                                std::vector<std::string>& notes) {
    const CriterionRegion region = mapRegion(c, bounds);
    const auto text = [](double value) { return valueText(value); };
    const std::string map = "the map (MapSize " + text(c.MapSize) + ", MapCells " + std::to_string(c.MapCells) +
                            ": x and y from " + text(-c.MapSize / 2) + " to " + text(c.MapSize / 2) + ")";
    // One cell has no spread: the variance in uniformityOf divides by K - 1.
    if (region.cells() < 2) {
        throw InputError("tubeflow: " + option + ": the region x from " + text(bounds[0]) + " to " + text(bounds[1]) +
                         ", y from " + text(bounds[2]) + " to " + text(bounds[3]) + " holds " +
                         (region.cells() == 0 ? "no cell centre" : "one cell centre") + " of " + map +
                         "; the uniformity of a region needs at least two cells");
    }
    const double half = c.MapSize / 2;
    // Compares the given edges, not the cell centres, with the map. The region holds at least two
    // cells here, so its first and last centres exist for the note.
    if (bounds[0] < -half || bounds[1] > half || bounds[2] < -half || bounds[3] > half) {
        notes.push_back("Note: " + option + ": the region x from " + text(bounds[0]) + " to " + text(bounds[1]) +
                        ", y from " + text(bounds[2]) + " to " + text(bounds[3]) + " reaches beyond " + map +
                        "; the target error is taken over the " + std::to_string(region.columns()) + " by " +
                        std::to_string(region.rows()) + " cells of the map in it (centres x from " +
                        text(cellCentre(c, region.column0)) + " to " + text(cellCentre(c, region.column1)) +
                        ", y from " + text(cellCentre(c, region.row0)) + " to " + text(cellCentre(c, region.row1)) +
                        ")");
    }
    return region;
}

void regionCellsOf(ErrorCounts& counts, const RunTallies& t, const CriterionRegion& region) {
    counts.uniformity = region.uniformity;
    // Cleared before the early return, so an angular window leaves no cells behind from an earlier
    // use.
    counts.cells.clear();
    if (!region.uniformity) return;
    // ConfigurationCount must be set before this call; it bounds the loop and the reserved size.
    counts.cells.reserve(static_cast<std::size_t>(region.cells() * counts.ConfigurationCount));
    for (int k = 0; k < counts.ConfigurationCount && static_cast<std::size_t>(k) < t.Maps.size(); ++k) {
        const CountGrid& map = t.Maps[static_cast<std::size_t>(k)];
        for (std::int64_t r = region.row0; r <= region.row1; ++r) {
            for (std::int64_t col = region.column0; col <= region.column1; ++col) {
                // The scaling by 2^-unitBits turns raw units into molecules: with unitBits 3 a raw
                // 12 becomes 1.5.
                counts.cells.push_back(
                    std::ldexp(static_cast<double>(map.cells[static_cast<std::size_t>(r * map.columns + col)]),
                               -t.unitBits));
            }
        }
    }
}

ErrorCounts errorCountsOf(const RunConfiguration& c, const RunTallies& t, const CriterionRegion& region) {
    ErrorCounts counts;
    counts.TR = t.TR;
    counts.MolNum = t.UT + t.BS + t.TR + t.TRH;
    // A negative count becomes 0 and a large one is cut, so k stays below MaxConfigurations in the
    // loops over placements.
    counts.ConfigurationCount = std::clamp(c.ConfigurationCount, 0, MaxConfigurations);
    counts.weighted = t.unitBits > 0;
    // R2 and R_TR hold for the set over exactly these cells.
    const bool heldRegion =
        holdsRegionSquares(t) &&
        t.R2Cells == std::array<std::int32_t, 4>{region.row0, region.row1, region.column0, region.column1};
    for (int k = 0; k < counts.ConfigurationCount && static_cast<std::size_t>(k) < t.Maps.size(); ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        counts.regions[i] = std::ldexp(regionCount(t.Maps[i], region), -t.unitBits);
        // Exact for weights of 0 or 1. For fractional weights it overstates: two molecules of
        // weight 0.5 give 1 here, while their squares sum to 0.5. The next two lines replace it
        // where true squares are held.
        counts.regionSquares[i] = counts.regions[i];
        if (counts.weighted && !region.uniformity) counts.regionSquares[i] = t.W.squares[i];
        if (counts.weighted && region.uniformity && heldRegion) counts.regionSquares[i] = t.R.squares[i];
    }
    counts.walking = t.tubeUnitBits > 0;
    if (counts.walking) {
        // Left at 0 unless walking; relativeErrors reads it only in that case.
        counts.TRsquares = t.TR.squares;
        for (int k = 0; k < counts.ConfigurationCount; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            counts.regionProducts[i] = region.uniformity ? (heldRegion ? t.R.withTR[i] : 0.0) : t.W.withTR[i];
        }
    }
    // This call also sets counts.uniformity, on which relativeErrors depends, and reads
    // ConfigurationCount and so must follow it.
    regionCellsOf(counts, t, region);
    return counts;
}

Uniformity uniformityOf(const double* C, std::size_t K, double TR) {
    // Both results stay infinite on the early returns: fewer than two cells, nothing counted, or
    // TR too small.
    Uniformity u{Infinite, Infinite};
    if (K < 2) return u;
    double sum = 0.0;
    for (std::size_t i = 0; i < K; ++i) sum += C[i];
    const double m = sum / static_cast<double>(K);
    // The negated comparisons also catch NaN. TR > 1 keeps the factor c below positive.
    if (!(m > 0.0) || !(TR > 1.0)) return u;
    double squares = 0.0;
    for (std::size_t i = 0; i < K; ++i) squares += (C[i] - m) * (C[i] - m);
    const double s2 = squares / static_cast<double>(K - 1);
    // Counting alone gives a variance of m: V is the spread beyond the noise.
    const double V = std::max(s2 - m, 0.0);
    // For counts drawn from a fixed TR, the expected s2 - m is 1 - 1/TR times the squared true
    // spread; dividing by c takes that factor out.
    const double c = 1 - 1 / TR;
    // Counts 80 and 120 give m = 100, s2 = 800 and V = 700, so the value is about sqrt(700) / 100
    // = 0.26 for a large TR.
    u.value = std::sqrt(V / c) / m;
    // The noise of V about cell means mu_i that keep each cell's pattern
    // with the noise-free spread V (Poisson counts: var e = mu, third
    // moment mu, var e^2 = mu + 2 mu^2), to first order in the noise of the
    // mean m and to second in each cell's:
    //   W = sum_i alpha_i e_i + beta (e_i^2 - mu_i),
    //   alpha_i = 2 d_i / (K - 1) - (1 + 2 V / m) / K,  beta = 1 / (K - 1).
    const double shrink = s2 > 0.0 ? std::sqrt(V / s2) : 0.0;
    const double n = static_cast<double>(K);
    const double beta = 1 / (n - 1);
    double varW = 0.0;
    for (std::size_t i = 0; i < K; ++i) {
        // Shrinking the deviations makes their variance V instead of s2. For counts 80 and 120 the
        // deviations go from 20 to about 18.7. With V = 0 all cells take the mean m.
        const double d = (C[i] - m) * shrink;
        const double mu = m + d;
        const double alpha = 2 * d / (n - 1) - (1 + 2 * V / m) / n;
        varW += alpha * alpha * mu + 2 * alpha * beta * mu + beta * beta * (mu + 2 * mu * mu);
    }
    // Divided by the same sqrt(c) m as the value, so both are on one relative scale.
    u.error = rootSpread(V, std::sqrt(std::max(varW, 0.0))) / (std::sqrt(c) * m);
    return u;
}

RunErrors relativeErrors(const ErrorCounts& counts) {
    RunErrors errors;
    // s = sqrt((p - p p) / N) and s / p, as the coefficient line computes them.
    if (counts.TR > 0.0 && counts.MolNum > 0.0) {
        const double p = counts.TR / counts.MolNum;
        // Without walking copies each weight is 0 or 1 and equals its square, so q = p gives the
        // binomial p - p^2.
        const double q = counts.walking ? counts.TRsquares / counts.MolNum : p;  // mean square weight per molecule
        // TR = 100 of MolNum = 400 gives p = 0.25, s = sqrt(0.1875 / 400) = 0.0217 and a relative
        // error of 0.087.
        const double s = std::sqrt(std::max(q - p * p, 0.0) * (1 / counts.MolNum));
        errors.transmission = s / p;
    } else {
        errors.transmission = Infinite;
    }
    // Cells per placement, as the cells of the placements lie one after another in equal runs; 0
    // for an angular window.
    const std::size_t K = counts.ConfigurationCount > 0 ? counts.cells.size() / counts.ConfigurationCount : 0;
    for (int k = 0; k < counts.ConfigurationCount; ++k) {
        const double T = counts.regions[static_cast<std::size_t>(k)];
        const double S2 = counts.regionSquares[static_cast<std::size_t>(k)];
        // Stays infinite for a region without counts, so one empty placement keeps the target
        // unmet.
        double error = Infinite;
        // T = 100 gives 0.1 for the angular window; for a --region with TR = 400 it is sqrt(100 *
        // 0.75) / 100 = 0.087.
        if (T > 0.0 && !counts.weighted) {
            // The mean flux over a --region: a binomial count out of TR, as
            // the report gives it; the angular window: 1 / sqrt(n).
            error = counts.uniformity ? std::sqrt(std::max(T * (1 - T / counts.TR), 0.0)) / T : 1.0 / std::sqrt(T);
        } else if (T > 0.0 && counts.walking) {
            const double TR = counts.TR;
            const double p = T / TR;
            // The sums are divided by TR to give means per transmitted molecule; the ratio T / TR
            // varies in both its parts, which move together.
            const double v = ratioVariance(p, S2 / TR, counts.regionProducts[static_cast<std::size_t>(k)] / TR,
                                           counts.TRsquares / TR, TR);
            error = std::sqrt(std::max(v, 0.0)) / p;
        } else if (T > 0.0) {
            // With copies, from the second moment of the molecules' weights:
            // the variance of a sum over TR molecules is S2 - T^2 / TR.
            error = std::sqrt(std::max(S2 - T * T / counts.TR, 0.0)) / T;
        }
        // The test for -1 records the first placement even when its error is 0. The strict
        // comparison keeps the lowest index on ties, including ties at infinity.
        if (errors.worstPlacement < 0 || error > errors.worstRegion) {
            errors.worstRegion = error;
            errors.worstPlacement = k;
        }
        if (!counts.uniformity) continue;
        // With K = 6, placement 2 starts at cells[12].
        const double u = K >= 2 ? uniformityOf(counts.cells.data() + k * K, K, counts.TR).error : Infinite;
        if (errors.worstUniformityPlacement < 0 || u > errors.worstUniformity) {
            errors.worstUniformity = u;
            errors.worstUniformityPlacement = k;
        }
    }
    return errors;
}

void reportErrorTarget(std::ostream& console, const ErrorTarget& target, const ErrorCounts& counts,
                       std::int64_t transmitted, std::int32_t TargetTransmitted, bool interrupted) {
    // Computed afresh from the counts passed in, so these must be the counts at the point where
    // the run ended.
    const RunErrors errors = relativeErrors(counts);
    const bool met = meetsErrorTarget(errors, target.relativeError);
    std::ostringstream line;
    if (interrupted) {
        line << "The run was interrupted " << (met ? "with" : "before") << " the target error of "
             << percentText(target.relativeError);
    } else if (met && transmitted == 0 && TargetTransmitted > 0) {
        // Nothing was transmitted in this run, so the counts that meet the target come from an
        // earlier one. This case must precede the next, whose condition also holds for 0.
        line << "The earlier run already meets the target error of " << percentText(target.relativeError)
             << ", so this run added no molecule";
    } else if (met && transmitted < TargetTransmitted) {
        line << "The target error of " << percentText(target.relativeError) << " ended the run after " << transmitted
             << " of at most " << TargetTransmitted << " transmitted molecules";
    } else if (met) {
        // The upper bound was reached at a point where the target is met too, so the bound is
        // named as the cause.
        line << "TargetTransmitted ended the run after " << transmitted << " transmitted molecules, with the target error of "
             << percentText(target.relativeError) << " reached";
    } else {
        line << "TargetTransmitted ended the run after " << transmitted << " transmitted molecules, before the target error of "
             << percentText(target.relativeError) << " was reached";
    }
    line << ": relative standard error " << percentText(errors.transmission) << " of the transmission coefficient";
    if (errors.worstPlacement >= 0) {
        const std::string where = counts.uniformity ? "the region" : "the angular window";
        // Placements are numbered from 1 for the reader. The count is cut to a whole number: 12.5
        // shows as 12.
        line << ", at most " << percentText(errors.worstRegion) << " of the " << (counts.uniformity ? "mean " : "")
             << "flux over " << where << " (placement " << errors.worstPlacement + 1 << " of "
             << counts.ConfigurationCount << ", "
             << static_cast<long long>(counts.regions[static_cast<std::size_t>(errors.worstPlacement)])
             << " molecules in it)";
    }
    // The index stays -1 for an angular window, which has no uniformity criterion.
    if (errors.worstUniformityPlacement >= 0) {
        line << ", at most " << percentText(errors.worstUniformity) << " standard error of the uniformity (placement "
             << errors.worstUniformityPlacement + 1 << ")";
    }
    console << line.str() << "." << std::endl;
}

}  // namespace tubeflow
