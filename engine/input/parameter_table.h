#pragma once
// The one table of the parameters of the parameter file: names, kinds and
// positions, taken from engine/input/parameters.def. The reader, the checks, the
// messages and tubeflow --check all look names and positions up here.

#include <cstddef>

namespace tubeflow {

// Where a parameter lies: value p of the head, value 2 + 3k + p for
// placement k, value 2 + 3n + p after the n placement triples.
enum class ParameterBlock { Head, Placement, Run };

// How a value is taken: truncated to a 32-bit integer, as read, or on only
// when exactly 1.
enum class ParameterKind { Integer, Double, Flag };

struct ParameterEntry {
    ParameterBlock block;
    const char* name;     // "TubeLength"; a placement's name line adds k + 1
    ParameterKind kind;
    const char* unit;     // "degrees", "percent", "tube radii" or ""
    const char* meaning;  // a few words for listings
};

// One enumerator per parameter, in table order.
enum class Parameter : int {
#define TUBEFLOW_PARAMETER(block, name, kind, unit, meaning) name,
#include "engine/input/parameters.def"
#undef TUBEFLOW_PARAMETER
};

inline constexpr ParameterEntry ParameterTable[] = {
#define TUBEFLOW_PARAMETER(block, name, kind, unit, meaning) \
    {ParameterBlock::block, #name, ParameterKind::kind, unit, meaning},
#include "engine/input/parameters.def"
#undef TUBEFLOW_PARAMETER
};

constexpr int ParameterTableSize = static_cast<int>(sizeof ParameterTable / sizeof ParameterTable[0]);

constexpr int blockSize(ParameterBlock block) {
    int size = 0;
    for (const ParameterEntry& entry : ParameterTable) size += entry.block == block ? 1 : 0;
    return size;
}

// The table holds the head, then the placement triple, then the rest, each
// block in one piece: the layout 2 + 3k, 2 + 3n + p depends on it.
constexpr bool blocksInOrder() {
    for (int i = 1; i < ParameterTableSize; ++i) {
        if (static_cast<int>(ParameterTable[i].block) < static_cast<int>(ParameterTable[i - 1].block)) return false;
    }
    return true;
}

constexpr int HeadParameterCount = blockSize(ParameterBlock::Head);
constexpr int PlacementParameterCount = blockSize(ParameterBlock::Placement);
constexpr int RunParameterCount = blockSize(ParameterBlock::Run);
static_assert(blocksInOrder(), "engine/input/parameters.def: the blocks must come as Head, Placement, Run");
static_assert(HeadParameterCount == 2 && PlacementParameterCount == 3 && RunParameterCount == 24,
              "the parameter file layout is 2 values, 3 per placement, then 24");

constexpr const ParameterEntry& entryOf(Parameter p) { return ParameterTable[static_cast<int>(p)]; }

// The index of p within its block.
constexpr int indexInBlock(Parameter p) {
    const int i = static_cast<int>(p);
    switch (entryOf(p).block) {
    case ParameterBlock::Head: return i;
    case ParameterBlock::Placement: return i - HeadParameterCount;
    case ParameterBlock::Run: return i - HeadParameterCount - PlacementParameterCount;
    }
    return i;
}

// The number of values a run with n placements uses: 26 + 3n.
constexpr std::size_t valuesUsed(int n) {
    return static_cast<std::size_t>(HeadParameterCount + PlacementParameterCount * n + RunParameterCount);
}

// The position (value index) of p in a file with n placements; for a
// placement parameter, that of placement k.
constexpr std::size_t positionOf(Parameter p, int n, int k = 0) {
    const std::size_t j = static_cast<std::size_t>(indexInBlock(p));
    switch (entryOf(p).block) {
    case ParameterBlock::Head: return j;
    case ParameterBlock::Placement:
        return HeadParameterCount + static_cast<std::size_t>(PlacementParameterCount) * k + j;
    case ParameterBlock::Run:
        return HeadParameterCount + static_cast<std::size_t>(PlacementParameterCount) * n + j;
    }
    return j;
}

// What value `position` of a file with n placements is: its table entry
// (nullptr beyond the values a run uses) and, for a placement parameter, the
// placement k from 0 (-1 otherwise).
struct ParameterSlot {
    const ParameterEntry* entry = nullptr;
    Parameter parameter = Parameter::TargetTransmitted;
    int placement = -1;
};

constexpr ParameterSlot slotAt(std::size_t position, int n) {
    const std::size_t placementsEnd = HeadParameterCount + static_cast<std::size_t>(PlacementParameterCount) * n;
    int index = 0;
    int placement = -1;
    if (position < static_cast<std::size_t>(HeadParameterCount)) {
        index = static_cast<int>(position);
    } else if (position < placementsEnd) {
        const std::size_t offset = position - HeadParameterCount;
        placement = static_cast<int>(offset / PlacementParameterCount);
        index = HeadParameterCount + static_cast<int>(offset % PlacementParameterCount);
    } else if (position < placementsEnd + RunParameterCount) {
        index = HeadParameterCount + PlacementParameterCount + static_cast<int>(position - placementsEnd);
    } else {
        return {};
    }
    return {&ParameterTable[index], static_cast<Parameter>(index), placement};
}

}  // namespace tubeflow
