/*
 * Carries a molecule that left the tube to the plane of a substrate, and tests whether a line from
 * that plane passes back through the exit disc. Both arrival overloads end in the same flight
 * step, one building its frame on each call, the other taking it from a geometry made beforehand.
 * That geometry also holds the exit centre and normal that the disc test needs, so all its points
 * must be in the same substrate frame.
 */
#include "physics/substrate.h"

#include <cmath>

#include "physics/exit_face.h"


namespace tubeflow {

namespace {

// The flight from the exit face to the plane z = 0 of the substrate frame.
bool flyToSubstratePlane(const Vector3& position, const Vector3& direction, const SubstrateFrame& frame,
                         Vector3& substratePosition, Vector3& substrateDirection) {
    // Work on copies: the caller keeps its tube-frame vectors, and a miss leaves both outputs
    // untouched.
    Vector3 p = position;
    Vector3 d = direction;
    toSubstrateFrame(p, d, frame);
    const double r = p.z / d.z;
    // With p.z = 5 and d.z = -0.5, r is -10 and the molecule flies 10 forward.
    const double flightLength = -r;
    // Behind the molecule by more than the tolerance, or 0/0: no arrival. An
    // infinite quotient is compared as it stands.
    if (std::isnan(flightLength) || flightLength < -1e-12) return false;
    // Rounding can leave z slightly off 0, which binSubstrateArrival snaps; after an infinite
    // flight z is NaN and is refused there.
    substratePosition = p - r * d;
    substrateDirection = d;
    return true;
}

}  // namespace

bool lineMeetsExitDisc(const Vector3& P, const Vector3& e, const Vector3& exitCentre, const Vector3& exitNormal) {
    // The normal's length cancels in the quotient. A line parallel to the plane gives a non-finite
    // t, and the comparison below then fails.
    const double t = dot(exitNormal, exitCentre - P) / dot(exitNormal, e);
    const Vector3 Q = P + t * e;
    return length(Q - exitCentre) <= 1.0;
}

SubstrateGeometry makeSubstrateGeometry(const SubstrateConfiguration& configuration, double TubeLength,
                                        double ExitAngle) {
    SubstrateGeometry g;
    g.frame = makeSubstrateFrame(configuration.PlacementAngle, configuration.TiltAngle, configuration.Distance,
                                 TubeLength, ExitAngle);
    const ExitFace face = makeExitFace(TubeLength, ExitAngle);
    g.exitCentre = pointToSubstrateFrame({0.0, 0.0, TubeLength}, g.frame);
    const Vector3 normalTip{-face.s, 0.0, TubeLength + face.c};
    // Subtracting two transformed points cancels the frame's shifts and leaves the normal merely
    // rotated.
    g.exitNormal = pointToSubstrateFrame(normalTip, g.frame) - g.exitCentre;
    return g;
}

SubstrateGeometries makeSubstrateGeometries(const std::array<SubstrateConfiguration, MaxConfigurations>& Configurations,
                                            int ConfigurationCount, double TubeLength, double ExitAngle) {
    SubstrateGeometries geometries{};
    // The second bound protects the fixed array: a count of 35 fills slots 0 to 29.
    for (int k = 0; k < ConfigurationCount && k < MaxConfigurations; ++k) {
        geometries[k] = makeSubstrateGeometry(Configurations[k], TubeLength, ExitAngle);
    }
    return geometries;
}

bool arriveAtSubstrate(const Vector3& position, const Vector3& direction, const SubstrateConfiguration& configuration,
                       double TubeLength, double ExitAngle, Vector3& substratePosition, Vector3& substrateDirection) {
    const SubstrateFrame frame = makeSubstrateFrame(configuration.PlacementAngle, configuration.TiltAngle,
                                                    configuration.Distance, TubeLength, ExitAngle);
    return flyToSubstratePlane(position, direction, frame, substratePosition, substrateDirection);
}

bool arriveAtSubstrate(const Vector3& position, const Vector3& direction, const SubstrateGeometry& geometry,
                       Vector3& substratePosition, Vector3& substrateDirection) {
    return flyToSubstratePlane(position, direction, geometry.frame, substratePosition, substrateDirection);
}

}  // namespace tubeflow
