#pragma once
// The flights of the lanes counted as they are flown: each flight of every
// lane, all lanes at once, into the crossings of the sampling planes and the
// profile along the tube (physics/plane_crossings.h,
// physics/section_profile.h), with the formulas of countRecord term for
// term, so that every count is the one the record of the scalar walk gives.
//
// The lanes then keep no record of their flights: a block given up at a stop
// request drops all of its counts (runBlockInLanes), so nothing need be held
// per molecule. Where a height lies among the planes, which plane cells a
// flight's run of crossings begins and ends in, the sections of its ends and
// its pieces of path are computed in vector lanes; the cells are then added
// to lane by lane, since two lanes may add to one cell.
//
// Counted so: evenly ascending planes (with which the profile is on), the
// sections passed whole by a flight as one run where every section has the
// same height, one by one otherwise. Other planes take the record
// (countsInLanes false).

#include <cstdint>

namespace tubeflow {

struct CrossingTally;
struct PlaneIndex;
struct SectionProfile;

// The lanes of the widest path.
constexpr int CountLanes = 8;

// What each lane's next flight starts from, and the cells its counts go to.
// Each lane's values side by side, a vector's width each, at the front.
struct alignas(64) LaneCounts {
    double start[CountLanes] = {};  // the height the next flight starts at
    // Where it lies among the planes (PlaneIndex), and its section.
    std::int64_t startAtOrBelow[CountLanes] = {};
    std::int64_t startBelow[CountLanes] = {};
    std::int64_t section[CountLanes] = {};
    bool on = false;  // the flights are counted here, not recorded
    // The plain values of the planes, read once.
    const double* padded = nullptr;  // the planes and two NaNs (CrossingTally::padded)
    const double* planes = nullptr;  // PlanePositions
    double planesPerUnitZ = 0.0;
    double lastIndex = 0.0;        // the largest index locatePlanes takes (PlaneLocator)
    std::int64_t lastSection = 0;  // m - 2
    bool equalSections = false;
    double sectionHeight = 0.0;  // of every section, when equalSections
    // Each flight's pieces of path as the molecule's share of it, in units
    // (FlightWeight: a copy that walks is 1 of K units, its share 1/K);
    // 1 and 1 for a molecule, which leave every piece as it is.
    double share = 1.0;
    double units = 1.0;
    // The cells: the block's crossings, and each lane's profile.
    std::int64_t* crossings = nullptr;
    double* pieces[CountLanes] = {};
    std::int64_t* counts[CountLanes] = {};
};

// True when flights among these planes, with this profile, are counted in
// lanes.
bool countsInLanes(const CrossingTally& crossings, const SectionProfile& profile);

// Set up for a block: the planes' values and the cells the counts go to.
void bindLaneCounts(LaneCounts& counts, CrossingTally& crossings, SectionProfile* const* profiles);

// Lane `lane` takes a molecule that starts at z = 0, in section 0: its chain
// of flights begins there (startChain).
void startLaneCounts(LaneCounts& counts, int lane);

// Lane `lane` takes a walk whose next flight starts at height `start`,
// located at `planes`, in section `section`: its chain goes on from there.
void continueLaneCounts(LaneCounts& counts, int lane, double start, const PlaneIndex& planes, int section);

// Lane `lane`'s molecule ended: its chain of flights ends in the section it
// is in (endChain).
void endLaneCounts(LaneCounts& counts, int lane);

}  // namespace tubeflow
