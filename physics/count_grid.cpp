#include "physics/count_grid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

CrossingTally makeCrossingTally(const std::vector<double>& PlanePositions, bool ascending) {
    CrossingTally tally;
    tally.ascending = ascending;
    if (ascending && !PlanePositions.empty() && PlanePositions.back() > 0.0) {
        tally.planesPerUnitZ = (static_cast<double>(PlanePositions.size()) - 1) / PlanePositions.back();
    }
    const std::size_t entries = PlanePositions.size() + (ascending ? 1 : 0);
    tally.up.assign(entries, 0);
    tally.down.assign(entries, 0);
    return tally;
}

SectionProfile makeSectionProfile(const std::vector<double>& PlanePositions, bool ascending) {
    SectionProfile profile;
    const std::size_t m = PlanePositions.size();
    profile.on = ascending && m >= 2 && PlanePositions.front() < PlanePositions.back();
    if (!profile.on) return profile;
    for (std::vector<double>* counts : {&profile.MFPsampling, &profile.MFPsectionCount, &profile.TubeCollCounter,
                                        &profile.CollisionCounter}) {
        counts->assign(m, 0.0);
    }
    return profile;
}

void addCrossings(CrossingTally& tally, std::vector<double>& TRflux, std::vector<double>& BSflux, int sign) {
    std::int64_t up = 0;
    std::int64_t down = 0;
    for (std::size_t j = 0; j < TRflux.size() && j < BSflux.size() && j < tally.up.size(); ++j) {
        if (tally.ascending) {
            if (j + 1 >= tally.up.size()) break;
            up += tally.up[j];
            down += tally.down[j];
        } else {
            up = tally.up[j];
            down = tally.down[j];
        }
        // Whole counts below 2^53: the sum is the one that adding 1.0 per
        // crossing gives.
        TRflux[j] += static_cast<double>(sign * up);
        BSflux[j] += static_cast<double>(sign * down);
    }
    std::fill(tally.up.begin(), tally.up.end(), 0);
    std::fill(tally.down.begin(), tally.down.end(), 0);
}

void mergeCrossings(CrossingTally& into, CrossingTally& from) {
    for (std::size_t j = 0; j < into.up.size() && j < from.up.size(); ++j) {
        into.up[j] += from.up[j];
        into.down[j] += from.down[j];
    }
    std::fill(from.up.begin(), from.up.end(), 0);
    std::fill(from.down.begin(), from.down.end(), 0);
}

}  // namespace tubeflow
