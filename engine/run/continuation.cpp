#include "engine/run/continuation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <type_traits>
#include <vector>

#include "engine/input/parameter_table.h"
#include "engine/loop/error_target.h"
#include "results/image_profiles.h"
#include "results/format.h"
#include "results/moment_lines.h"
#include "results/read_back.h"
#include "results/summary.h"

namespace tubeflow {

namespace {

// Where parameter `position` of a run with n placements stands in the values
// of an earlier run with earlierN: a placement parameter keeps its place (an
// earlier run without that placement has none), the parameters behind the
// placement blocks move with the blocks.
bool earlierPositionOf(std::size_t position, int n, int earlierN, std::size_t& earlier) {
    const ParameterSlot slot = slotAt(position, n);
    if (slot.entry == nullptr) return false;
    if (slot.placement >= earlierN) return false;
    earlier = positionOf(slot.parameter, earlierN, std::max(slot.placement, 0));
    return true;
}

SummaryKind summaryKindOf(ParameterKind kind) {
    switch (kind) {
    case ParameterKind::Integer: return SummaryKind::Integer;
    case ParameterKind::Flag: return SummaryKind::Flag;
    case ParameterKind::Double: break;
    }
    return SummaryKind::Number;
}

// The parameters that a continuation must share with the earlier run: every
// value the run uses but TargetTransmitted (how many molecules to add) and
// the four seeds (new seeds add new molecules).
std::vector<SummaryParameter> continuedParameters(const RunConfiguration& c) {
    std::vector<SummaryParameter> compared;
    for (std::size_t position = 0; position < valuesUsed(c.ConfigurationCount); ++position) {
        const ParameterSlot slot = slotAt(position, c.ConfigurationCount);
        switch (slot.parameter) {
        case Parameter::TargetTransmitted:
        case Parameter::Seed0:
        case Parameter::Seed1:
        case Parameter::Seed2:
        case Parameter::Seed3: continue;
        default: break;
        }
        std::string name = slot.entry->name;
        if (slot.placement >= 0) name += std::to_string(slot.placement + 1);
        compared.push_back({position, name, summaryKindOf(slot.entry->kind)});
    }
    return compared;
}

// The counts of the angular window and, where the set keeps R2, of its
// region: the counts against which their second moments are checked.
struct KeptRegionCounts {
    ErrorCounts window;
    bool region = false;
    ErrorCounts inRegion;
};

KeptRegionCounts keptRegionCounts(const RunConfiguration& c, const RunTallies& t) {
    KeptRegionCounts kept;
    kept.window = errorCountsOf(c, t, angularWindowRegion(c));
    kept.region = holdsRegionSquares(t);
    const CriterionRegion cells{t.R2Cells[0], t.R2Cells[1], t.R2Cells[2], t.R2Cells[3], true};
    if (kept.region) kept.inRegion = errorCountsOf(c, t, cells);
    return kept;
}

// The sums of the part of a second moment at placement k: its own, or where
// it holds none those of the cells of the region or of the angular window.
template <class Field>
double sumsOf(const Field& moment, const KeptRegionCounts& kept, int k) {
    const auto i = static_cast<std::size_t>(k);
    return sumsOfPart(moment, kept.window.regions[i], kept.inRegion.regions[i]);
}

// Where the part of a second moment counts, in words.
template <class Field>
std::string whereOf(const Field& moment) {
    if (moment.sums != nullptr) return moment.part.name;
    return moment.part.overRegion ? "the region of R2" : "the angular window";
}

}  // namespace

void checkSameSimulation(const ParameterSet& parameters, const RunConfiguration& c) {
    const std::string differences = earlierRunDifferences(parameters.Path, parameters.Values,
                                                          continuedParameters(c), earlierPositionOf);
    if (!differences.empty()) throw InputError(differences);
}

std::string transmissionProductsRefusal(const std::string& Path, const RunConfiguration& c, const RunTallies& t) {
    if (t.tubeUnitBits == 0) return "";
    // A molecule's weight y in each end of the tube lies in [0, 1]: over the
    // MolNum molecules the sum of the squares lies between Y^2 / MolNum
    // (Cauchy-Schwarz, all weights equal) and Y. Below it the variance of a
    // coefficient would be negative.
    const long double MolNum = static_cast<long double>(t.TR) + t.TRH + t.BS + t.UT;
    std::string refusal;
    std::size_t field = 0;
    forEachMomentOnLine(t, MomentLine::TubeSquares, 0, MomentFields{}, [&](const auto& moment) {
        ++field;
        const long double count = *moment.sums;
        const double square = moment.value;
        if (!refusal.empty() || (square <= count && (MolNum == 0 || count * count <= square * MolNum))) return;
        const char* const name = moment.part.name;
        std::ostringstream text;
        text << resultFileName(Path, TubeSquaresFileName) << " line 2 field " << field << ": " << momentName(moment.part)
             << " = " << exactCount(square) << " lies outside [" << name << "^2/MolNum, " << name << "] = ["
             << static_cast<double>(MolNum > 0 ? count * count / MolNum : 0) << ", " << exactCount(*moment.sums)
             << "]: each of the MolNum = " << exactCount(static_cast<double>(MolNum)) << " molecules has a weight in "
             << name << " between 0 and 1, so the files do not belong to one run; refusing to continue the earlier "
                "run, every file is left as it was";
        refusal = text.str();
    });
    if (!refusal.empty()) return refusal;
    const KeptRegionCounts kept = keptRegionCounts(c, t);
    for (int k = 0; k < std::clamp(c.ConfigurationCount, 0, MaxConfigurations); ++k) {
        field = 0;
        // In the order of their fields: the region's only while the set holds it.
        forEachMomentOnLine(t, MomentLine::PlacementProducts, k, MomentFields{kept.region}, [&](const auto& moment) {
            ++field;
            const double count = sumsOf(moment, kept, k);
            if (!refusal.empty() || (moment.squares <= moment.value && moment.value <= count)) return;
            const std::string where = whereOf(moment);
            std::ostringstream text;
            text << resultFileName(Path, TubeSquaresFileName) << " line " << k + 3 << " field " << field << ": "
                 << momentName(moment.part) << " = " << exactCount(moment.value) << " lies outside ["
                 << moment.part.name << "2, the count in " << where << "] = [" << exactCount(moment.squares) << ", "
                 << exactCount(count) << "]: a molecule's weight in " << where
                 << " is at most its weight in TR, which is at most 1, so the files do not belong to one run; "
                    "refusing to continue the earlier run, every file is left as it was";
            refusal = text.str();
        });
        if (!refusal.empty()) return refusal;
    }
    return "";
}

std::string copySquaresRefusal(const std::string& Path, const RunConfiguration& c, const RunTallies& t) {
    if (t.unitBits == 0) return "";
    // The molecules whose weights make the sums: the transmitted ones when
    // whole molecules leave the tube, every one when copies walk.
    const bool walking = t.tubeUnitBits > 0;
    const long double molecules =
        walking ? static_cast<long double>(t.TR) + t.TRH + t.BS + t.UT : static_cast<long double>(t.TR);
    const char* over = walking ? "MolNum" : "TR";
    // A weight in [0, 1] per molecule: its sum of squares S2 lies between
    // X^2 / molecules (Cauchy-Schwarz, all weights equal) and X.
    const auto inRange = [&](long double count, long double square) {
        return square <= count && count * count <= square * molecules;
    };
    // "FILE line L field F: S2 = ... lies outside [X^2/TR, X] = [.., ..]" and why.
    const auto refusal = [&](int N, int line, std::size_t field, const std::string& square, const std::string& X,
                             long double count, const std::string& what) {
        std::ostringstream text;
        text << configurationFileName(Path, "Squares_Config", N) << " line " << line << " field " << field << ": "
             << square << " lies outside [" << X << "^2/" << over << ", " << X << "] = ["
             << static_cast<double>(molecules > 0 ? count * count / molecules : 0) << ", "
             << exactCount(static_cast<double>(count)) << "]: each of the " << over << " = "
             << exactCount(static_cast<double>(molecules)) << " molecules has a weight in " << what
             << " between 0 and 1, so the files do not belong to one run; refusing to continue the earlier run, "
                "every file is left as it was";
        return text.str();
    };
    const KeptRegionCounts kept = keptRegionCounts(c, t);
    for (int k = 0; k < std::clamp(c.ConfigurationCount, 0, MaxConfigurations); ++k) {
        const auto i = static_cast<std::size_t>(k);
        std::string refused;
        std::size_t field = 0;
        forEachMomentOnLine(t, MomentLine::PlacementSquares, k, MomentFields{kept.region}, [&](const auto& moment) {
            ++field;
            const double count = sumsOf(moment, kept, k);
            if (!refused.empty() || inRange(count, moment.value)) return;
            std::ostringstream square;
            square << momentName(moment.part) << " = " << exactCount(moment.value);
            refused = refusal(k + 1, 2, field, square.str(), moment.part.name, count, whereOf(moment));
        });
        if (!refused.empty()) return refused;
        // Each cell: its sum of squares against its count.
        const CountGrid& map = t.Maps[i];
        const CountGrid& squares = t.Maps.squares[i];
        for (int r = 0; r < map.rows; ++r) {
            for (int col = 0; col < map.columns; ++col) {
                const long double count = std::ldexp(static_cast<long double>(map.at(r, col)), -t.unitBits);
                const long double square = std::ldexp(static_cast<long double>(squares.at(r, col)), -2 * t.unitBits);
                if (inRange(count, square)) continue;
                std::ostringstream text;
                text << "the cell's sum of squares " << exactCount(static_cast<double>(square));
                return refusal(k + 1, r + 3, static_cast<std::size_t>(col) + 1, text.str(), "C", count,
                               "the cell (its count C in " + configurationFileName(Path, "Image_Config", k + 1) +
                                   " line " + std::to_string(r + 1) + " field " + std::to_string(col + 1) + ")");
            }
        }
    }
    return "";
}

bool readBackEarlierRun(const std::string& Path, const RunConfiguration& c, RunTallies& t) {
    const ReadBack readBack = readBackResults(Path, c, t);
    if (!readBack.refusal.empty()) throw InputError(readBack.refusal);
    const std::string mixed = mixedSetIdentity(Path, c, t, readBack.roundedCounts);
    if (!mixed.empty()) throw InputError(mixed);
    const std::string squares = copySquaresRefusal(Path, c, t);
    if (!squares.empty()) throw InputError(squares);
    const std::string products = transmissionProductsRefusal(Path, c, t);
    if (!products.empty()) throw InputError(products);
    return readBack.roundedCounts;
}

namespace {

// A sum X of the set against the largest a double holds exactly in steps of
// 2^-bits, 2^(53 - bits), with X projected at twice its rate per transmitted
// molecule so far over the `added` transmitted molecules this run adds.
struct Headroom {
    const RunTallies& t;
    double added;

    double projected(double X) const { return t.TR > 0 ? X + 2 * (X / t.TR) * added : X + added; }

    // Throws InputError naming `file`, the sum and the figure when X could
    // pass the largest `what`.
    void check(const std::string& file, const std::string& name, double X, int bits, const char* what) const {
        const double largest = std::ldexp(LargestCount, -bits);
        if (!(projected(X) > largest)) return;
        char figure[160];
        std::snprintf(figure, sizeof figure, " of the set could pass 2^%d = %.0f, the largest %s", 53 - bits, largest,
                      what);
        char rest[96];
        std::snprintf(rest, sizeof rest, ", in the %.0f transmitted molecules this run adds", added);
        throw InputError(file + ": " + name + " = " + countText(X) + figure + rest +
                         "; start a new result set (another Path), every file is left as it was");
    }
};

const char* const SquareSum = "sum of squared copy weights that the files hold exactly";

// The second moments the set holds, in steps of the square of a copy's
// weight: the tube's (TR2, ..., and the products LIS_TR, ...) in
// Squares_Tube.txt, the substrate's in the placement's squares file.
void checkMomentsHeadroom(const Headroom& h, const std::string& Path, int ConfigurationCount) {
    const RunTallies& t = h.t;
    const auto ofTube = [](const TallyPart& part) {
        return part.shape == PartShape::Scalar || part.sum == Sum::ProductsWithTR;
    };
    const auto inFile = [&](const TallyPart& part, int slot) {
        return ofTube(part) ? resultFileName(Path, TubeSquaresFileName)
                            : configurationFileName(Path, "Squares_Config", slot + 1);
    };
    forEachPart(
        [&](const TallyPart& part, const auto& counts) {
            if (part.moment != Moment::Second) return;
            using Counts = std::decay_t<decltype(counts)>;
            if constexpr (std::is_same_v<Counts, CountGrid>) {
                if (t.unitBits == 0 || part.placement >= ConfigurationCount) return;
                for (const std::int64_t cell : counts.cells) {
                    h.check(inFile(part, part.placement), "a cell",
                            std::ldexp(static_cast<double>(cell), -2 * t.unitBits), 2 * t.unitBits, SquareSum);
                }
            } else if constexpr (std::is_same_v<Counts, double>) {
                if (t.tubeUnitBits > 0) h.check(inFile(part, 0), momentName(part), counts, 2 * t.tubeUnitBits, SquareSum);
            } else {
                const int bits = ofTube(part) ? t.tubeUnitBits : t.unitBits;
                if (bits == 0) return;
                for (int k = 0; k < std::min(ConfigurationCount, MaxConfigurations); ++k) {
                    const std::string name =
                        momentName(part) + (ofTube(part) ? " of placement " + std::to_string(k + 1) : "");
                    h.check(inFile(part, k), name, counts[static_cast<std::size_t>(k)], 2 * bits, SquareSum);
                }
            }
        },
        t);
}

}  // namespace

void checkCountHeadroom(const std::string& Path, const RunTallies& t, double added, const Weighting& weighting,
                        int ConfigurationCount) {
    const int unitBits = substrateUnitBits(weighting);
    const int tubeBits = tubeUnitBits(weighting);
    const Headroom h{t, added};
    const double MolNum = t.TR + t.TRH + t.BS + t.UT;
    // The tube's counts: whole molecules, or sums of the weights of copies
    // that walk, in steps of 2^-tubeBits.
    const std::string exportFile = resultFileName(Path, "Statistics_export_Config1.txt");
    const char* const tubeCount = tubeBits > 0 ? "count a double holds exactly in steps of copy weights"
                                               : "count a double holds exactly";
    const auto whole = [&](const char* name, double X) { h.check(exportFile, name, X, tubeBits, tubeCount); };
    whole("MolNum", MolNum);
    whole("TC", t.TC);
    whole("MC", t.MC);
    for (std::size_t k = 0; k < t.BSflux.size(); ++k) {
        whole("TRflux", k == 0 ? MolNum : t.TRflux[k]);
        whole("TubeCollCounter", t.TubeCollCounter[k]);
        whole("CollisionCounter", t.CollisionCounter[k]);
    }
    // With copies the substrate's counts (LIS, LOS, DB, the cells of the maps
    // and histograms) are sums of copy weights, each at most TR.
    if (unitBits > 0) {
        h.check(exportFile, "TR", t.TR, unitBits,
                "sum of copy weights a double holds exactly, which bounds the substrate's counts");
    }
    // Their second moments, in steps of the square of a copy's weight: those
    // of the set, or, for a set of whole molecules that this run continues
    // with copies, its counts, which its squares then are.
    if (unitBits > 0 && t.unitBits == 0) h.check(exportFile, "TR", t.TR, 2 * unitBits, SquareSum);
    if (tubeBits > 0 && t.tubeUnitBits == 0) {
        forEachMomentOnLine(t, MomentLine::TubeSquares, 0, MomentFields{}, [&](const auto& moment) {
            h.check(exportFile, moment.part.name, *moment.sums, 2 * tubeBits, SquareSum);
        });
    }
    checkMomentsHeadroom(h, Path, ConfigurationCount);
}

SeedMatch compareWithEarlierSeeds(const ParameterSet& parameters, const RunConfiguration& c) {
    return earlierSeedMatch(parameters.Path, parameters.Values, positionOf(Parameter::Seed0, c.ConfigurationCount),
                            earlierPositionOf);
}

bool earlierRunSeeds(const ParameterSet& parameters, const RunConfiguration& c, std::array<std::int32_t, 4>& seeds) {
    return earlierSeeds(parameters.Path, parameters.Values, positionOf(Parameter::Seed0, c.ConfigurationCount),
                        earlierPositionOf, seeds);
}

}  // namespace tubeflow
