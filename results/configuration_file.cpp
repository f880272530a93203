#include "results/configuration_file.h"

#include <algorithm>
#include <cmath>

#include "physics/exit_face.h"
#include "physics/transform.h"
#include "math/vector3.h"
#include "results/format.h"
#include "results/result_file.h"

namespace tubeflow {

namespace {

// One substrate configuration's view of the tube: T(p) of the tube-frame
// point p, written as a point line.
struct PointWriter {
    std::ostream& out;
    Vector3& scratchDirection;  // carried through the transform, never written
    double PlacementAngle;
    double TiltAngle;
    double Distance;
    double TubeLength;
    double ExitAngle;

    void operator()(double x, double y, double z) const {
        Vector3 position{x, y, z};
        toSubstrateFrame(position, scratchDirection, PlacementAngle, TiltAngle, Distance, TubeLength, ExitAngle);
        out << unsignedZero(position.x) << "  " << unsignedZero(position.y) << "  " << unsignedZero(position.z)
            << std::endl;
    }
};

void writeSeparator(std::ostream& out) { out << "%  %  %" << std::endl; }

// The tube part of one placement: the wall and the exit face, the outer
// outline, the axis, then the map's centre and edges in the substrate frame.
void writeTubePart(const PointWriter& T, const RunConfiguration& c) {
    const double L = c.TubeLength;
    const double W = c.OutlineHalfWidth;
    const double tanAlpha = makeExitFace(c.TubeLength, c.ExitAngle).tan;
    // The tube wall and the exit face.
    T(0, 0, 0);
    T(1, 0, 0);
    T(1, 0, L + tanAlpha);
    T(0, 0, L);
    T(-1, 0, L - tanAlpha);
    T(-1, 0, 0);
    // The outer outline.
    T(W, 0, 0);
    T(W, 0, L + W * tanAlpha);
    T(0, 0, L);
    T(-W, 0, L - W * tanAlpha);
    T(-W, 0, 0);
    // The axis.
    T(0, 0, 0);
    T(0, 0, L);
    // The map centre and its edges on the x axis, in the substrate frame.
    std::ostream& out = T.out;
    out << 0 << "  " << 0 << "  " << 0 << std::endl;
    out << unsignedZero(-c.MapSize / 2) << "  0  0" << std::endl;
    out << unsignedZero(c.MapSize / 2) << "  0  0" << std::endl;
    writeSeparator(out);
}

// The hole part of one placement: the hole axis, its section between the
// wall and the outline, and its two edges on the inner wall.
void writeHolePart(const PointWriter& T, const RunConfiguration& c) {
    const double W = c.OutlineHalfWidth;
    const double zh = c.HolePosition;
    const double beta = toRadians(c.HoleAngle);
    const double tanBeta = std::tan(beta);
    const double h = c.HoleRadius / std::cos(beta);  // half length of the hole's section along the wall
    T(0, 0, zh);
    T(1, 0, zh + tanBeta);
    T(1, 0, zh + tanBeta - h);
    T(W, 0, zh + W * tanBeta - h);
    T(W, 0, zh + W * tanBeta + h);
    T(1, 0, zh + tanBeta + h);
    // The two edges of the hole on the inner wall, seven lower and six
    // upper, alternating.
    for (int k = 0; k < 13; ++k) {
        if (k % 2 == 0) {
            T(1, 0, zh + tanBeta - h);
        } else {
            T(1, 0, zh + tanBeta + h);
        }
    }
    writeSeparator(T.out);
}

}  // namespace

bool writeConfigurationFile(const std::string& Path, const RunConfiguration& c, ResultSet* set) {
    const int configurations = std::clamp(c.ConfigurationCount, 0, MaxConfigurations);
    ResultFile file(resultFileName(Path, "Configuration.txt"), set);
    std::ostream& out = file.stream();
    out.precision(6);
    Vector3 scratchDirection{1.0, 0.0, 0.0};
    for (int i = 0; i < configurations; ++i) {
        const SubstrateConfiguration& placement = c.Configurations[i];
        const PointWriter T{out,       scratchDirection, placement.PlacementAngle, placement.TiltAngle,
                            placement.Distance, c.TubeLength, c.ExitAngle};
        writeTubePart(T, c);
        if (c.HoleEnabled) writeHolePart(T, c);
    }
    return file.commit();
}

}  // namespace tubeflow
