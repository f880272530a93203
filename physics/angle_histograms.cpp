#include "physics/angle_histograms.h"

#include <cmath>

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

}  // namespace tubeflow
