// The scalar side of the lanes' counts: once per block and once per
// molecule.

#include "engine/lanes/lane_counts.h"

#include "physics/plane_crossings.h"
#include "physics/section_profile.h"

namespace tubeflow {

bool countsInLanes(const CrossingTally& crossings, const SectionProfile& profile) {
    return crossings.ascending && profile.on;
}

void bindLaneCounts(LaneCounts& c, CrossingTally& crossings, SectionProfile* const* profiles) {
    const PlaneLocator locator = planeLocator(crossings);
    c.padded = locator.padded;
    c.planesPerUnitZ = locator.planesPerUnitZ;
    c.lastIndex = locator.lastIndex;
    c.crossings = crossings.cells.data();
    const SectionProfile& first = *profiles[0];
    c.equalSections = first.equalSections;
    c.planes = crossings.padded.data();  // the planes themselves, before the padding
    c.lastSection = static_cast<std::int64_t>(first.planeCount) - 2;
    c.sectionHeight = first.sectionHeight;
    for (int i = 0; i < CountLanes; ++i) {
        c.pieces[i] = profiles[i]->pieces.data();
        c.counts[i] = profiles[i]->counts.data();
    }
}

void startLaneCounts(LaneCounts& c, int lane) {
    const PlaneIndex at = locatePlanes(PlaneLocator{c.padded, c.lastIndex, c.planesPerUnitZ}, 0.0);
    c.start[lane] = 0.0;
    c.startAtOrBelow[lane] = at.atOrBelow;
    c.startBelow[lane] = at.below;
    c.section[lane] = 0;
    startChain(ProfileCells{nullptr, nullptr, nullptr, c.counts[lane], 0.0}, 0);
}

void continueLaneCounts(LaneCounts& c, int lane, double start, const PlaneIndex& planes, int section) {
    c.start[lane] = start;
    c.startAtOrBelow[lane] = planes.atOrBelow;
    c.startBelow[lane] = planes.below;
    c.section[lane] = section;
    startChain(ProfileCells{nullptr, nullptr, nullptr, c.counts[lane], 0.0}, section);
}

void endLaneCounts(LaneCounts& c, int lane) {
    endChain(ProfileCells{nullptr, nullptr, nullptr, c.counts[lane], 0.0}, static_cast<int>(c.section[lane]));
}

}  // namespace tubeflow
