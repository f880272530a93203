#pragma once
// Substrate transport: a transmitted molecule carried in a straight line from
// the exit face onto the substrate plane of one configuration, and the trial
// re-emission that tells whether it would desorb back into the tube.

#include <array>

#include "physics/substrate_maps.h"
#include "physics/forms.h"
#include "math/random.h"
#include "physics/source.h"
#include "physics/transform.h"
#include "math/vector3.h"

namespace tubeflow {

// One placement of the substrate in front of the exit.
struct SubstrateConfiguration {
    double PlacementAngle = 0.0;  // degrees, first rotation, added to ExitAngle
    double TiltAngle = 0.0;       // degrees, second rotation
    double Distance = 0.0;        // shift along the once-rotated axis, tube radii
};

using ConfigurationCounts = std::array<double, MaxConfigurations>;

// True when the flight line reaches the substrate plane ahead of the molecule
// (or behind it by at most 1e-12); then substratePosition and
// substrateDirection are written in the substrate frame. position and
// direction are not changed. No draw.
bool arriveAtSubstrate(const Vector3& position, const Vector3& direction, const SubstrateConfiguration& configuration,
                       double TubeLength, double ExitAngle, Vector3& substratePosition, Vector3& substrateDirection);

// ---------------------------------------------------------------------------
// The same two steps with the per-configuration work done once per run: the
// frame's sines and cosines and the exit centre and exit-plane normal in the
// substrate frame. Every value is bit-identical to the forms above.

struct SubstrateGeometry {
    SubstrateFrame frame;
    Vector3 exitCentre{};  // (0, 0, TubeLength) in the substrate frame
    Vector3 exitNormal{};  // normal of the exit plane in the substrate frame
};

using SubstrateGeometries = std::array<SubstrateGeometry, MaxConfigurations>;

SubstrateGeometry makeSubstrateGeometry(const SubstrateConfiguration& configuration, double TubeLength,
                                        double ExitAngle);

// Slots 0 .. ConfigurationCount - 1 made from Configurations; the others keep
// their default values and must not be used.
SubstrateGeometries makeSubstrateGeometries(const std::array<SubstrateConfiguration, MaxConfigurations>& Configurations,
                                            int ConfigurationCount, double TubeLength, double ExitAngle);

bool arriveAtSubstrate(const Vector3& position, const Vector3& direction, const SubstrateGeometry& geometry,
                       Vector3& substratePosition, Vector3& substrateDirection);


// ---------------------------------------------------------------------------
// The pieces of the desorption trial, as pure functions of their inputs.

// True when the line P + t e (t of either sign) meets the exit plane, through
// exitCentre with normal exitNormal, at most 1 from exitCentre.
bool lineMeetsExitDisc(const Vector3& P, const Vector3& e, const Vector3& exitCentre, const Vector3& exitNormal);

// The trial re-emission from the landing point: two draws of SurfaceStream,
// the azimuth first, then the polar angle (the source's mapping); adds 1.0 to
// DB[index] when its line meets the exit disc.
template <class Forms, class Streams>
inline void countDesorptionBack(Streams& streams, const Vector3& substratePosition, ConfigurationCounts& DB,
                                const SubstrateGeometry& geometry, int index) {
    const UniformPair u = Forms::drawAngles(streams, SurfaceStream);
    const Vector3 e = cosineLawDirection<Forms>(u.first, u.second);
    if (lineMeetsExitDisc(substratePosition, e, geometry.exitCentre, geometry.exitNormal)) DB[index] += 1.0;
}

}  // namespace tubeflow
