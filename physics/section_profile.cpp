/*
 * Builds, merges and empties the per-section cells that profileFlight fills and addSectionProfile
 * reads.
 */
#include "physics/section_profile.h"

#include <algorithm>
#include <cstddef>

namespace tubeflow {

SectionProfile makeSectionProfile(const std::vector<double>& PlanePositions, bool ascending) {
    SectionProfile profile;
    const std::size_t m = PlanePositions.size();
    profile.on = ascending && m >= 2 && PlanePositions.front() < PlanePositions.back();
    // The vectors stay empty here, so flights may be profiled only when `on` is set.
    if (!profile.on) return profile;
    profile.planeCount = m;
    // With three planes, 0 to 3 planes at or below a height give sections 0, 0, 1, 1.
    for (std::size_t i = 0; i <= m; ++i) profile.sectionAt.push_back(sectionOf(PlanePositions, {0, static_cast<int>(i)}));
    profile.sectionHeight = PlanePositions[1] - PlanePositions[0];
    profile.equalSections = true;
    for (std::size_t j = 1; j + 1 < m; ++j) {
        // Compared exactly: a difference in the last bit already selects the section-by-section
        // loop.
        if (PlanePositions[j + 1] - PlanePositions[j] != profile.sectionHeight) profile.equalSections = false;
    }
    // One row more than the m - 1 sections, because a flight within the last section still writes
    // its zero run piece to row m - 1.
    profile.pieces.assign(4 * m, 0.0);
    profile.counts.assign(4 * m, 0);
    return profile;
}

void mergeSectionProfile(SectionProfile& into, SectionProfile& from) {
    for (std::size_t i = 0; i < into.pieces.size() && i < from.pieces.size(); ++i) into.pieces[i] += from.pieces[i];
    for (std::size_t i = 0; i < into.counts.size() && i < from.counts.size(); ++i) into.counts[i] += from.counts[i];
    clearSectionProfile(from);
}

void clearSectionProfile(SectionProfile& profile) {
    std::fill(profile.pieces.begin(), profile.pieces.end(), 0.0);
    std::fill(profile.counts.begin(), profile.counts.end(), 0);
}

}  // namespace tubeflow
