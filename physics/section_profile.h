#pragma once
// The profile along the tube by section between sampling planes: path
// flown, flights begun, wall and gas collisions.

#include <cmath>
#include <cstdint>
#include <vector>

#include "math/select.h"
#include "physics/plane_crossings.h"

namespace tubeflow {

// The profile along the tube, by section between sampling planes: section j
// is z_j <= z < z_(j+1), j = 0 .. ProfilePlaneCount - 2 (the last section
// also holds what lies at or beyond the last plane). Per section the path
// length flown in it (MFPsampling, the track-length estimate of the density),
// the flights that begin in it (MFPsectionCount), the wall collisions
// (TubeCollCounter, the impingement on the wall) and the gas collisions
// (CollisionCounter) in it. A molecule starts at z = 0, in section 0. Path
// pieces are rounded to multiples of 2^-20, so that their sums, below 2^33
// radii per section, are exact in any order. Tallied only for ascending
// planes that span a length (`on`).
//
// The profile's own cells, side by side per section as the crossings'
// (CrossingTally): the path in four, the first piece of each flight, its last
// piece, and, where every section has the same height (equalSections), the
// piece of each section a flight passes whole as a run (+ at the first
// section of the run, and + in a cell of its own one past the last, which
// the sum takes away), so that a flight costs the same however many it
// passes; otherwise those pieces go into the first piece's cells one by one.
// The counts in four: the flights ended at no collision, at the wall and in
// the gas, and one that makes the flights begun of the three: every flight
// begins where the one before it ended, so that the flights begun in a
// section are those ended in it, plus the chain's first flight where the
// chain starts, less its last flight where it ends (less a flight with an end
// that is not a number, which begins nowhere). The first cell takes those
// three corrections, so that a flight writes one count and not two.
// addSectionProfile adds them into the tallies.
struct SectionProfile {
    bool on = false;
    std::size_t planeCount = 0;
    bool equalSections = false;
    double sectionHeight = 0.0;  // of every section, when equalSections
    std::vector<int> sectionAt;  // the section of a height with atOrBelow = i planes at or below it
    std::vector<double> pieces;
    std::vector<std::int64_t> counts;
    double& piece(int j, int kind) { return pieces[4 * static_cast<std::size_t>(j) + kind]; }
    std::int64_t& count(int j, int kind) { return counts[4 * static_cast<std::size_t>(j) + kind]; }
};

SectionProfile makeSectionProfile(const std::vector<double>& PlanePositions, bool ascending);

// Empties the profile's cells.
void clearSectionProfile(SectionProfile& profile);

// The section of a height that lies among the planes at `where`.
inline int sectionOf(const std::vector<double>& planes, const PlaneIndex& where) {
    const int j = where.atOrBelow - 1;
    const int lastSection = static_cast<int>(planes.size()) - 2;
    return j < 0 ? 0 : (j > lastSection ? lastSection : j);
}

// A length on the grid of 2^-20, to the nearest.
inline double profilePiece(double length) { return std::round(length * 0x1.0p20) * 0x1.0p-20; }

// The same for a piece of one flight, below 2^31 radii: adding and taking
// away 1.5 * 2^32, whose last bit is worth 2^-20, rounds to the grid.
inline double flightPiece(double length) {
    constexpr double Grid = 0x1.8p32;
    return (length + Grid) - Grid;
}

// What ended a flight, for the profile's collision counts.
enum class FlightEnd : std::uint8_t { Other, WallCollision, GasCollision };

// A flight as recorded: where it ended, its length (the profile's path) and
// what ended it. A record of its own type, so that the compiler knows that
// writing it changes no double of the molecule in flight.
struct RecordedFlight {
    double end;
    double length;
    FlightEnd ended;
};

// How many times each recorded flight counts, of how many units make a
// molecule: with walking copies (engine/loop/copies.h) K of K for the
// molecule before it splits and 1 of K for each copy; 1 of 1 otherwise.
struct FlightWeight {
    std::int64_t weight = 1;
    double units = 1.0;
};

// What a flight of the profile writes and reads, as plain values, so that a
// loop over many flights (countRecord) reads them once and not per flight.
struct ProfileCells {
    const double* planes;  // PlanePositions
    const int* sectionAt;
    double* pieces;
    std::int64_t* counts;
    double sectionHeight;
};

inline ProfileCells profileCells(SectionProfile& profile, const std::vector<double>& planes) {
    return {planes.data(), profile.sectionAt.data(), profile.pieces.data(), profile.counts.data(),
            profile.sectionHeight};
}

// The flight `flight` of length flight.length from the molecule's `section`
// to height e = flight.end (located among the planes at `endPlanes`), with
// its start at height s: one
// flight begun in the molecule's section, its path shared among the sections
// it passes in proportion to the height it spans in each, and the collision
// that ended it counted in the section of e, where the molecule then is.
// Whether a flight stays in its section is random: its first and last piece
// are selected without a branch (a flight within one section puts all of it
// into the first and 0.0, which changes no sum, into the last), and only the
// sections passed through whole take a loop. EqualSections: the profile's
// equalSections, chosen once for a loop over flights.
//
// With walking copies the flight counts w.weight of the w.units (K) that
// make a molecule: each piece is put on the grid as the molecule's share,
// weight / units of it, and counted in units, so that the run's sums, 1/K of
// these, stay on the grid.
//
// The flight begun is left to the caller, once for a chain of flights
// (startChain and endChain, SectionProfile): only a flight that begins
// nowhere is taken away here.
template <bool EqualSections>
[[gnu::always_inline]] inline void profileFlight(const ProfileCells& p, int& section, double s,
                                                 const RecordedFlight& recorded, const PlaneIndex& endPlanes,
                                                 FlightWeight w = {}) {
    const double e = recorded.end;
    const double flight = recorded.length;
    const std::int64_t weight = w.weight;
    const double units = w.units;
    const double share = static_cast<double>(weight) / units;
    const auto piece = [share, units](double length) { return flightPiece(length * share) * units; };
    const auto pieceAt = [&p](int j, int kind) -> double& { return p.pieces[4 * static_cast<std::size_t>(j) + kind]; };
    const auto countAt = [&p](int j, int kind) -> std::int64_t& {
        return p.counts[4 * static_cast<std::size_t>(j) + kind];
    };
    if (!std::isnan(e) && !std::isnan(flight)) {
        const int start = section;
        const int end = p.sectionAt[endPlanes.atOrBelow];
        section = end;
        // Which section and which height comes first is random: each pair
        // is ordered, and each piece selected, without a branch.
        const bool within = start == end;
        const int downward = int(end < start);
        const int a = start + downward * (end - start);
        const int b = end + downward * (start - end);
        const double low = lowerOf(s, e);
        const double high = higherOf(s, e);
        const double perHeight = flight / (high - low);  // not used within one section
        pieceAt(a, 0) += piece(choose(within, flight, (p.planes[a + 1] - low) * perHeight));
        pieceAt(b, 1) += piece(choose(within, 0.0, (high - p.planes[b]) * perHeight));
        if constexpr (EqualSections) {
            // The run a + 1 .. b - 1, empty unless the flight passes a section whole.
            const double whole = choose(b - a >= 2, piece(p.sectionHeight * perHeight), 0.0);
            pieceAt(a + 1, 2) += whole;
            pieceAt(b, 3) += whole;
        } else {
            for (int j = a + 1; j < b; ++j) pieceAt(j, 0) += piece((p.planes[j + 1] - p.planes[j]) * perHeight);
        }
    } else {
        countAt(section, 0) -= weight;  // ended, but begun nowhere
    }
    countAt(section, 1 + static_cast<int>(recorded.ended)) += weight;
}

// The flights begun of a chain of flights of profileFlight (above) that
// starts and ends in these sections, `weight` times.
inline void startChain(const ProfileCells& p, int section, std::int64_t weight = 1) {
    p.counts[4 * static_cast<std::size_t>(section)] += weight;
}

inline void endChain(const ProfileCells& p, int section, std::int64_t weight = 1) {
    p.counts[4 * static_cast<std::size_t>(section)] -= weight;
}

[[gnu::always_inline]] inline void profileFlight(SectionProfile& profile, int& section,
                                                 const std::vector<double>& planes, double s,
                                                 const RecordedFlight& flight, const PlaneIndex& endPlanes,
                                                 FlightWeight w = {}) {
    const ProfileCells cells = profileCells(profile, planes);
    startChain(cells, section, w.weight);
    if (profile.equalSections) {
        profileFlight<true>(cells, section, s, flight, endPlanes, w);
    } else {
        profileFlight<false>(cells, section, s, flight, endPlanes, w);
    }
    endChain(cells, section, w.weight);
}

// Adds the profile's cells into the tallies' MFPsampling, MFPsectionCount,
// TubeCollCounter and CollisionCounter, or drops them when `into` is null,
// and empties them. Path pieces on the grid of 2^-20 and whole counts below
// 2^53: the sums are those of adding each flight's share in turn.
template <class Tallies>
void addSectionProfile(SectionProfile& profile, Tallies* into) {
    if (!profile.on) return;
    if (into != nullptr) {
        double passed = 0.0;  // the pieces of the runs of sections passed whole that cover section j
        for (std::size_t j = 0; j < profile.planeCount && j < into->MFPsampling.size(); ++j) {
            const int i = static_cast<int>(j);
            passed += profile.piece(i, 2) - profile.piece(i, 3);
            into->MFPsampling[j] += profile.piece(i, 0) + profile.piece(i, 1) + passed;
            into->MFPsectionCount[j] += static_cast<double>(profile.count(i, 0) + profile.count(i, 1) +
                                                            profile.count(i, 2) + profile.count(i, 3));
            into->TubeCollCounter[j] += static_cast<double>(profile.count(i, 2));
            into->CollisionCounter[j] += static_cast<double>(profile.count(i, 3));
        }
    }
    clearSectionProfile(profile);
}

// Adds `from` into `into` (profiles of the same planes) and empties `from`.
void mergeSectionProfile(SectionProfile& into, SectionProfile& from);

}  // namespace tubeflow
