/*
 * Turns the bare list of numbers read from the parameter file into one typed, checked
 * RunConfiguration, or throws InputError. Positions in the list depend on the number of
 * configurations, so that count is read first with a reader laid out for none, and a second reader
 * made with the real count serves the other values. The record is filled, then range-checked, and
 * only then are the window centre, the bin count and the plane positions derived, since their
 * formulas rely on the checked ranges. Memory is judged before the plane array is allocated.
 */
#include "engine/input/make_run_configuration.h"

#include <cmath>
#include <exception>

#include "engine/input/configuration_ranges.h"
#include "engine/input/file_warnings.h"
#include "engine/input/geometry_warnings.h"
#include "engine/input/memory_check.h"
#include "engine/input/output_path.h"
#include "engine/input/parameter_messages.h"
#include "engine/input/parameter_names.h"
#include "engine/input/parameter_table.h"
#include "engine/input/value_reader.h"
#include "math/random.h"
#include "physics/exit_face.h"
#include "physics/transform.h"

namespace tubeflow {

namespace {

// The count of configurations, which fixes the layout of everything after it.
std::int32_t readConfigurationCount(const ParameterSet& parameters, const std::string& fileName,
                                    const std::string& unreadNote) {
    const std::vector<double>& values = parameters.Values;
    constexpr std::size_t BaseValueCount = valuesUsed(0);
    // The head must be there in full before the count is read by position. Indices start at 0, so
    // values.size() is the index of the first absent value, the one that the message names.
    if (values.size() < static_cast<std::size_t>(HeadParameterCount)) {
        throw InputError(fileName + " " + parameterAt(values.size(), 0) + " is missing: " +
                         std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") +
                         " found, at least " + std::to_string(BaseValueCount) + " needed" + unreadNote);
    }
    // Names cannot be compared before n is known, so this reader carries empty findings and the
    // layout for n = 0.
    const NameFindings none;
    const ValueReader first(parameters, fileName, 0, none);
    const std::size_t count = first.at(Parameter::ConfigurationCount);
    if (!std::isfinite(first.value(count))) first.refuse(count, "a value must be a finite number");
    const std::int32_t n = first.integer(count);
    if (n < 0) first.refuse(count, "the number of substrate configurations cannot be negative");
    if (n > MaxConfigurations) {
        first.refuse(count, "at most " + std::to_string(MaxConfigurations) + " substrate configurations are supported");
    }
    return n;
}

// Refuses a file with fewer than 26 + 3n values.
void checkValueCount(const ParameterSet& parameters, const std::string& fileName, int n, const NameFindings& names,
                     const std::string& unreadNote) {
    const std::vector<double>& values = parameters.Values;
    // With n = 2 the file needs 26 + 6 = 32 values; if it holds 30, index 30 is the first one
    // missing and is the one named.
    const std::size_t needed = valuesUsed(n);
    if (values.size() < needed) {
        const std::string hint = names.countHint.empty() ? "" : "; " + names.countHint;
        throw InputError(fileName + " " + parameterAt(values.size(), n) + " is missing: " +
                         std::to_string(values.size()) + " values found, " + std::to_string(needed) +
                         " needed (26 + 3n with ConfigurationCount n = " + std::to_string(n) + ")" + hint + unreadNote);
    }
}

// A number beyond the range of a double (1e999) reads as infinity.
void checkFinite(const ValueReader& r, std::size_t needed) {
    // Needs checkValueCount to have passed, since it indexes up to needed. Values beyond that are
    // not looked at.
    for (std::size_t v = 0; v < needed; ++v) {
        if (!std::isfinite(r.value(v))) r.refuse(v, "a value must be a finite number");
    }
}

void readPlacements(const ValueReader& r, RunConfiguration& c) {
    // ConfigurationCount must already be set: it bounds the loop, and r must be laid out for the
    // same count.
    for (int k = 0; k < c.ConfigurationCount; ++k) {
        c.Configurations[k].PlacementAngle = r.value(r.at(Parameter::PlacementAngle, k));
        c.Configurations[k].TiltAngle = r.value(r.at(Parameter::TiltAngle, k));
        c.Configurations[k].Distance = r.value(r.at(Parameter::Distance, k));
    }
}

void readTube(const ValueReader& r, RunConfiguration& c) {
    c.TubeLength = r.value(r.at(Parameter::TubeLength));
    c.ExitAngle = r.value(r.at(Parameter::ExitAngle));
    c.OutlineHalfWidth = r.value(r.at(Parameter::OutlineHalfWidth));
    c.HoleEnabled = flag(r.value(r.at(Parameter::HoleEnabled)));
    c.HolePosition = r.value(r.at(Parameter::HolePosition));
    c.HoleAngle = r.value(r.at(Parameter::HoleAngle));
    c.HoleRadius = r.value(r.at(Parameter::HoleRadius));
    c.HoleTransmissionProbability = r.value(r.at(Parameter::HoleTransmissionProbability));
}

void readGasAndWall(const ValueReader& r, RunConfiguration& c) {
    c.MolecularFlowOnly = flag(r.value(r.at(Parameter::MolecularFlowOnly)));
    c.MeanFreePath = r.value(r.at(Parameter::MeanFreePath));
    c.PressureGradientEnabled = flag(r.value(r.at(Parameter::PressureGradientEnabled)));
    c.PressureDropPercent = r.value(r.at(Parameter::PressureDropPercent));
    c.UptakeProbability = r.value(r.at(Parameter::UptakeProbability));
}

void readTallies(const ValueReader& r, RunConfiguration& c) {
    c.MapCells = r.integer(r.at(Parameter::MapCells));
    c.MapSize = r.value(r.at(Parameter::MapSize));
    c.ProfilePlaneCount = r.integer(r.at(Parameter::ProfilePlaneCount));
    c.AngularWindowOffsetY = r.integer(r.at(Parameter::AngularWindowOffsetY));
    c.AngularWindowOffsetX = r.integer(r.at(Parameter::AngularWindowOffsetX));
    c.AngularWindowSize = r.integer(r.at(Parameter::AngularWindowSize));
    c.AngleBinWidth = r.integer(r.at(Parameter::AngleBinWidth));
}

void readSeeds(const ValueReader& r, RunConfiguration& c) {
    // Works only while Seed0 to Seed3 are consecutive enumerators, as j is added to the number of
    // Seed0.
    for (int j = 0; j < 4; ++j) c.Seeds[j] = r.integer(r.at(static_cast<Parameter>(static_cast<int>(Parameter::Seed0) + j)));
}

// The centre of the angular window is formed in 64 bits first, so that an
// offset near the integer limit is refused, not wrapped.
void deriveAngularWindow(const ValueReader& r, RunConfiguration& c) {
    // checkRanges has refused a negative MapCells, so only the upper limit can be passed: offset
    // 2147483647 with MapCells 100 gives 2147483697, which the test below refuses.
    const std::int64_t row = std::int64_t{c.AngularWindowOffsetY} + c.MapCells / 2;
    const std::int64_t column = std::int64_t{c.AngularWindowOffsetX} + c.MapCells / 2;
    if (!fitsInt32(static_cast<double>(row))) {
        r.refuse(r.at(Parameter::AngularWindowOffsetY),
                 "the centre row of the angular window, AngularWindowOffsetY + MapCells/2, does not fit a signed "
                 "32-bit integer");
    }
    if (!fitsInt32(static_cast<double>(column))) {
        r.refuse(r.at(Parameter::AngularWindowOffsetX),
                 "the centre column of the angular window, AngularWindowOffsetX + MapCells/2, does not fit a signed "
                 "32-bit integer");
    }
    c.AngularWindowRow = static_cast<std::int32_t>(row);
    c.AngularWindowColumn = static_cast<std::int32_t>(column);
}

// Sampling planes from the inlet (z = 0) to the far end of the tilted exit.
void derivePlanePositions(RunConfiguration& c, const std::string& fileName) {
    const double span = c.TubeLength + makeExitFace(c.TubeLength, c.ExitAngle).tan;
    // At least 1, because checkRanges asks for 2 planes or more. With TubeLength 10, ExitAngle 0
    // and 11 planes there are 10 intervals, and plane 3 lies at 3 * 10 / 10 = 3.
    const double intervals = static_cast<double>(c.ProfilePlaneCount - 1);
    try {
        // checkRunMemory compares only with the machine's physical memory, so the allocation can
        // still fail here, for example under an address-space limit; the caller then gets an
        // InputError as for a bad parameter.
        c.PlanePositions.resize(static_cast<std::size_t>(c.ProfilePlaneCount));
    } catch (const std::exception&) {  // bad_alloc, or a size beyond what a vector can hold
        throw InputError(memoryRefusal(c, fileName));
    }
    for (std::int32_t i = 0; i < c.ProfilePlaneCount; ++i) {
        c.PlanePositions[static_cast<std::size_t>(i)] = (static_cast<double>(i) * span) / intervals;
    }
}

}  // namespace

RunConfiguration makeRunConfiguration(const ParameterSet& parameters, const std::string& fileName,
                                      std::vector<std::string>* warnings) {
    const std::string unread = unreadLastLine(parameters);
    // Appended only to the refusals for too few values, where an unread last line can explain the
    // shortage.
    const std::string unreadNote = unread.empty() ? "" : "; " + unread;
    RunConfiguration c;
    c.ConfigurationCount = readConfigurationCount(parameters, fileName, unreadNote);
    const int n = c.ConfigurationCount;
    c.ValuesUsed = static_cast<int>(valuesUsed(n));
    const NameFindings names = compareNames(parameters, n);
    // Done before checkValueCount, so that the caller holds these warnings even when the file is
    // then refused.
    if (warnings != nullptr) addFileWarnings(parameters, n, names, fileName, *warnings);
    checkValueCount(parameters, fileName, n, names, unreadNote);
    checkResultFileNames(parameters.Path, n, fileName);

    const ValueReader r(parameters, fileName, n, names);
    checkFinite(r, static_cast<std::size_t>(c.ValuesUsed));
    c.TargetTransmitted = r.integer(r.at(Parameter::TargetTransmitted));
    readPlacements(r, c);
    readTube(r, c);
    readGasAndWall(r, c);
    readTallies(r, c);
    readSeeds(r, c);
    checkRanges(r, c);

    deriveAngularWindow(r, c);
    // checkRanges holds the width to 1 to 360, so there is no division by zero and at least one
    // bin. The division truncates: a width of 7 gives 51 bins covering 357 degrees, which
    // addGeometryWarnings reports.
    c.AngleBinCount = 360 / c.AngleBinWidth;
    // Sizes taken from the parameters: refused before any memory is taken.
    checkRunMemory(c, fileName);
    derivePlanePositions(c, fileName);

    if (warnings != nullptr) addGeometryWarnings(c, fileName, *warnings);
    return c;
}

}  // namespace tubeflow
