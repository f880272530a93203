#include "physics/count_grid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tubeflow {

namespace {

// acos of a cosine that rounding may have carried a hair beyond +-1; inside
// [-1, 1] the value is the plain acos.
double acosWithinRange(double cosine) {
    if (cosine > 1.0) return std::acos(1.0);
    if (cosine < -1.0) return std::acos(-1.0);
    return std::acos(cosine);
}

double toDegrees(double radians) { return radians * 180 / Pi; }

}  // namespace

AngleColumns arrivalAngleColumns(const Vector3& substrateDirection, int AngleBinWidth, int zenithColumns,
                                 int azimuthColumns) {
    AngleColumns result;
    const double a = AngleBinWidth;
    const double dx = substrateDirection.x;
    const double dy = substrateDirection.y;
    const double dz = substrateDirection.z;

    // Zenith, 0 for normal incidence. theta <= 180, and floor(180/a) <
    // 360/a for every width 1..360, so the column is inside the row; the
    // range test only stops an undefined direction.
    const double theta = toDegrees(acosWithinRange(-dz));
    const double zenithColumn = std::floor(theta / a);
    if (zenithColumn >= 0.0 && zenithColumn < zenithColumns) result.zenith = static_cast<int>(zenithColumn);

    // Azimuth from +x: 0 .. 180 fills the columns upward for dy >= 0, and
    // downward from the last one for dy < 0. A direction along the normal has
    // no azimuth and goes to column 0.
    const double rho = std::sqrt(dx * dx + dy * dy);
    int azimuthColumn = 0;
    if (rho > 0.0) {
        const double phi = toDegrees(acosWithinRange(dx / rho));
        const double column = std::floor(phi / a);
        if (!(column >= 0.0 && column < azimuthColumns)) return result;
        azimuthColumn = static_cast<int>(column);
        if (dy < 0) azimuthColumn = 360 / AngleBinWidth - azimuthColumn - 1;
    }
    if (azimuthColumn >= 0 && azimuthColumn < azimuthColumns) result.azimuth = azimuthColumn;
    return result;
}

void countPlaneCrossings(const Vector3& position, const Vector3& flightStart, const std::vector<double>& PlanePositions,
                         int ProfilePlaneCount, std::vector<double>& TRflux, std::vector<double>& BSflux) {
    const double s = flightStart.z;
    const double e = position.z;
    const std::size_t planes =
        std::min({static_cast<std::size_t>(std::max(ProfilePlaneCount, 0)), PlanePositions.size(), TRflux.size(),
                  BSflux.size()});
    if (s - e > 0) {
        // Toward smaller z: the end plane counts, the start plane does not.
        for (std::size_t j = 0; j < planes; ++j) {
            if (e <= PlanePositions[j] && PlanePositions[j] < s) BSflux[j] += 1.0;
        }
    } else {
        // Toward larger z, or no change of z (then no plane satisfies s < z <= e).
        for (std::size_t j = 0; j < planes; ++j) {
            if (s < PlanePositions[j] && PlanePositions[j] <= e) TRflux[j] += 1.0;
        }
    }
}

bool evenlyAscending(const std::vector<double>& PlanePositions) {
    const std::size_t m = PlanePositions.size();
    if (m < 2 || !(PlanePositions.back() > 0.0)) return false;
    const double planesPerUnitZ = (static_cast<double>(m) - 1) / PlanePositions.back();
    for (std::size_t j = 0; j < m; ++j) {
        if (j > 0 && !(PlanePositions[j - 1] < PlanePositions[j])) return false;
        if (!(std::fabs(PlanePositions[j] * planesPerUnitZ - static_cast<double>(j)) <= 0.25)) return false;
    }
    return true;
}

CrossingTally makeCrossingTally(const std::vector<double>& PlanePositions) {
    CrossingTally tally;
    tally.ascending = evenlyAscending(PlanePositions);
    if (tally.ascending) {
        tally.planesPerUnitZ = (static_cast<double>(PlanePositions.size()) - 1) / PlanePositions.back();
        tally.padded = PlanePositions;
        tally.padded.resize(PlanePositions.size() + 2, std::numeric_limits<double>::quiet_NaN());
    }
    tally.rowLength = PlanePositions.size() + (tally.ascending ? 1 : 0);
    tally.cells.assign(4 * tally.rowLength, 0);
    return tally;
}

SectionProfile makeSectionProfile(const std::vector<double>& PlanePositions, bool ascending) {
    SectionProfile profile;
    const std::size_t m = PlanePositions.size();
    profile.on = ascending && m >= 2 && PlanePositions.front() < PlanePositions.back();
    if (!profile.on) return profile;
    profile.planeCount = m;
    for (std::size_t i = 0; i <= m; ++i) profile.sectionAt.push_back(sectionOf(PlanePositions, {0, static_cast<int>(i)}));
    profile.sectionHeight = PlanePositions[1] - PlanePositions[0];
    profile.equalSections = true;
    for (std::size_t j = 1; j + 1 < m; ++j) {
        if (PlanePositions[j + 1] - PlanePositions[j] != profile.sectionHeight) profile.equalSections = false;
    }
    profile.pieces.assign(4 * m, 0.0);
    profile.counts.assign(4 * m, 0);
    return profile;
}

void addCrossings(CrossingTally& tally, std::vector<double>& TRflux, std::vector<double>& BSflux, int sign) {
    std::int64_t up = 0;
    std::int64_t down = 0;
    for (std::size_t j = 0; j < TRflux.size() && j < BSflux.size() && j < tally.rowLength; ++j) {
        if (tally.ascending) {
            if (j + 1 >= tally.rowLength) break;
            const int i = static_cast<int>(j);
            up += tally.cell(i, 0) - tally.cell(i, 2);
            down += tally.cell(i, 1) - tally.cell(i, 3);
        } else {
            up = tally.cell(static_cast<int>(j), 0);
            down = tally.cell(static_cast<int>(j), 1);
        }
        // Whole counts below 2^53: the sum is the one that adding 1.0 per
        // crossing gives.
        TRflux[j] += static_cast<double>(sign * up);
        BSflux[j] += static_cast<double>(sign * down);
    }
    clearCrossings(tally);
}

void mergeCrossings(CrossingTally& into, CrossingTally& from) {
    for (std::size_t i = 0; i < into.cells.size() && i < from.cells.size(); ++i) into.cells[i] += from.cells[i];
    clearCrossings(from);
}

void clearCrossings(CrossingTally& tally) { std::fill(tally.cells.begin(), tally.cells.end(), 0); }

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
