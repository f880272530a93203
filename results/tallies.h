#pragma once
// All counts of a run in one record, each part named after its key in the
// result files, and one way to go over every part: forEachPart. Making the
// tallies from the configuration, adding a block's tallies into a worker's
// and a worker's into the run's, dropping a block, the reduction over ranks,
// the bounds a continuation's counts must keep, the counters of the export
// files (written and read back field by field, ExportFields in
// results/statistics_export.h) and the files of the second moments (their
// writer, results/image_profiles.cpp, their read-back and their checks,
// results/read_back.cpp and engine/run/continuation.cpp) all go over the
// parts through it. The writers and the read-back of the other files (the
// maps, the histograms and the per-plane counts: results/image_profiles.cpp,
// distributions.cpp, read_back.cpp) lay out and check each file's lines
// themselves: a new tally there is a member and a line here, and its fields
// in the file that holds it and in that file's read-back.
//
// A weighted tally (a sum of copy weights) keeps its second moments with its
// sums, as a Weighted member: the sums of the squares of each molecule's
// weight in every bin, and, where the copies walk, of its products with the
// molecule's weight in TR. Its line in forEachPart visits them as parts of
// their own (TallyPart::sum), so that a new weighted tally is its member and
// its line: its moments are sized, scaled, added, reduced over ranks, bounded,
// written to the squares files, read back and checked with the others.
//
// The cell type of the maps and histograms is a parameter: 64-bit cells for
// the run's tallies, 32-bit cells for a worker's share; so is the type of the
// maps, whose worker share is a ListedMap, a list of additions into the
// run's one copy. The counts of the other parts are held in doubles: whole
// numbers (and sums of dyadic weights) below 2^53 add exactly in any order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "physics/substrate_maps.h"
#include "physics/substrate.h"
#include "results/run_configuration.h"
#include "results/weighting.h"

namespace tubeflow {

// How a part's cells are laid out.
enum class PartShape {
    Scalar,        // one count
    PerPlacement,  // one count per placement slot (MaxConfigurations of them)
    Map,           // a map of MapCells by MapCells cells, one part per placement slot
    Histogram,     // 3 rows (the LastEvent: LMC, LTC, DFT) by AngleBinCount columns
    PerPlane,      // one count per sampling plane (ProfilePlaneCount of them)
    Batches,       // the criterion region's counts per batch of molecules (RegionBatches)
};

// How the counts of a part grow with the weight w of what is counted: the
// tube's counts by the weight of what walks the tube (a molecule, or each of
// its K copies at 1/K when the copies walk); the substrate's first moments by
// w (1/K with K rotated copies of each transmitted molecule, 1 without);
// their second moments by the square of a molecule's summed weight in a cell.
enum class Moment {
    Tube,    // tube counts: molecules (or walking copies), collisions and crossings
    First,   // substrate counts: sums of weights
    Second,  // second moments (Sum): sums over molecules of the products of two of its weights, with copies only
};

// Which sum over molecules a part holds: of their weights (or counts), of
// the squares of their weights, or of the products of their weights with
// their weight in TR. The last two are the second moments of a weighted
// part, named in the files after it (momentName): LIS2 and LIS_TR for LIS.
enum class Sum {
    Weights,
    Squares,
    ProductsWithTR,
};

struct TallyPart {
    const char* name;  // the key in the result files (of the sums; their moments: momentName)
    PartShape shape;
    int placement = -1;  // the slot of a map, -1 for the other parts
    Moment moment = Moment::Tube;
    Sum sum = Sum::Weights;
    // Held over the cells Tallies::R2Cells only, while they are not empty
    // (holdsRegionSquares): the criterion region's moments.
    bool overRegion = false;
    // A product with TR added to the placement's line of Squares_Tube.txt
    // after its first layout: written last; a file of that layout (under
    // SquaresHeading) lacks it, and its least value, the part's squares,
    // stands in for it.
    bool appendedProduct = false;
};

// The name of a part's sums in the files: "LIS2" for the squares of LIS,
// "LIS_TR" for its products with TR, "Squares_Config" for a map's squares.
inline std::string momentName(const TallyPart& part) {
    if (part.sum == Sum::Weights) return part.name;
    if (part.shape == PartShape::Map) return "Squares_Config";
    return std::string(part.name) + (part.sum == Sum::Squares ? "2" : "_TR");
}

// What a weighted part does not hold: the sums of the angular window and the
// criterion region, which are those of their map cells; the products of a
// map's cells, which no error needs.
struct NotHeld {};

// A weighted tally: its sums, and beside them the sums over molecules of the
// squares of a molecule's weight in each bin (X2) and of its products with
// the molecule's weight in TR (X_TR, with copies that walk). It reads, and
// is counted into, as its sums: t.LIS[k], t.Maps[k]; its moments are
// t.LIS.squares[k], t.LIS.withTR[k], t.Maps.squares[k].
template <class SumsOf, class SquaresOf = SumsOf, class ProductsOf = SquaresOf>
struct Weighted : SumsOf {
    using Sums = SumsOf;
    SquaresOf squares{};
    ProductsOf withTR{};
};

// A weighted count of the tube's ends: a double with the sum of the squares
// of each molecule's weight in it (TR2), read, set and added as the double.
struct WeightedCount {
    double sum = 0.0;
    double squares = 0.0;
    NotHeld withTR{};

    operator double&() { return sum; }
    operator const double&() const { return sum; }
    WeightedCount& operator=(double x) {
        sum = x;
        return *this;
    }
    WeightedCount& operator+=(double x) {
        sum += x;
        return *this;
    }
    WeightedCount& operator-=(double x) {
        sum -= x;
        return *this;
    }
};

// A worker's share of one map over one block of molecules: the additions to
// its cells, listed as they happen and added into `target` when the block
// joins the run, or dropped with the block, so that the cost and the memory
// of a block grow with the arrivals it counts, not with the cells of the
// maps. The target is the worker's own copy of the map (`own`, in the
// worker's tallies: plain adds, added into the run's map with the worker's
// other tallies) where the maps are small enough for every worker to hold
// one (ownMapsFit), else the run's one copy, which every worker shares: then
// relaxed atomic adds. Whole numbers in 64 bits either way: exact and
// order-free. (Cells of dyadic weights in doubles would add as exactly with
// a compare-exchange.)
struct ListedMap {
    // One addition: n more in a cell. Made without zeroing, so that a list
    // grown for a batch of additions is written once.
    struct Addition {
        Addition() {}  // left unset: every addition is written before it is read
        Addition(std::uint32_t cell, std::uint32_t n) : cell(cell), n(n) {}
        std::uint32_t cell, n;
    };
    static constexpr std::size_t Capacity = 4096;  // additions reserved at the start; the list grows past it
    int rows = 0;
    int columns = 0;
    std::int64_t* target = nullptr;  // the cells the additions go into, row after row
    std::int64_t worth = 1;          // what one listed count adds there (its sign and units)
    bool shared = true;              // target is the run's map, which other workers add into at the same time
    std::vector<Addition> additions;
    std::vector<std::int64_t> own;   // a worker's own cells of the map (empty in a block's tallies)

    // What at(row, column) gives: `+= n` lists n more in that cell.
    struct Cell {
        ListedMap& map;
        std::uint32_t index;
        void operator+=(std::uint32_t n) const { map.add(index, n); }
    };
    Cell at(int row, int column) {
        return {*this, static_cast<std::uint32_t>(row) * static_cast<std::uint32_t>(columns) +
                           static_cast<std::uint32_t>(column)};
    }
    // Past the capacity reserved the list grows; a worker's blocks reuse it.
    void add(std::uint32_t cell, std::uint32_t n) { additions.emplace_back(cell, n); }
    void flush() {
        if (shared) {
            for (const auto& [cell, n] : additions) {
                __atomic_fetch_add(target + cell, worth * static_cast<std::int64_t>(n), __ATOMIC_RELAXED);
            }
        } else {
            for (const auto& [cell, n] : additions) target[cell] += worth * static_cast<std::int64_t>(n);
        }
        additions.clear();
    }
};

// Room for at most n additions to a map, made before they are known: in a
// listed map's list itself, or for another map in `buffer`; listInRoom then
// takes the first `used` of them into the map.
struct ListRoom {
    ListedMap::Addition* at;
    std::size_t first;  // in a listed map's list
};
template <class C>
inline ListRoom listRoom(BasicCountGrid<C>&, ListedMap::Addition* buffer, std::size_t) {
    return {buffer, 0};
}
inline ListRoom listRoom(ListedMap& map, ListedMap::Addition*, std::size_t n) {
    const std::size_t first = map.additions.size();
    map.additions.resize(first + n);
    return {map.additions.data() + first, first};
}
template <class C>
inline void listInRoom(BasicCountGrid<C>& map, const ListRoom& room, std::size_t used) {
    for (std::size_t i = 0; i < used; ++i) map.cells[room.at[i].cell] += room.at[i].n;
}
inline void listInRoom(ListedMap& map, const ListRoom& room, std::size_t used) {
    map.additions.resize(room.first + used);
}

// The additions[i], i < n, to the cells of a map: a listed map takes them
// as they are, at once.
template <class C>
inline void addToCells(BasicCountGrid<C>& map, const ListedMap::Addition* additions, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) map.cells[additions[i].cell] += additions[i].n;
}
inline void addToCells(ListedMap& map, const ListedMap::Addition* additions, std::size_t n) {
    map.additions.insert(map.additions.end(), additions, additions + n);
}

// The counts of the criterion region (--region or --centre) per batch of
// molecules, from which the errors of any statistic of the region and of
// its difference between two placements come by the jackknife over
// batches: the placements of one run count the same molecules, so their
// differences vary far less than their own errors added would say.
//
// Batch b holds the molecules of index b * span to (b + 1) * span - 1 (the
// index over the whole history of the set, engine/parallel/parallel_run.h).
// The span starts at 1 and doubles, neighbouring batches merging pairwise,
// whenever a molecule lies beyond the last batch: the batches are a function
// of the set's molecules alone, the same for any thread and rank count and
// for a run of 2N as for runs of N and N. Only the run's tallies hold them,
// made in index order as the complete prefix grows
// (engine/parallel/shared_indices.h); the parallel mode alone keeps them.
struct RegionBatches {
    // capacity() rows of width(): the molecules entered and the weight
    // transmitted in the batch, then placement after placement the counts of
    // the region's cells, row after row (sums of copy weights with copies).
    std::vector<double> counts;
    std::uint64_t span = 0;  // molecule indices per batch; 0: the set holds no batches
    std::array<std::int32_t, 4> cells{0, -1, 0, -1};  // the region: first and last row, first and last column
    int placements = 0;
    bool setHasFile = false;  // the set holds Batches_Region.txt: it is written again, as "None" when not held

    std::size_t regionCells() const {
        return cells[1] < cells[0] || cells[3] < cells[2]
                   ? 0
                   : static_cast<std::size_t>(cells[1] - cells[0] + 1) * static_cast<std::size_t>(cells[3] - cells[2] + 1);
    }
    std::size_t width() const { return 2 + static_cast<std::size_t>(placements) * regionCells(); }
    std::size_t capacity() const { return counts.size() / width(); }
    bool held() const { return span > 0 && !counts.empty(); }
};

template <class Cell, class Map = BasicCountGrid<Cell>, class SquareMap = BasicCountGrid<std::int64_t>>
struct Tallies {
    // With copies that walk from below a tilted exit face or a hole
    // (engine/loop/copies.h) the four ends are sums of copy weights, and
    // their squares are held for their standard errors.
    WeightedCount TR;     // left through the exit (transmitted)
    WeightedCount TRH;    // left through the hole
    WeightedCount BS;     // left back through the inlet (backscattered)
    WeightedCount UT;     // taken up by the wall (uptake)
    double TC = 0.0;      // wall (tube) collisions, +1 for a transmitted molecule whose last event was one
    double MC = 0.0;      // gas-phase (molecule) collisions, likewise
    double TR_LMC = 0.0;  // transmitted with a gas collision as the last event
    double TR_LTC = 0.0;  // transmitted with a wall collision as the last event
    double TR_DFT = 0.0;  // transmitted in a direct flight from the inlet
    // With rotated copies (--copies) the substrate's counts are sums of copy
    // weights (a molecule's weight in a bin is the sum of the weights of its
    // copies counted there), with their squares, and with copies that walk
    // their products with TR; without copies these are empty or 0.
    Weighted<ConfigurationCounts> LIS{};  // transmitted, and missed the substrate plane (lost in space)
    Weighted<ConfigurationCounts> LOS{};  // reached the substrate plane outside the map (lost off the substrate)
    Weighted<ConfigurationCounts> DB{};   // arrived on the substrate and would desorb back into the tube
    // The angular window of each placement, whose sums are those of its map cells.
    Weighted<NotHeld, ConfigurationCounts> W{};
    // Likewise for the criterion region of the run's error target; its
    // moments hold for the set's molecules over the cells R2Cells (first and
    // last row, first and last column), and for none when R2Cells is empty.
    Weighted<NotHeld, ConfigurationCounts> R{};
    std::array<std::int32_t, 4> R2Cells{0, -1, 0, -1};
    // Arrivals on the map of each placement (Image_ConfigN), squares in units
    // of 2^-2 unitBits molecule^2 (Squares_ConfigN).
    Weighted<BasicSubstrateMaps<Map>, BasicSubstrateMaps<SquareMap>, NotHeld> Maps;
    BasicCountGrid<Cell> ZenithHistogram;   // arrival zenith angles in the angular windows
    BasicCountGrid<Cell> AzimuthHistogram;  // arrival azimuths in the angular windows
    std::vector<double> TRflux;           // crossings of each sampling plane toward the exit
    std::vector<double> BSflux;           // crossings toward the inlet
    std::vector<double> MFPsampling;      // carried over from the files of an earlier run
    std::vector<double> MFPsectionCount;  // likewise
    std::vector<double> TubeCollCounter;  // likewise
    std::vector<double> CollisionCounter; // likewise
    // With copies, map and histogram cells count units of 2^-unitBits
    // molecule; without, unitBits is 0 and the second moments are empty.
    int unitBits = 0;
    // With copies that walk, the tube's counts are sums of copy weights too:
    // tubeUnitBits is then CopyUnitBits (0 while they are whole).
    int tubeUnitBits = 0;
    RegionBatches Batches;  // the run's tallies only; sized by startRegionBatches (results/region_batches.h)
};

// True when R holds the region's second moments.
template <class T>
bool holdsRegionSquares(const T& t) {
    return t.R2Cells[0] <= t.R2Cells[1] && t.R2Cells[2] <= t.R2Cells[3];
}

// The run's tallies, and one worker's share of them in the parallel mode:
// its maps listed into the run's, its histograms in 32-bit cells (added into
// the run's before any cell could pass 2^32 - 1,
// engine/parallel/parallel_run.h).
using RunTallies = Tallies<std::int64_t>;
using WorkerTallies = Tallies<std::uint32_t, ListedMap, ListedMap>;

namespace detail {

template <class Part>
constexpr bool held = !std::is_same_v<std::decay_t<Part>, NotHeld>;

// The sums of a weighted part as the part they are.
template <class W>
auto& sumsOf(W& w) {
    if constexpr (std::is_same_v<std::remove_const_t<W>, WeightedCount>) {
        return w.sum;
    } else {
        using Sums = typename std::remove_const_t<W>::Sums;
        return static_cast<std::conditional_t<std::is_const_v<W>, const Sums&, Sums&>>(w);
    }
}

// True for a weighted part of maps, one per placement slot.
template <class W>
struct IsWeightedMaps : std::false_type {};
template <class Grid, class Q, class P>
struct IsWeightedMaps<Weighted<BasicSubstrateMaps<Grid>, Q, P>> : std::bool_constant<!std::is_arithmetic_v<Grid>> {};

}  // namespace detail

// Calls visit(part, t.X, u.X, ...) for every weighted part X (a Weighted
// or WeightedCount member: its sums with their second moments), in one fixed
// order, with the same part of every tallies given. A new weighted tally is
// its member and its line here.
template <class Visit, class T, class... U>
void forEachWeightedPart(Visit&& visit, T& t, U&... u) {
    using S = PartShape;
    constexpr Moment F = Moment::First;
    visit(TallyPart{"TR", S::Scalar}, t.TR, u.TR...);
    visit(TallyPart{"TRH", S::Scalar}, t.TRH, u.TRH...);
    visit(TallyPart{"BS", S::Scalar}, t.BS, u.BS...);
    visit(TallyPart{"UT", S::Scalar}, t.UT, u.UT...);
    visit(TallyPart{"LIS", S::PerPlacement, -1, F}, t.LIS, u.LIS...);
    visit(TallyPart{"LOS", S::PerPlacement, -1, F}, t.LOS, u.LOS...);
    visit(TallyPart{"DB", S::PerPlacement, -1, F, Sum::Weights, false, true}, t.DB, u.DB...);
    visit(TallyPart{"W", S::PerPlacement, -1, F}, t.W, u.W...);
    visit(TallyPart{"R", S::PerPlacement, -1, F, Sum::Weights, true}, t.R, u.R...);
    visit(TallyPart{"Image_Config", S::Map, -1, F}, t.Maps, u.Maps...);
}

// Visits a weighted part as the parts it holds: its sums (where it holds
// them) as `part`, then its squares and its products with TR (where it
// holds them) as second moments; a map part, placement after placement.
template <class Visit, class W, class... V>
void visitWeighted(Visit& visit, TallyPart part, W& t, V&... u) {
    if constexpr (detail::IsWeightedMaps<std::remove_const_t<W>>::value) {
        for (int k = 0; k < MaxConfigurations; ++k) {
            part.placement = k;
            visit(part, t[k], u[k]...);
        }
        part.moment = Moment::Second;
        part.sum = Sum::Squares;
        for (int k = 0; k < MaxConfigurations; ++k) {
            part.placement = k;
            visit(part, t.squares[k], u.squares[k]...);
        }
    } else {
        if constexpr (detail::held<decltype(detail::sumsOf(t))>) visit(part, detail::sumsOf(t), detail::sumsOf(u)...);
        part.moment = Moment::Second;
        part.sum = Sum::Squares;
        visit(part, t.squares, u.squares...);
        if constexpr (detail::held<decltype(t.withTR)>) {
            part.sum = Sum::ProductsWithTR;
            visit(part, t.withTR, u.withTR...);
        }
    }
}

// Calls visit(part, t.X, u.X, ...) for every part X, in one fixed order, with
// the same part of every tallies given (of any cell types): the weighted
// parts first, each as its sums and its second moments (visitWeighted).
template <class Visit, class T, class... U>
void forEachPart(Visit&& visit, T& t, U&... u) {
    using S = PartShape;
    constexpr Moment F = Moment::First;
    forEachWeightedPart([&](const TallyPart& part, auto&... weighted) { visitWeighted(visit, part, weighted...); },
                        t, u...);
    visit(TallyPart{"TC", S::Scalar}, t.TC, u.TC...);
    visit(TallyPart{"MC", S::Scalar}, t.MC, u.MC...);
    visit(TallyPart{"TR_LMC", S::Scalar}, t.TR_LMC, u.TR_LMC...);
    visit(TallyPart{"TR_LTC", S::Scalar}, t.TR_LTC, u.TR_LTC...);
    visit(TallyPart{"TR_DFT", S::Scalar}, t.TR_DFT, u.TR_DFT...);
    visit(TallyPart{"Zenith", S::Histogram, -1, F}, t.ZenithHistogram, u.ZenithHistogram...);
    visit(TallyPart{"Azimuth", S::Histogram, -1, F}, t.AzimuthHistogram, u.AzimuthHistogram...);
    visit(TallyPart{"TRflux", S::PerPlane}, t.TRflux, u.TRflux...);
    visit(TallyPart{"BSflux", S::PerPlane}, t.BSflux, u.BSflux...);
    visit(TallyPart{"MFPsampling", S::PerPlane}, t.MFPsampling, u.MFPsampling...);
    visit(TallyPart{"MFPsectionCount", S::PerPlane}, t.MFPsectionCount, u.MFPsectionCount...);
    visit(TallyPart{"TubeCollCounter", S::PerPlane}, t.TubeCollCounter, u.TubeCollCounter...);
    visit(TallyPart{"CollisionCounter", S::PerPlane}, t.CollisionCounter, u.CollisionCounter...);
    visit(TallyPart{"Batches", S::Batches}, t.Batches.counts, u.Batches.counts...);
}

// The cells of a part, whatever its shape, in one block.
template <class C>
struct Cells {
    C* data;
    std::size_t size;
    C* begin() const { return data; }
    C* end() const { return data + size; }
};

template <class C, std::enable_if_t<std::is_arithmetic_v<std::remove_const_t<C>>, int> = 0>
Cells<C> cellsOf(C& count) {
    return {&count, 1};
}
template <class C, std::size_t N>
Cells<C> cellsOf(std::array<C, N>& counts) {
    return {counts.data(), N};
}
template <class C, std::size_t N>
Cells<const C> cellsOf(const std::array<C, N>& counts) {
    return {counts.data(), N};
}
template <class C>
Cells<C> cellsOf(std::vector<C>& counts) {
    return {counts.data(), counts.size()};
}
template <class C>
Cells<const C> cellsOf(const std::vector<C>& counts) {
    return {counts.data(), counts.size()};
}
template <class C>
Cells<C> cellsOf(BasicCountGrid<C>& grid) {
    return cellsOf(grid.cells);
}
template <class C>
Cells<const C> cellsOf(const BasicCountGrid<C>& grid) {
    return cellsOf(grid.cells);
}
// The cells of a listed map are the worker's own, where it holds them; a
// block's listed map holds none: its additions go into its target when it is
// flushed.
inline Cells<std::int64_t> cellsOf(ListedMap& map) { return cellsOf(map.own); }
inline Cells<const std::int64_t> cellsOf(const ListedMap& map) { return cellsOf(map.own); }

// The cell type of a part.
template <class Part>
using CellOf = std::remove_const_t<std::remove_pointer_t<decltype(cellsOf(std::declval<Part&>()).data)>>;

namespace detail {

template <class Part>
void sizePart(const TallyPart& part, Part& cells, const RunConfiguration& c, bool withCopies) {
    if constexpr (std::is_same_v<Part, BasicCountGrid<CellOf<Part>>>) {
        if (part.moment == Moment::Second && !withCopies) {
            cells = Part();
            return;
        }
        if (part.shape == PartShape::Histogram) {
            cells = Part(3, c.AngleBinCount);
        } else {
            // Storage for the placements in use only: the slots beyond are
            // never counted into, written or read back.
            cells = part.placement < c.ConfigurationCount ? Part(c.MapCells, c.MapCells) : Part();
        }
    } else if constexpr (std::is_same_v<Part, ListedMap>) {
        cells = ListedMap();
        if ((part.moment == Moment::Second && !withCopies) || part.placement >= c.ConfigurationCount) return;
        cells.rows = c.MapCells;
        cells.columns = c.MapCells;
        cells.additions.reserve(ListedMap::Capacity);
    } else if constexpr (std::is_same_v<Part, std::vector<double>>) {
        if (part.shape == PartShape::Batches) {
            cells.clear();  // sized for the region of the run, when it keeps batches
            return;
        }
        cells.assign(c.ProfilePlaneCount > 0 ? static_cast<std::size_t>(c.ProfilePlaneCount) : 0, 0.0);
    }
    // Scalars and per-placement counts start at zero with the record.
}

}  // namespace detail

// Tallies (RunTallies or WorkerTallies) sized from the configuration, all
// zero; withCopies sizes the second moments of rotated copies too. Throws
// std::bad_alloc (or std::length_error) when they do not fit.
template <class T>
T makeTallies(const RunConfiguration& configuration, bool withCopies = false) {
    T tallies;
    forEachPart([&](const TallyPart& part, auto& cells) { detail::sizePart(part, cells, configuration, withCopies); },
                tallies);
    return tallies;
}

// What one count of a worker's tallies is worth in the run's: a worker
// counts every copy and every square of a copy count as a whole number; the
// run's tallies hold them in their units (1/K of a molecule per copy, as
// 2^CopyUnitBits / K units of a map cell). When the copies walk, the tube's
// counts are in copies too (a molecule before its split counts K). Powers of
// two: every product is exact.
struct CountScale {
    double first = 1.0;            // a first moment held in a double
    double second = 1.0;           // a second moment held in a double
    double tube = 1.0;             // a tube count (Moment::Tube)
    std::int64_t firstUnits = 1;   // a first moment in a map or histogram cell
    std::int64_t secondUnits = 1;  // a second moment in a map cell
};

// The scale of a worker's counts of K copies per molecule into tallies
// whose cells count units of 2^-unitBits molecule (K = 1 and unitBits = 0:
// every count as it is); `walks` when the tube's counts are in copies too.
inline CountScale countScale(int K, int unitBits, bool walks = false) {
    CountScale scale;
    scale.first = 1.0 / K;
    scale.second = scale.first * scale.first;
    if (walks) scale.tube = scale.first;
    scale.firstUnits = (std::int64_t{1} << unitBits) / K;
    scale.secondUnits = scale.firstUnits * scale.firstUnits;
    return scale;
}

// Adds `from` times `sign` (+1 or -1) into `into`, part by part, each count
// of `from` worth what `scale` says, and empties `from`. Whole counts and
// dyadic weights: exact in any order.
template <class Into, class From>
void addTallies(Into& into, From& from, int sign, const CountScale& scale = CountScale{}) {
    forEachPart(
        [sign, &scale](const TallyPart& part, auto& to, auto& add) {
            const auto target = cellsOf(to);
            const auto source = cellsOf(add);
            using To = CellOf<decltype(to)>;
            To worth = 1;
            if constexpr (std::is_floating_point_v<To>) {
                if (part.moment == Moment::Tube) worth = static_cast<To>(scale.tube);
                if (part.moment == Moment::First) worth = static_cast<To>(scale.first);
                if (part.moment == Moment::Second) worth = static_cast<To>(scale.second);
            } else {
                if (part.moment == Moment::First) worth = static_cast<To>(scale.firstUnits);
                if (part.moment == Moment::Second) worth = static_cast<To>(scale.secondUnits);
            }
            const To factor = static_cast<To>(sign) * worth;
            const std::size_t n = target.size < source.size ? target.size : source.size;
            for (std::size_t i = 0; i < n; ++i) target.data[i] += factor * static_cast<To>(source.data[i]);
            for (auto& cell : source) cell = 0;
        },
        into, from);
}

// Points the listed maps of a worker's tallies at the run's maps, each
// listed count worth `sign` times its units there, after adding what they
// listed so far at their earlier worth.
template <class T>
void bindListedMaps(Tallies<std::uint32_t, ListedMap, ListedMap>& worker, T& run, int sign, const CountScale& scale) {
    for (int k = 0; k < MaxConfigurations; ++k) {
        for (auto [listed, target, units] : {std::tuple{&worker.Maps[k], &run.Maps[k], scale.firstUnits},
                                             std::tuple{&worker.Maps.squares[k], &run.Maps.squares[k], scale.secondUnits}}) {
            if (listed->target != nullptr) listed->flush();
            listed->target = target->cells.empty() ? nullptr : target->cells.data();
            listed->worth = sign * units;
            listed->shared = true;
        }
    }
}

// Points the listed maps of a block's tallies at the worker's own maps where
// it holds them, each listed count worth one there (the worker's tallies
// take the run's units when they are added into the run's), else at the
// run's maps as bindListedMaps does.
template <class T>
void bindBlockMaps(Tallies<std::uint32_t, ListedMap, ListedMap>& block,
                   Tallies<std::uint32_t, ListedMap, ListedMap>& worker, T& run, const CountScale& scale) {
    bindListedMaps(block, run, +1, scale);
    for (int k = 0; k < MaxConfigurations; ++k) {
        for (auto [listed, own] : {std::pair{&block.Maps[k], &worker.Maps[k]},
                                   std::pair{&block.Maps.squares[k], &worker.Maps.squares[k]}}) {
            if (own->own.empty()) continue;
            listed->target = own->own.data();
            listed->worth = 1;
            listed->shared = false;
        }
    }
}

// The workers of a process hold maps of their own (ListedMap::own) when
// theirs, those of every placement in use with their second moments with
// copies, take at most OwnMapBytes in all: a bound on the memory they add
// to a run, for a plain add into maps one worker alone writes, in place of
// an atomic add into the run's map, for every cell a block lists.
constexpr double OwnMapBytes = 64e6;

inline bool ownMapsFit(const RunConfiguration& c, bool withCopies, int workers) {
    const double bytes = (withCopies ? 2.0 : 1.0) * static_cast<double>(c.ConfigurationCount) * c.MapCells *
                         static_cast<double>(c.MapCells) * sizeof(std::int64_t);
    return bytes * workers <= OwnMapBytes;
}

// Gives a worker's tallies maps of their own, all zero. Throws std::bad_alloc
// when they do not fit in memory.
inline void giveOwnMaps(Tallies<std::uint32_t, ListedMap, ListedMap>& worker, const RunConfiguration& c,
                        bool withCopies) {
    const std::size_t cells = static_cast<std::size_t>(c.MapCells) * static_cast<std::size_t>(c.MapCells);
    for (int k = 0; k < c.ConfigurationCount && k < MaxConfigurations; ++k) {
        worker.Maps[k].own.assign(cells, 0);
        if (withCopies) worker.Maps.squares[k].own.assign(cells, 0);
    }
}

// Empties tallies without adding them anywhere: a listed map forgets what it
// listed.
template <class T>
void clearTallies(T& t) {
    forEachPart(
        [](const TallyPart&, auto& part) {
            for (auto& cell : cellsOf(part)) cell = 0;
            if constexpr (std::is_same_v<std::decay_t<decltype(part)>, ListedMap>) part.additions.clear();
        },
        t);
}

// Adds what the listed maps of a worker's tallies listed into the run's.
inline void flushListedMaps(Tallies<std::uint32_t, ListedMap, ListedMap>& worker) {
    for (int k = 0; k < MaxConfigurations; ++k) {
        if (worker.Maps[k].target != nullptr) worker.Maps[k].flush();
        if (worker.Maps.squares[k].target != nullptr) worker.Maps.squares[k].flush();
    }
}

}  // namespace tubeflow
