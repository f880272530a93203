#include "physics/count_grid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tubeflow {

namespace {

// floor(((v + w/2) n) / w), the cell index of a coordinate v on a side of
// length w cut into n cells. Compared in floating point before the conversion,
// so that a far or undefined coordinate (a NaN fails every comparison) cannot
// wrap around into the map.
bool cellIndex(double v, double w, int n, int& index) {
    const double cell = std::floor(((v + w / 2) * n) / w);
    if (!(cell >= 0.0 && cell < n)) return false;
    index = static_cast<int>(cell);
    return true;
}

// acos of a cosine that rounding may have carried a hair beyond +-1; inside
// [-1, 1] the value is the plain acos.
double acosWithinRange(double cosine) {
    if (cosine > 1.0) return std::acos(1.0);
    if (cosine < -1.0) return std::acos(-1.0);
    return std::acos(cosine);
}

double toDegrees(double radians) { return radians * 180 / Pi; }

}  // namespace

void makeSubstrateMaps(SubstrateMaps& Maps, int rows, int columns, int slotsInUse) {
    for (int i = 0; i < MaxConfigurations; ++i) {
        Maps[i] = i < slotsInUse ? CountGrid(rows, columns) : CountGrid();
    }
}

bool binSubstrateArrival(Vector3& substratePosition, double MapSize, SubstrateMaps& Maps, int configuration,
                         int AngularWindowRow, int AngularWindowColumn, int AngularWindowSize,
                         bool& inAngularWindow) {
    if (std::fabs(substratePosition.z) < 1e-12) substratePosition.z = 0.0;
    if (substratePosition.z != 0.0) return false;
    CountGrid& map = Maps[configuration];
    int column = 0;
    int row = 0;
    if (!cellIndex(substratePosition.x, MapSize, map.columns, column)) return false;
    if (!cellIndex(substratePosition.y, MapSize, map.rows, row)) return false;
    map.at(row, column) += 1;
    const int h = AngularWindowSize / 2;
    inAngularWindow = AngularWindowRow - h <= row && row <= AngularWindowRow + h && AngularWindowColumn - h <= column &&
                      column <= AngularWindowColumn + h;
    return true;
}

void binArrivalAngles(const Vector3& substrateDirection, CountGrid& ZenithHistogram, CountGrid& AzimuthHistogram,
                      int AngleBinWidth, int row) {
    const double a = AngleBinWidth;
    const double dx = substrateDirection.x;
    const double dy = substrateDirection.y;
    const double dz = substrateDirection.z;

    // Zenith, 0 for normal incidence. theta <= 180, and floor(180/a) <
    // 360/a for every width 1..360, so the column is inside the row; the
    // range test only stops an undefined direction.
    const double theta = toDegrees(acosWithinRange(-dz));
    const double zenithColumn = std::floor(theta / a);
    if (zenithColumn >= 0.0 && zenithColumn < ZenithHistogram.columns) {
        ZenithHistogram.at(row, static_cast<int>(zenithColumn)) += 1;
    }

    // Azimuth from +x: 0 .. 180 fills the columns upward for dy >= 0, and
    // downward from the last one for dy < 0. A direction along the normal has
    // no azimuth and goes to column 0.
    const double rho = std::sqrt(dx * dx + dy * dy);
    int azimuthColumn = 0;
    if (rho > 0.0) {
        const double phi = toDegrees(acosWithinRange(dx / rho));
        const double column = std::floor(phi / a);
        if (!(column >= 0.0 && column < AzimuthHistogram.columns)) return;
        azimuthColumn = static_cast<int>(column);
        if (dy < 0) azimuthColumn = 360 / AngleBinWidth - azimuthColumn - 1;
    }
    if (azimuthColumn >= 0 && azimuthColumn < AzimuthHistogram.columns) {
        AzimuthHistogram.at(row, azimuthColumn) += 1;
    }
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

namespace {

// The number of planes at or below z (orEqual) or strictly below z, found
// from the estimate z * planesPerUnitZ and corrected by comparisons with the
// planes themselves.
std::ptrdiff_t planesBelow(const std::vector<double>& planes, double z, double planesPerUnitZ, bool orEqual) {
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(planes.size());
    const double estimate = z * planesPerUnitZ;
    std::ptrdiff_t j = estimate > 0.0 ? (estimate < static_cast<double>(m) ? static_cast<std::ptrdiff_t>(estimate) : m) : 0;
    const auto below = [&](std::ptrdiff_t i) { return orEqual ? planes[i] <= z : planes[i] < z; };
    while (j > 0 && !below(j - 1)) --j;
    while (j < m && below(j)) ++j;
    return j;
}

}  // namespace

void countCrossingsOfAscendingPlanes(const Vector3& position, const Vector3& flightStart,
                                     const std::vector<double>& PlanePositions, double planesPerUnitZ,
                                     std::vector<double>& TRflux, std::vector<double>& BSflux) {
    const double s = flightStart.z;
    const double e = position.z;
    if (std::isnan(s) || std::isnan(e)) return;  // no plane compares with an undefined height
    if (s - e > 0) {
        // Planes with e <= z < s.
        const std::ptrdiff_t to = planesBelow(PlanePositions, s, planesPerUnitZ, false);
        for (std::ptrdiff_t j = planesBelow(PlanePositions, e, planesPerUnitZ, false); j < to; ++j) BSflux[j] += 1.0;
    } else {
        // Planes with s < z <= e.
        const std::ptrdiff_t to = planesBelow(PlanePositions, e, planesPerUnitZ, true);
        for (std::ptrdiff_t j = planesBelow(PlanePositions, s, planesPerUnitZ, true); j < to; ++j) TRflux[j] += 1.0;
    }
}

}  // namespace tubeflow
