#include "engine/loop/copies.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/loop/error_target.h"
#include "physics/transform.h"
#include "results/moment_lines.h"

namespace tubeflow {

bool copiesAreExact(const RunConfiguration& c) {
    return makeExitFace(c.TubeLength, c.ExitAngle).straight() && !c.HoleEnabled;
}

double splitHeight(const RunConfiguration& c) {
    const ExitFace face = makeExitFace(c.TubeLength, c.ExitAngle);
    double z = face.lowestZ;
    if (c.HoleEnabled) {
        // A wall point (x, y, z) with x > 0 lies in the hole only where
        // |c (z - HolePosition) - s x| <= HoleRadius, so z >= HolePosition -
        // (|s| + HoleRadius) / c; an axis at or past 90 degrees bounds nothing.
        const HoleAxis hole = makeHoleAxis(c.HolePosition, c.HoleAngle, c.HoleRadius, c.HoleTransmissionProbability);
        const double lowest = hole.c > 0.0 ? c.HolePosition - (std::fabs(hole.s) + c.HoleRadius) / hole.c : 0.0;
        // A little below it, that rounding in the wall point never falls under.
        z = std::min(z, lowest - 1e-9 * (1.0 + std::fabs(lowest)));
    }
    return z;
}

namespace {

// The fraction of a ring about the point (ax, ay) that the rectangle
// [x0, x1] x [y0, y1] can cover: the angle its corners span seen from the
// point over 2 pi, 1 where the point lies in it.
double ringFraction(double ax, double ay, const double region[4]) {
    if (region[0] <= ax && ax <= region[1] && region[2] <= ay && ay <= region[3]) return 1.0;
    // The rectangle does not hold the point, so its corners span less than
    // pi as seen from it: the largest angle between two corners.
    const double corners[4][2] = {{region[0], region[2]}, {region[0], region[3]},
                                  {region[1], region[2]}, {region[1], region[3]}};
    double widest = 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            const double ux = corners[i][0] - ax, uy = corners[i][1] - ay;
            const double vx = corners[j][0] - ax, vy = corners[j][1] - ay;
            widest = std::max(widest, std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy));
        }
    }
    return widest / (2 * Pi);
}

// The least, over the placements, of the most that the region's mean can
// gain in variance from copies, 1 / (the fraction of the ring about the
// tube axis's landing point that it covers): a copy is its molecule turned
// about the tube axis, so it lands on that ring. 1 where the axis does not
// meet a placement's plane ahead of the exit.
double regionGainBound(const RunConfiguration& c, const double region[4]) {
    const SubstrateGeometries substrates =
        makeSubstrateGeometries(c.Configurations, c.ConfigurationCount, c.TubeLength, c.ExitAngle);
    double least = std::numeric_limits<double>::infinity();
    for (int k = 0; k < c.ConfigurationCount && k < MaxConfigurations; ++k) {
        const SubstrateFrame& frame = substrates[static_cast<std::size_t>(k)].frame;
        Vector3 b = pointToSubstrateFrame(Vector3{0.0, 0.0, 0.0}, frame);
        Vector3 origin{0.0, 0.0, 0.0};
        Vector3 axis{0.0, 0.0, 1.0};
        toSubstrateFrame(origin, axis, frame);
        const double t = -b.z / axis.z;  // the axis point b + t axis on the plane z = 0
        if (!(t > 0.0 && std::isfinite(t))) return 1.0;
        least = std::min(least, 1.0 / ringFraction(b.x + t * axis.x, b.y + t * axis.y, region));
    }
    return least;
}

}  // namespace

bool copiesCanWalk(const RunConfiguration& c) { return makeExitFace(c.TubeLength, c.ExitAngle).lowestZ >= 0; }

int copiesFor(const RunConfiguration& c, const double* region) {
    if (c.ConfigurationCount <= 0) return 1;
    if (!copiesAreExact(c) && !copiesCanWalk(c)) return 1;
    // Walking copies pay for the walk above the split height.
    const bool walks = !copiesAreExact(c);
    if (walks && c.TubeLength - splitHeight(c) >= 0.5 * c.TubeLength) return 1;
    if (region == nullptr) return walks ? 64 : 256;
    const double gain = regionGainBound(c, region);
    if (gain < RegionGainForCopies) return 1;
    return walks || gain < RegionGainForMoreCopies ? 16 : 64;
}

CopyMapBounds copyMapBounds(const RunConfiguration& c, const CopyCarrier& carrier, const CriterionRegion& criterion) {
    CopyMapBounds b;
    const auto cells = [](std::int64_t i) { return static_cast<double>(i); };
    b.windowRow0 = cells(c.AngularWindowRow - carrier.windowHalf);
    b.windowRow1 = cells(c.AngularWindowRow + carrier.windowHalf);
    b.windowColumn0 = cells(c.AngularWindowColumn - carrier.windowHalf);
    b.windowColumn1 = cells(c.AngularWindowColumn + carrier.windowHalf);
    b.regionRow0 = cells(criterion.row0);
    b.regionRow1 = cells(criterion.row1);
    b.regionColumn0 = cells(criterion.column0);
    b.regionColumn1 = cells(criterion.column1);
    b.halfSide = carrier.halfSide;
    b.cellsPerLength = carrier.cellsPerLength;
    b.cells = cells(carrier.cells);
    return b;
}

AngleBuckets makeAngleBuckets(int AngleBinWidth) {
    AngleBuckets a;
    for (int i = 1; AngleBinWidth > 0 && i * AngleBinWidth <= 180; ++i) {
        a.edges.push_back(std::cos(toRadians(static_cast<double>(i * AngleBinWidth))));
    }
    // Buckets no wider than the closest two edges lie apart, at most 2^16.
    double closest = 2.0;
    for (std::size_t i = 1; i < a.edges.size(); ++i) closest = std::min(closest, a.edges[i - 1] - a.edges[i]);
    a.buckets = static_cast<int>(std::min(std::ceil(2.0 / closest), 65536.0));
    a.scale = a.buckets / 2.0;
    a.first.assign(static_cast<std::size_t>(a.buckets), 0);
    std::vector<int> inBucket(static_cast<std::size_t>(a.buckets), 0);
    for (const double edge : a.edges) {
        const int b = angleBucket(a, edge);
        ++inBucket[static_cast<std::size_t>(b)];
        for (int below = 0; below < b; ++below) ++a.first[static_cast<std::size_t>(below)];
    }
    a.slots = *std::max_element(inBucket.begin(), inBucket.end());
    a.edges.insert(a.edges.end(), static_cast<std::size_t>(a.slots), -std::numeric_limits<double>::infinity());
    return a;
}

CopyCarrier makeCopyCarrier(const RunConfiguration& c, int K) {
    CopyCarrier carrier;
    carrier.K = K;
    carrier.walks = !copiesAreExact(c);
    carrier.splitHeight = splitHeight(c);
    // Walking copies cost a walk each: every one that leaves takes its trial.
    carrier.R = K > DesorptionTrials && !carrier.walks ? K / DesorptionTrials : 1;
    for (int i = 0; i < K; ++i) {
        const double phi = 2 * (Pi * i) / K;
        carrier.turns.emplace_back(std::cos(phi), std::sin(phi));
    }
    carrier.cells = c.MapCells;
    carrier.halfSide = c.MapSize / 2;
    carrier.cellsPerLength = c.MapCells / c.MapSize;
    carrier.windowHalf = c.AngularWindowSize / 2;
    carrier.angles = makeAngleBuckets(c.AngleBinWidth);
    const SubstrateGeometries substrates =
        makeSubstrateGeometries(c.Configurations, c.ConfigurationCount, c.TubeLength, c.ExitAngle);
    for (int k = 0; k < c.ConfigurationCount && k < MaxConfigurations; ++k) {
        const SubstrateFrame& frame = substrates[static_cast<std::size_t>(k)].frame;
        CopyCarrier::Frame& f = carrier.frames[static_cast<std::size_t>(k)];
        f.b = pointToSubstrateFrame(Vector3{0.0, 0.0, 0.0}, frame);
        for (auto [axis, column] : {std::pair{Vector3{1.0, 0.0, 0.0}, &f.ax}, std::pair{Vector3{0.0, 1.0, 0.0}, &f.ay},
                                    std::pair{Vector3{0.0, 0.0, 1.0}, &f.az}}) {
            Vector3 origin{0.0, 0.0, 0.0};
            toSubstrateFrame(origin, axis, frame);
            *column = axis;
        }
    }
    const std::size_t mapCells = static_cast<std::size_t>(std::max(c.MapCells, 0));
    carrier.hits.stamps.assign(mapCells * mapCells, 0);
    carrier.hits.buffer.assign(static_cast<std::size_t>(K), {0, 0});
    carrier.regionCells.reserve(static_cast<std::size_t>(K) * static_cast<std::size_t>(std::max(c.ConfigurationCount, 1)));
    const std::size_t lanes = (static_cast<std::size_t>(K) + 7) / 8 * 8;
    carrier.codes.assign(lanes, detail::CopyNotLanded);
    carrier.runCodes.assign(lanes, 0);
    carrier.runStarts.assign(lanes + 1, 0);
    carrier.sharedCells.assign(lanes, {0, 0});
    if (carrier.walks) {
        carrier.exits.resize(static_cast<std::size_t>(K));
        carrier.exitEvents.resize(static_cast<std::size_t>(K));
        carrier.walkedFlights.resize(static_cast<std::size_t>(K));
    }
    return carrier;
}

namespace {

// S2 += sign f C in every map cell.
void addFirstMoments(RunTallies& t, int K, std::int64_t sign) {
    const std::int64_t f = countScale(K, t.unitBits).firstUnits;
    for (std::size_t k = 0; k < t.Maps.size(); ++k) {
        const std::vector<std::int64_t>& map = t.Maps[k].cells;
        std::vector<std::int64_t>& squares = t.Maps.squares[k].cells;
        for (std::size_t i = 0; i < map.size() && i < squares.size(); ++i) squares[i] += sign * f * map[i];
    }
}

}  // namespace

void holdSquaresAsExcess(RunTallies& t, int K) { addFirstMoments(t, K, -1); }

void releaseSquaresFromExcess(RunTallies& t, int K) { addFirstMoments(t, K, +1); }

namespace {

// The moments on `line` of placement k (or of the tube) of an earlier set
// whose weights were whole, 0 or 1 per molecule: each square, and each
// product with a weight in TR that was 1 wherever this one was, is the count
// itself. A part without sums of its own takes the count of its cells: the
// angular window's, the region's while the set holds it. Only the parts
// that `take` selects.
template <class Take>
void takeWholeMoments(const RunConfiguration& c, RunTallies& t, MomentLine line, const CriterionRegion& region,
                      Take take) {
    const ErrorCounts window = errorCountsOf(c, t, angularWindowRegion(c));
    const ErrorCounts inRegion = errorCountsOf(c, t, region);
    const int placements = line == MomentLine::TubeSquares ? 1 : std::min(c.ConfigurationCount, MaxConfigurations);
    for (int k = 0; k < placements; ++k) {
        const auto i = static_cast<std::size_t>(k);
        forEachMomentOnLine(t, line, k, MomentFields{holdsRegionSquares(t)}, [&](const auto& field) {
            if (take(field)) field.value = sumsOfPart(field, window.regions[i], inRegion.regions[i]);
        });
    }
}

}  // namespace

void takeIntoCopyUnits(const RunConfiguration& c, RunTallies& t) {
    const std::int64_t unit = std::int64_t{1} << CopyUnitBits;
    for (int k = 0; k < c.ConfigurationCount && k < MaxConfigurations; ++k) {
        CountGrid& map = t.Maps[static_cast<std::size_t>(k)];
        CountGrid& squares = t.Maps.squares[static_cast<std::size_t>(k)];
        for (std::size_t i = 0; i < map.cells.size(); ++i) {
            squares.cells[i] = map.cells[i] * unit * unit;
            map.cells[i] *= unit;
        }
    }
    for (CountGrid* histogram : {&t.ZenithHistogram, &t.AzimuthHistogram}) {
        for (std::int64_t& cell : histogram->cells) cell *= unit;
    }
    t.unitBits = CopyUnitBits;
    // The region's squares wait for its cells (engine/run/run_start.cpp).
    takeWholeMoments(c, t, MomentLine::PlacementSquares, CriterionRegion{}, [](const auto&) { return true; });
}

void takeTubeIntoCopyUnits(const RunConfiguration& c, RunTallies& t) {
    takeWholeMoments(c, t, MomentLine::TubeSquares, CriterionRegion{}, [](const auto&) { return true; });
    // The products of the parts without sums of their own wait for the
    // region (startTransmissionProducts).
    takeWholeMoments(c, t, MomentLine::PlacementProducts, CriterionRegion{},
                     [](const auto& field) { return field.sums != nullptr; });
    t.tubeUnitBits = CopyUnitBits;
}

void startTransmissionProducts(const RunConfiguration& c, RunTallies& t, const CriterionRegion& region) {
    takeWholeMoments(c, t, MomentLine::PlacementProducts, region,
                     [](const auto& field) { return field.sums == nullptr; });
}

}  // namespace tubeflow
