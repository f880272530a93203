#pragma once
// How a flight ended: back through the inlet, through the (tilted) exit face,
// through the hole in the wall, or in uptake by the wall.

#include <cmath>

#include "math/random.h"
#include "physics/exit_face.h"
#include "math/vector3.h"

namespace tubeflow {

// True when position.z < 0; the position is moved back to z = 0. Inline: it
// runs at the end of every flight.
inline bool leavesThroughInlet(Vector3& position, const Vector3& direction) {
    // A position exactly on the inlet plane is still in the tube.
    if (!(position.z < 0)) return false;
    position = position - (position.z / direction.z) * direction;
    position.z = 0.0;
    return true;
}

// The exit face as seen from the end point of a flight, shared by the exit
// test and the free-path adjustment of the pressure-gradient regime. Sets
// `tau`, the distance back along `direction` from `position` to the exit
// plane, when it returns true: when `position` lies above the lowest point of
// the face, beyond the exit plane, and the line meets the plane within
// distance 1 of the axis. Every flight begins inside the tube, on the inner
// side of the plane, so a flight that ends beyond it crossed the face from
// inside; one that ends on the inner side (at a gas collision, or after a
// gas collision near a tilted face) did not leave, wherever its line meets
// the plane. A direction parallel to the plane (zero denominator) never
// crosses it.
inline bool crossesExitFace(const Vector3& position, const Vector3& direction, const ExitFace& face, double& tau) {
    // Most flights end below the face: test that before dividing.
    if (!(position.z > face.lowestZ)) return false;
    const double denominator = face.c * direction.z - face.s * direction.x;
    if (denominator == 0.0) return false;
    // c (z - TubeLength) - s x: positive beyond the exit plane.
    const double beyond = face.c * position.z - face.s * position.x - face.c * face.TubeLength;
    if (!(beyond > 0.0)) return false;
    tau = beyond / denominator;
    const double crossingX = position.x - tau * direction.x;
    const double crossingY = position.y - tau * direction.y;
    return !(std::sqrt(crossingX * crossingX + crossingY * crossingY) > 1.0);
}

// True when the flight crossed the exit face; the position is moved back to
// the crossing and pathLength shortened to match. A direction parallel to the
// exit plane never leaves. Inline, as the inlet test.
inline bool leavesThroughExit(Vector3& position, const Vector3& direction, double& pathLength, const ExitFace& face) {
    double tau;
    if (!crossesExitFace(position, direction, face, tau)) return false;
    const Vector3 old = position;
    position = old - tau * direction;
    pathLength -= length(old - position);
    return true;
}

// The hole in the wall on the side x > 0: its axis z = HolePosition + x
// tan(beta), y = 0, with beta = toRadians(HoleAngle). Made once per run.
struct HoleAxis {
    double HolePosition = 0.0;
    double s = 0.0;  // sin(beta), 0 below 1e-15
    double c = 1.0;  // cos(beta)
    double HoleRadius = 0.0;
    double HoleTransmissionProbability = 0.0;
};

inline HoleAxis makeHoleAxis(double HolePosition, double HoleAngle, double HoleRadius,
                             double HoleTransmissionProbability) {
    const double beta = toRadians(HoleAngle);
    return {HolePosition, planeSine(beta), std::cos(beta), HoleRadius, HoleTransmissionProbability};
}

// True when the wall point lies in the hole and a draw of HoleStream passes.
template <class Streams>
inline bool passesThroughHole(Streams& streams, const Vector3& position, const HoleAxis& hole) {
    // The hole lies on the side x > 0 of the wall.
    if (!(position.x > 0)) return false;
    // Coordinates across the hole axis.
    const double w1 = position.y;
    const double w2 = hole.c * (position.z - hole.HolePosition) - hole.s * position.x;
    if (std::sqrt(w1 * w1 + w2 * w2) > hole.HoleRadius) return false;
    return streams.draw(HoleStream) < hole.HoleTransmissionProbability;
}

// One draw of PathStream below the probability. The cheaper forms make no
// draw where none can pass (a probability of 0 or less).
template <class Forms, class Streams>
inline bool isTakenUp(Streams& streams, double UptakeProbability) {
    if constexpr (Forms::DrawsOnlyWhatCanMatter) {
        if (!(UptakeProbability > 0.0)) return false;
    }
    return streams.draw(PathStream) < UptakeProbability;
}

}  // namespace tubeflow
