#pragma once
// The second moments on each line of the squares files, in the order of
// their fields, taken from the weighted parts of the tallies
// (forEachWeightedPart): a new weighted tally's moments take their fields
// here, and the writer (results/image_profiles.cpp), the read-back
// (results/read_back.cpp) and the checks of a continued set
// (engine/run/continuation.cpp) follow them.

#include <type_traits>

#include "results/tallies.h"

namespace tubeflow {

enum class MomentLine {
    // Line 2 of Squares_ConfigN.txt: the squares of every weighted part of the
    // placements (LIS2 LOS2 DB2 W2), the region's (R2) only while it is held,
    // followed by its cells ROW0 ROW1 COLUMN0 COLUMN1.
    PlacementSquares,
    // Line 2 of Squares_Tube.txt: the squares of the tube's ends (TR2 TRH2 BS2 UT2).
    TubeSquares,
    // Line 2 + N of Squares_Tube.txt: the products with TR of the weighted
    // parts of placement N (LIS_TR LOS_TR W_TR, R_TR while the region is
    // held), then the products appended to the first layout (DB_TR).
    PlacementProducts,
};

// Which fields a line holds: the region's, and the appended products.
struct MomentFields {
    bool region = false;
    bool appended = true;
};

// One second moment of a line: its part (part.sum tells which moment), its
// value, its part's squares and the part's sums where it holds them (nullptr
// for those of the angular window and the region, which are their cells').
template <class Value>
struct MomentField {
    TallyPart part;
    Value& value;
    Value& squares;
    const double* sums;
};

namespace detail {

// The value of slot i of a scalar or per-placement count.
template <class C>
auto& slotOf(C& counts, int i) {
    if constexpr (std::is_arithmetic_v<std::remove_const_t<C>>) {
        (void)i;
        return counts;
    } else {
        return counts[static_cast<std::size_t>(i)];
    }
}

// Calls visit(field) for the moment `sum` of slot i of the weighted part w.
template <class W, class Visit>
void visitMoment(TallyPart part, Sum sum, W& w, int i, Visit& visit) {
    const double* sums = nullptr;
    if constexpr (held<decltype(sumsOf(w))>) sums = &slotOf(sumsOf(w), i);
    part.moment = Moment::Second;
    part.sum = sum;
    auto& squares = slotOf(w.squares, i);
    using Value = std::remove_reference_t<decltype(squares)>;
    if constexpr (held<decltype(w.withTR)>) {
        if (sum == Sum::ProductsWithTR) {
            visit(MomentField<Value>{part, slotOf(w.withTR, i), squares, sums});
            return;
        }
    }
    visit(MomentField<Value>{part, squares, squares, sums});
}

}  // namespace detail

// Calls visit(field) for every second moment on `line` (of placement i, from
// 0, for the placements' lines), in the order of its fields.
template <class T, class Visit>
void forEachMomentOnLine(T& t, MomentLine line, int i, MomentFields fields, Visit&& visit) {
    const auto onLine = [&](bool appendedPass) {
        forEachWeightedPart(
            [&](const TallyPart& part, auto& w) {
                using W = std::remove_const_t<std::remove_reference_t<decltype(w)>>;
                // The maps' squares have files of their own.
                if constexpr (!detail::IsWeightedMaps<W>::value) {
                    if (part.overRegion && !fields.region) return;
                    const bool scalar = part.shape == PartShape::Scalar;
                    switch (line) {
                    case MomentLine::PlacementSquares:
                        if (!scalar && !appendedPass) detail::visitMoment(part, Sum::Squares, w, i, visit);
                        break;
                    case MomentLine::TubeSquares:
                        if (scalar && !appendedPass) detail::visitMoment(part, Sum::Squares, w, i, visit);
                        break;
                    case MomentLine::PlacementProducts:
                        if (detail::held<decltype(w.withTR)> && part.appendedProduct == appendedPass) {
                            detail::visitMoment(part, Sum::ProductsWithTR, w, i, visit);
                        }
                        break;
                    }
                }
            },
            t);
    };
    onLine(false);
    if (line == MomentLine::PlacementProducts && fields.appended) onLine(true);
}

// The sums of the part of a moment: its own, or for a part without sums of
// its own those of its cells, `region` for the criterion region's and
// `window` for the angular window's.
template <class Field>
double sumsOfPart(const Field& moment, double window, double region) {
    if (moment.sums != nullptr) return *moment.sums;
    return moment.part.overRegion ? region : window;
}

// The fields of the moments on `line`.
template <class T>
std::size_t momentFieldCount(T& t, MomentLine line, MomentFields fields) {
    std::size_t n = 0;
    forEachMomentOnLine(t, line, 0, fields, [&](const auto& field) {
        n += field.part.overRegion && line == MomentLine::PlacementSquares ? 5 : 1;  // R2 and its cells
    });
    return n;
}

}  // namespace tubeflow
