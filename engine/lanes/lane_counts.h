#pragma once
// The flights of the lanes counted as they are flown: each flight of every
// lane, all lanes at once, into the crossings of the sampling planes and the
// profile along the tube (physics/plane_crossings.h,
// physics/section_profile.h), with the formulas of countLocatedFlights term
// for term, so that every count is the one the record of the scalar walk
// gives.
//
// The lanes then keep no record of their flights: a block given up at a stop
// request drops all of its counts (runBlockInLanes), so nothing need be held
// per molecule.
//
// Counted by the point where one flight ends and the next begins. Every
// count of a flight lies at one of its two ends: the cells where its run of
// crossed planes begins and ends, the flight it ends in the section of its
// end, its first and last piece of path, and the run of sections it passes
// whole, which begins and ends in the sections of its ends. So each point
// takes the share of the flight that ends there and of the one that begins
// there at once, in two cells a lane:
// - one count in a table by the point's place among the planes, the kind of
//   flight that ended there (up or down, at a wall or not) and the
//   direction of the one that begins there (`points`). The block's table is
//   read into the crossing cells and the profile's counts at its end
//   (addLanePoints): whole counts, so any order gives the same sums.
// - the pieces of path in the point's section, in two cells of the profile:
//   the pieces themselves into kind 1 and the run of sections passed whole
//   into kind 2 (+ where it begins, less where it ends, with its piece taken
//   out of the first section's kind 1 again). Pieces on the grid of 2^-20:
//   the sums are those of the record.
// What a point takes from the flight that ended there is held in the lane
// (pending) until the next flight, or the molecule's end, writes it.
//
// A flight with an end, a start or a length that is not a number is
// counted alone, as the record counts it (countRecordedFlight).
//
// Counted so: evenly ascending planes (with which the profile is on), the
// sections passed whole by a flight as one run where every section has the
// same height, one by one otherwise. Other planes take the record
// (countsInLanes false).

#include <cstdint>
#include <vector>

namespace tubeflow {

struct CrossingTally;
struct PlaneIndex;
struct SectionProfile;

// The lanes of the widest path.
constexpr int CountLanes = 8;

// The kinds of flight that end at a point: up or down (down: it ends below
// where it began), times what ended it (FlightEnd: no collision, the wall,
// the gas); and NoFlightEnded where no count waits.
constexpr std::int64_t FlightKinds = 6;
constexpr std::int64_t NoFlightEnded = FlightKinds;

// The table's cell of a point at `atOrBelow` planes at or below it (and
// `onPlane`, 1 when it lies on a plane), where a flight of kind `ended`
// ended and one in direction `down` begins.
inline std::int64_t pointCell(std::int64_t atOrBelow, std::int64_t onPlane, std::int64_t ended, std::int64_t down) {
    return ((atOrBelow * 2 + onPlane) * (FlightKinds + 1) + ended) * 2 + down;
}

// What each lane's next flight starts from, and the cells its counts go to.
// Each lane's values side by side, a vector's width each, at the front.
struct alignas(64) LaneCounts {
    double start[CountLanes] = {};  // the height the next flight starts at
    // Where it lies among the planes (PlaneIndex), and its section.
    std::int64_t startAtOrBelow[CountLanes] = {};
    std::int64_t startBelow[CountLanes] = {};
    std::int64_t section[CountLanes] = {};
    // What waits for the next flight at the start: the kind of the flight
    // that ended there, and its share of the pieces.
    std::int64_t ended[CountLanes] = {};
    double pendingPieces[CountLanes] = {};
    double pendingRun[CountLanes] = {};
    // The padded planes again, in two vectors of 8, when they fit (NaN past
    // them).
    alignas(64) double table[16] = {};
    bool inTable = false;
    bool on = false;  // the flights are counted here, not recorded
    // The plain values of the planes, read once.
    const double* padded = nullptr;  // the planes and two NaNs (CrossingTally::padded)
    const double* planes = nullptr;  // PlanePositions
    const int* sectionAt = nullptr;  // SectionProfile::sectionAt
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
    // The cells: the block's crossings, each lane's profile, the points.
    std::int64_t* crossings = nullptr;
    double* pieces[CountLanes] = {};
    std::int64_t* counts[CountLanes] = {};
    std::vector<std::int64_t> points;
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

// Lane `lane`'s molecule ended: what waits at its last point is written,
// and its chain of flights ends in the section it is in (endChain).
void endLaneCounts(LaneCounts& counts, int lane);

// The flight of lane `lane` from its start to height `end`, `length` long,
// ended as `ended`, counted alone as the record counts it, after what waits
// at its start is written.
void countRecordedFlight(LaneCounts& counts, int lane, double end, double length, std::int64_t ended);

// The block's table of points into the crossing cells and the first lane's
// profile counts; the table is emptied.
void addLanePoints(LaneCounts& counts);

// The block is given up: the table of points emptied.
void dropLanePoints(LaneCounts& counts);

}  // namespace tubeflow
