// The scalar side of the lanes' counts: once per block, once per molecule,
// and for the rare flight with a value that is not a number.

#include "engine/lanes/lane_counts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "physics/plane_crossings.h"
#include "physics/section_profile.h"

namespace tubeflow {

namespace {

// Rebuilt for each call from the values bindLaneCounts copied, so a lane finds planes with the
// same locator as the block's crossings.
PlaneLocator locatorOf(const LaneCounts& c) { return {c.padded, c.lastIndex, c.planesPerUnitZ}; }

ProfileCells profileOf(const LaneCounts& c, int lane) {
    return {c.planes, c.sectionAt, c.pieces[lane], c.counts[lane], c.sectionHeight};
}

// What a point takes from the flight of kind `ended` that ended there, `n`
// times: the end of its run of crossed planes and its count in the point's
// section.
void countFlightEnd(const LaneCounts& c, std::int64_t* counts, std::int64_t atOrBelow, std::int64_t below,
                    std::int64_t section, std::int64_t ended, std::int64_t n) {
    // Kinds 0 to 2 are up and 3 to 5 down, so kind 4 is a flight down whose remainder is 1.
    const bool down = ended >= FlightKinds / 2;
    // The two indices differ only for a point on a plane. With atOrBelow 3 and below 2, a flight
    // up adds to cell 14 and a flight down to cell 9.
    c.crossings[down ? 4 * below + 1 : 4 * atOrBelow + 2] += n;
    counts[4 * section + 1 + ended % (FlightKinds / 2)] += n;
}

// What waits at lane `lane`'s start, written; nothing waits after.
void writePending(LaneCounts& c, int lane) {
    const std::int64_t section = c.section[lane];
    // NoFlightEnded is 6 and would otherwise pass for a flight down with remainder 0, counting a
    // flight that never was.
    if (c.ended[lane] != NoFlightEnded) {
        countFlightEnd(c, c.counts[lane], c.startAtOrBelow[lane], c.startBelow[lane], section, c.ended[lane], 1);
    }
    c.pieces[lane][4 * section + 1] += c.pendingPieces[lane];
    c.pieces[lane][4 * section + 2] += c.pendingRun[lane];
    // Emptied here so that a second call, as when endLaneCounts follows countRecordedFlight, adds
    // nothing twice.
    c.ended[lane] = NoFlightEnded;
    c.pendingPieces[lane] = 0.0;
    c.pendingRun[lane] = 0.0;
}

}  // namespace

bool countsInLanes(const CrossingTally& crossings, const SectionProfile& profile) {
    return crossings.ascending && profile.on;
}

void bindLaneCounts(LaneCounts& c, CrossingTally& crossings, SectionProfile* const* profiles) {
    const PlaneLocator locator = planeLocator(crossings);
    c.padded = locator.padded;
    c.planesPerUnitZ = locator.planesPerUnitZ;
    c.lastIndex = locator.lastIndex;
    c.crossings = crossings.cells.data();
    // The padding's two NaNs take places too, so at most 14 planes fit.
    c.inTable = crossings.padded.size() <= 16;
    for (std::size_t i = 0; i < 16; ++i) {
        // An ordered comparison with NaN is false, so an unused place never compares as a plane at
        // or below a height.
        c.table[i] = i < crossings.padded.size() ? crossings.padded[i] : std::numeric_limits<double>::quiet_NaN();
    }
    // The sections are read from the first profile for every lane; only the pieces and counts are
    // bound lane by lane.
    const SectionProfile& first = *profiles[0];
    c.planes = crossings.padded.data();  // the planes themselves, before the padding
    c.sectionAt = first.sectionAt.data();
    // m planes bound m - 1 sections, numbered from 0: 11 planes give a last section of 9.
    c.lastSection = static_cast<std::int64_t>(first.planeCount) - 2;
    c.equalSections = first.equalSections;
    c.sectionHeight = first.sectionHeight;
    for (int i = 0; i < CountLanes; ++i) {
        c.pieces[i] = profiles[i]->pieces.data();
        c.counts[i] = profiles[i]->counts.data();
    }
    // The first cell past the last row is the table's size: 28 cells a row, so a rowLength of 12
    // gives 336.
    const std::size_t cells = static_cast<std::size_t>(pointCell(static_cast<std::int64_t>(crossings.rowLength), 0, 0, 0));
    // At an unchanged size the cells are not cleared here; addLanePoints or dropLanePoints must
    // have left them at 0.
    if (c.points.size() != cells) c.points.assign(cells, 0);
}

void startLaneCounts(LaneCounts& c, int lane) {
    const PlaneIndex at = locatePlanes(locatorOf(c), 0.0);
    c.start[lane] = 0.0;
    c.startAtOrBelow[lane] = at.atOrBelow;
    c.startBelow[lane] = at.below;
    c.section[lane] = 0;
    c.ended[lane] = NoFlightEnded;
    c.pendingPieces[lane] = 0.0;
    c.pendingRun[lane] = 0.0;
    startChain(profileOf(c, lane), 0);
}

void continueLaneCounts(LaneCounts& c, int lane, double start, const PlaneIndex& planes, int section) {
    c.start[lane] = start;
    c.startAtOrBelow[lane] = planes.atOrBelow;
    c.startBelow[lane] = planes.below;
    c.section[lane] = section;
    // Whatever still waited in the lane is discarded, so the walk before must have gone through
    // endLaneCounts.
    c.ended[lane] = NoFlightEnded;
    c.pendingPieces[lane] = 0.0;
    c.pendingRun[lane] = 0.0;
    startChain(profileOf(c, lane), section);
}

void endLaneCounts(LaneCounts& c, int lane) {
    // The last flight has no successor to write its share, so it is written here.
    writePending(c, lane);
    endChain(profileOf(c, lane), static_cast<int>(c.section[lane]));
}

void countRecordedFlight(LaneCounts& c, int lane, double end, double length, std::int64_t ended) {
    // This must come first: it reads the start's place and section, which are replaced below.
    writePending(c, lane);
    const double s = c.start[lane];
    PlaneIndex start{static_cast<int>(c.startBelow[lane]), static_cast<int>(c.startAtOrBelow[lane])};
    int section = static_cast<int>(c.section[lane]);
    // With NaN at either end no run of planes is tallied and the last known place is kept. Since
    // `end` becomes the next start, a NaN end also keeps the next flight out of the tally.
    if (!std::isnan(s) && !std::isnan(end)) {
        const PlaneIndex at = locatePlanes(locatorOf(c), end);
        tallyCrossings(c.crossings, s, end, start, at);
        start = at;
    }
    const RecordedFlight flight{end, length, static_cast<FlightEnd>(ended)};
    const FlightWeight weight{1, c.units};
    if (c.equalSections) {
        profileFlight<true>(profileOf(c, lane), section, s, flight, start, weight);
    } else {
        profileFlight<false>(profileOf(c, lane), section, s, flight, start, weight);
    }
    c.start[lane] = end;
    c.startAtOrBelow[lane] = start.atOrBelow;
    c.startBelow[lane] = start.below;
    c.section[lane] = section;
}

void addLanePoints(LaneCounts& c) {
    // The table does not tell lanes apart, so the counts of all lanes go to the first lane's
    // profile.
    std::int64_t* const counts = c.counts[0];
    const std::int64_t places = static_cast<std::int64_t>(c.points.size()) / (2 * 2 * (FlightKinds + 1));
    for (std::int64_t atOrBelow = 0; atOrBelow < places; ++atOrBelow) {
        // With a last section of 9, atOrBelow 0 gives section 0, 5 gives 4, and 11 gives 10, held
        // to 9.
        const std::int64_t section = std::clamp<std::int64_t>(atOrBelow - 1, 0, c.lastSection);  // sectionOf
        for (std::int64_t onPlane = 0; onPlane < 2; ++onPlane) {
            const std::int64_t below = atOrBelow - onPlane;
            for (std::int64_t ended = 0; ended <= FlightKinds; ++ended) {
                for (std::int64_t down = 0; down < 2; ++down) {
                    std::int64_t& cell = c.points[static_cast<std::size_t>(pointCell(atOrBelow, onPlane, ended, down))];
                    const std::int64_t n = cell;
                    // This also passes over row 0 with onPlane 1, where `below` would be -1: a
                    // point on a plane has at least that plane at or below it.
                    if (n == 0) continue;
                    cell = 0;
                    // A walk's first point, or one after a flight counted alone, has no ended
                    // flight to count, only the one that begins.
                    if (ended != NoFlightEnded) countFlightEnd(c, counts, atOrBelow, below, section, ended, n);
                    // Where the next flight's run of crossed planes begins.
                    c.crossings[down ? 4 * below + 3 : 4 * atOrBelow] += n;
                }
            }
        }
    }
}

void dropLanePoints(LaneCounts& c) { std::fill(c.points.begin(), c.points.end(), 0); }

}  // namespace tubeflow
