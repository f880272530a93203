#include "engine/input/configuration_ranges.h"

#include <cmath>

#include "engine/input/parameter_messages.h"
#include "physics/exit_face.h"
#include "physics/transform.h"
#include "math/vector3.h"

namespace tubeflow {

namespace {

// The exit face z = TubeLength + x tan(ExitAngle) reaches its lowest point on
// the wall, TubeLength - |tan(ExitAngle)|. Below z = 0 the face would cross
// the inlet plane inside the tube: part of the inlet disc, from which every
// molecule starts, would lie beyond the exit, and part of the exit behind the
// inlet, with no wall between the space the molecules come from and the space
// they leave into. A molecule started there walks up a wall that the tube does
// not have until it happens to come back (its number of wall collisions has
// no finite mean), and whether it counts as transmitted or backscattered is
// undefined. The face is made as the molecule loop makes it, so that the
// bound is the one the walk would meet.
void checkFaceAboveInlet(const ValueReader& r, const RunConfiguration& c) {
    const ExitFace face = makeExitFace(c.TubeLength, c.ExitAngle);
    if (!(face.lowestZ < 0.0)) return;
    const double tanAlpha = std::fabs(face.tan);
    // Suggestions that pass the bound as written: the length rounded up, the
    // angle rounded down.
    const double shortestLength = std::ceil(tanAlpha * 1e6) / 1e6;
    const double largestAngle = std::floor(std::atan(c.TubeLength) * 180.0 / Pi * 1e4) / 1e4;
    r.refuse(r.at(Parameter::ExitAngle),
             "whose exit face dips below the inlet plane inside the tube: with TubeLength " + valueText(c.TubeLength) +
                 " its lowest point on the wall lies at z = TubeLength - |tan ExitAngle| = " + valueText(face.lowestZ) +
                 ", and a tube needs |tan ExitAngle| <= TubeLength (here " + valueText(tanAlpha) +
                 "); make TubeLength at least " + valueText(shortestLength) + " or |ExitAngle| at most " +
                 valueText(largestAngle) + " degrees");
}

// At 90 degrees the exit face, or the hole axis, lies along the tube axis.
void checkTubeRanges(const ValueReader& r, const RunConfiguration& c) {
    if (c.TubeLength < 0.0) r.refuse(r.at(Parameter::TubeLength), "the tube length cannot be negative");
    if (!(std::fabs(c.ExitAngle) < 90.0)) {
        r.refuse(r.at(Parameter::ExitAngle),
                 "the tilt of the exit face must be between -90 and 90 degrees (at 90 the face lies along the tube)");
    }
    checkFaceAboveInlet(r, c);
}

void checkHoleRanges(const ValueReader& r, const RunConfiguration& c) {
    if (c.HoleEnabled && !(std::fabs(c.HoleAngle) < 90.0)) {
        r.refuse(r.at(Parameter::HoleAngle),
                 "the angle of the hole must be between -90 and 90 degrees (at 90 its axis lies along the tube)");
    }
    if (!isProbability(c.HoleTransmissionProbability)) {
        r.refuse(r.at(Parameter::HoleTransmissionProbability), "a probability must be from 0 to 1");
    }
}

void checkGasRanges(const ValueReader& r, const RunConfiguration& c) {
    const bool gasCollisions = !c.MolecularFlowOnly;
    if (gasCollisions && !(c.MeanFreePath > 0.0)) {
        r.refuse(r.at(Parameter::MeanFreePath),
                 "the mean free path must be above 0 while gas-phase collisions are on (MolecularFlowOnly is not 1)");
    }
    if (!gasCollisions || !c.PressureGradientEnabled) return;
    if (c.TubeLength == 0.0) {
        r.refuse(r.at(Parameter::TubeLength),
                 "a pressure gradient along the tube (PressureGradientEnabled 1) needs a tube length other than 0");
    }
    // k(z) = 1 - 0.01 PressureDropPercent z / TubeLength is 1 at the inlet
    // and linear in z, so it stays positive in the tube when it is
    // positive at the far end of the exit face, z = TubeLength + |tan a|.
    // k is formed there as the collision step forms it.
    const double farEnd = makeExitFace(c.TubeLength, c.ExitAngle).highestZ();
    const double kFarEnd = 1 - ((c.PressureDropPercent * farEnd) * 0.01) / c.TubeLength;
    if (!(kFarEnd > 0.0)) {
        const double limit = 100 * c.TubeLength / farEnd;
        r.refuse(r.at(Parameter::PressureDropPercent),
                 "the pressure would reach zero inside the tube: with TubeLength " + valueText(c.TubeLength) +
                     " and ExitAngle " + valueText(c.ExitAngle) + " it must be below " + valueText(limit));
    }
}

void checkUptakeRange(const ValueReader& r, const RunConfiguration& c) {
    if (!isProbability(c.UptakeProbability)) {
        r.refuse(r.at(Parameter::UptakeProbability), "a probability must be from 0 to 1");
    }
}

// The maps (only where there are placements), the sampling planes and the
// angle bins.
void checkTallyRanges(const ValueReader& r, const RunConfiguration& c) {
    const int n = c.ConfigurationCount;
    if (c.MapCells < 0) {
        r.refuse(r.at(Parameter::MapCells), "the number of map cells per side cannot be negative");
    }
    if (n > 0 && c.MapCells < 2) {
        r.refuse(r.at(Parameter::MapCells),
                 "a substrate map needs at least 2 cells per side (a one-cell map has no profile position)");
    }
    if (n > 0 && !(c.MapSize > 0.0)) {
        r.refuse(r.at(Parameter::MapSize), "the side length of the substrate map must be above 0");
    }
    // The flux coefficient divides by the cell area: the cell side must be a
    // normal number, and so must the cells per unit area.
    if (n > 0 && c.MapCells >= 2) {
        const double cellsPerLength = c.MapCells / c.MapSize;
        if (!std::isnormal(c.MapSize / c.MapCells) || !std::isfinite(cellsPerLength * cellsPerLength * Pi)) {
            r.refuse(r.at(Parameter::MapSize), "the cells of the substrate map (MapSize / MapCells = " +
                                                   valueText(c.MapSize / c.MapCells) +
                                                   ") are too small or too large for their area to be a number");
        }
    }
    if (c.ProfilePlaneCount < 2) {
        r.refuse(r.at(Parameter::ProfilePlaneCount),
                 "at least 2 sampling planes are needed (the first at the inlet, the last at the far end of the exit)");
    }
    if (c.AngleBinWidth < 1 || c.AngleBinWidth > 360) {
        r.refuse(r.at(Parameter::AngleBinWidth), "the width of the angle bins must be from 1 to 360 degrees");
    }
}

// Every placement's frame must be made of numbers: an angle of 1e308 degrees
// is infinite in radians, and a distance of 1e308 overflows the transform.
void checkPlacementRanges(const ValueReader& r, const RunConfiguration& c) {
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        const SubstrateConfiguration& placement = c.Configurations[k];
        const SubstrateFrame frame = makeSubstrateFrame(placement.PlacementAngle, placement.TiltAngle,
                                                        placement.Distance, c.TubeLength, c.ExitAngle);
        const char* const angles = "an angle must be finite in radians (beyond a turn or two it means nothing more)";
        if (!std::isfinite(frame.s1) || !std::isfinite(frame.c1)) r.refuse(r.at(Parameter::PlacementAngle, k), angles);
        if (!std::isfinite(frame.s2) || !std::isfinite(frame.c2)) r.refuse(r.at(Parameter::TiltAngle, k), angles);
        const Vector3 far = pointToSubstrateFrame({1.0, 1.0, c.TubeLength + 1.0}, frame);
        const Vector3 inlet = pointToSubstrateFrame({-1.0, -1.0, 0.0}, frame);
        if (!std::isfinite(far.x + far.y + far.z + inlet.x + inlet.y + inlet.z)) {
            r.refuse(r.at(Parameter::Distance, k), "the tube is not at a finite place in the substrate frame");
        }
    }
}

}  // namespace

void checkRanges(const ValueReader& r, const RunConfiguration& c) {
    checkTubeRanges(r, c);
    checkHoleRanges(r, c);
    checkGasRanges(r, c);
    checkUptakeRange(r, c);
    checkTallyRanges(r, c);
    checkPlacementRanges(r, c);
}

}  // namespace tubeflow
