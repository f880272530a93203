#include "engine/input/geometry_warnings.h"

#include <algorithm>
#include <cmath>

#include "engine/input/parameter_file.h"
#include "engine/input/parameter_messages.h"
#include "engine/input/parameter_table.h"
#include "physics/exit_face.h"
#include "physics/transform.h"
#include "math/vector3.h"

namespace tubeflow {

namespace {

// The nearest divisors of 360 below and above a width that does not divide it.
std::string nearestDivisorsOf360(int width) {
    int below = width - 1;
    while (below > 1 && 360 % below != 0) --below;
    int above = width + 1;
    while (above < 360 && 360 % above != 0) ++above;
    return std::to_string(below) + " and " + std::to_string(above);
}

// The lowest z that a point of the tube reaches in the substrate frame of one
// placement. z is affine in the point, and the tube is the hull of its inlet
// circle (z = 0) and its exit ellipse (z = TubeLength + x tan ExitAngle), so
// the lowest point lies on one of the two rims.
double lowestTubePointInSubstrateFrame(const SubstrateConfiguration& placement, const RunConfiguration& c) {
    const SubstrateFrame frame = makeSubstrateFrame(placement.PlacementAngle, placement.TiltAngle,
                                                    placement.Distance, c.TubeLength, c.ExitAngle);
    const auto z = [&frame](double x, double y, double zt) { return pointToSubstrateFrame({x, y, zt}, frame).z; };
    const double b = z(0, 0, 0);
    const double ax = z(1, 0, 0) - b;
    const double ay = z(0, 1, 0) - b;
    const double az = z(0, 0, 1) - b;
    const double tanAlpha = makeExitFace(c.TubeLength, c.ExitAngle).tan;
    const double inlet = b - std::hypot(ax, ay);
    const double exit = b + az * c.TubeLength - std::hypot(ax + az * tanAlpha, ay);
    return std::min(inlet, exit);
}

}  // namespace

void addGeometryWarnings(const RunConfiguration& c, const std::string& fileName, std::vector<std::string>& warnings) {
    const int n = c.ConfigurationCount;
    if (360 % c.AngleBinWidth != 0) {
        const std::size_t v = positionOf(Parameter::AngleBinWidth, n);
        warnings.push_back(warningAt(
            fileName, valueLine(v),
            describeParameter(v, n) + " is " + std::to_string(c.AngleBinWidth) +
                ", which does not divide 360: the azimuth bins of arrivals with dy < 0 are mirrored from the last "
                "bin, so their labels are off by " +
                std::to_string(360 % c.AngleBinWidth) + " degrees; the nearest divisors of 360 are " +
                nearestDivisorsOf360(c.AngleBinWidth)));
    }

    for (int k = 0; k < n; ++k) {
        const SubstrateConfiguration& placement = c.Configurations[k];
        const double lowest = lowestTubePointInSubstrateFrame(placement, c);
        if (lowest > 0.0) continue;
        const std::size_t v = positionOf(Parameter::Distance, n, k);
        warnings.push_back(warningAt(
            fileName, valueLine(v),
            "the substrate plane of configuration " + std::to_string(k + 1) + " (PlacementAngle " +
                valueText(placement.PlacementAngle) + ", TiltAngle " + valueText(placement.TiltAngle) +
                ", Distance " + valueText(placement.Distance) +
                ") cuts the tube or lies behind the exit: the tube reaches z = " + valueText(lowest) +
                " in the substrate frame, whose plane is z = 0, so molecules leaving the exit miss the substrate "
                "(Configuration.txt shows the geometry)"));
    }
}

}  // namespace tubeflow
