#pragma once
// The histograms of the arrival angles on the substrate: zenith and azimuth
// columns of AngleBinWidth degrees, one row per last event.

#include "math/vector3.h"

namespace tubeflow {

// The zenith and azimuth columns of an arrival direction, -1 for a column
// outside the histogram (an undefined direction).
struct AngleColumns {
    int zenith = -1;
    int azimuth = -1;
};
AngleColumns arrivalAngleColumns(const Vector3& substrateDirection, int AngleBinWidth, int zenithColumns,
                                 int azimuthColumns);

// Adds 1 to one zenith bin and one azimuth bin of `row` (the LastEvent).
// A direction along the normal (dx = dy = 0) has no azimuth and is counted in
// azimuth column 0.
template <class Grid>
inline void binArrivalAngles(const Vector3& substrateDirection, Grid& ZenithHistogram, Grid& AzimuthHistogram,
                             int AngleBinWidth, int row) {
    const AngleColumns columns = arrivalAngleColumns(substrateDirection, AngleBinWidth, ZenithHistogram.columns,
                                                           AzimuthHistogram.columns);
    if (columns.zenith >= 0) ZenithHistogram.at(row, columns.zenith) += 1;
    if (columns.azimuth >= 0) AzimuthHistogram.at(row, columns.azimuth) += 1;
}

}  // namespace tubeflow
