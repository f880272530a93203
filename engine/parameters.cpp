#include "engine/parameters.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/parameter_table.h"
#include "physics/random.h"
#include "physics/vector3.h"
#include "results/format.h"

namespace tubeflow {

const char* const ParameterFileName = "SimulationParameters/parameters.txt";

namespace {

// ---------------------------------------------------------------------------
// Reading the file

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The name of value v is on line 5 + 2v, the value on line 6 + 2v.
constexpr int FirstNameLine = 5;

long valueLine(std::size_t position) { return 6 + 2 * static_cast<long>(position); }

// A value line: leading white space skipped, the longest decimal number at
// its start taken (sign, digits with an optional decimal point, an optional
// exponent), the rest of the line ignored; no number at all reads as 0.0.
// Only decimal numbers: "inf", "nan" and hexadecimal forms read as 0.0 (or
// as the decimal prefix, as 0 of "0x10").
double decimalValue(const std::string& line) {
    const auto digit = [&line](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
    bool digits = false;
    while (digit(i)) ++i, digits = true;
    if (i < line.size() && line[i] == '.') {
        ++i;
        while (digit(i)) ++i, digits = true;
    }
    if (!digits) return 0.0;
    if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < line.size() && (line[j] == '+' || line[j] == '-')) ++j;
        if (digit(j)) {
            while (digit(j)) ++j;
            i = j;
        }
    }
    return std::strtod(line.substr(start, i - start).c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// Messages

// A whole number in full, otherwise the shortest %g text that reads back as
// the same double, so that a message shows 2147483648 and 1.0000001, not
// 2.14748e+09 and 1.
std::string valueText(double value) {
    char text[40];
    if (std::fabs(value) < 1e17 && std::trunc(value) == value) {
        std::snprintf(text, sizeof text, "%.0f", unsignedZero(value));
        return text;
    }
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, unsignedZero(value));
        if (std::isnan(value) || std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// "line 36: MapCells (value 15 + 3n = 21)": where value `position` of a file
// with n configurations is, and what it is called.
std::string parameterAt(std::size_t position, int n) {
    const ParameterSlot slot = slotAt(position, n);
    std::string text = "line " + std::to_string(valueLine(position)) + ": ";
    if (slot.entry == nullptr) return text + "an unused parameter (value " + std::to_string(position) + ")";
    const std::string index = std::to_string(indexInBlock(slot.parameter));
    switch (slot.entry->block) {
    case ParameterBlock::Head: return text + slot.entry->name + " (value " + index + ")";
    case ParameterBlock::Placement:
        return text + slot.entry->name + " of configuration " + std::to_string(slot.placement + 1) + " (value " +
               std::to_string(HeadParameterCount + indexInBlock(slot.parameter)) + " + 3k = " +
               std::to_string(position) + " with k = " + std::to_string(slot.placement) + ")";
    case ParameterBlock::Run:
        return text + slot.entry->name + " (value " +
               std::to_string(HeadParameterCount + indexInBlock(slot.parameter)) + " + 3n = " +
               std::to_string(position) + ")";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Conversions

constexpr double Int32Below = -2147483649.0;  // truncation toward zero keeps
constexpr double Int32Above = 2147483648.0;   // every value strictly between

bool fitsInt32(double value) { return value > Int32Below && value < Int32Above; }

bool flag(double value) { return value == 1.0; }

// The values of one parameter file with n configurations, read by position,
// and the one-line refusal that names the file, the line and the parameter.
class ValueReader {
public:
    ValueReader(const ParameterSet& parameters, const std::string& fileName, int n)
        : values_(parameters.Values), fileName_(fileName), n_(n) {}

    // The position of parameter p (for a placement parameter, of placement k).
    std::size_t at(Parameter p, int k = 0) const { return positionOf(p, n_, k); }

    double value(std::size_t position) const { return values_[position]; }

    // The value truncated toward zero; refused when it does not fit.
    std::int32_t integer(std::size_t position) const {
        const double v = values_[position];
        if (!fitsInt32(v)) refuse(position, "which does not fit a signed 32-bit integer (-2147483648 to 2147483647)");
        return static_cast<std::int32_t>(v);
    }

    [[noreturn]] void refuse(std::size_t position, const std::string& reason) const {
        const double v = values_[position];
        std::string shown = valueText(v);
        // An integer parameter with a fraction: show what it was taken as.
        if (isInteger(position) && fitsInt32(v) && static_cast<double>(static_cast<std::int32_t>(v)) != v) {
            shown += " (taken as " + std::to_string(static_cast<std::int32_t>(v)) + ")";
        }
        throw InputError(fileName_ + " " + parameterAt(position, n_) + " is " + shown + ", " + reason);
    }

private:
    bool isInteger(std::size_t position) const {
        const ParameterSlot slot = slotAt(position, n_);
        return slot.entry != nullptr && slot.entry->kind == ParameterKind::Integer;
    }

    const std::vector<double>& values_;
    const std::string& fileName_;
    int n_;
};

bool isProbability(double p) { return p >= 0.0 && p <= 1.0; }  // false for NaN

// The longest result file name of a run: Path followed by the longest bare
// name, with the highest configuration number where one is appended.
std::string longestResultFileName(const std::string& Path, int n) {
    std::string longest;
    const auto consider = [&longest](const std::string& name) {
        if (name.size() > longest.size()) longest = name;
    };
    for (const char* bare : {"Progress.txt", "Simulation_Summary.txt", "Statistics_Tube.txt",
                             "AngularDistributionHistogram.txt", "PressureDistribution.txt", "Configuration.txt"}) {
        consider(resultFileName(Path, bare));
    }
    if (n > 0) {
        for (const char* stem :
             {"Image_Config", "Profiles_Config", "Statistics_Substrate_Config", "Statistics_export_Config"}) {
            consider(configurationFileName(Path, stem, n));
        }
    }
    return longest;
}

}  // namespace

ParameterSet readParameterFile() { return readParameterFile(ParameterFileName); }

ParameterSet readParameterFile(const std::string& fileName) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "r"));
    if (!file) {
        throw InputError(fileName + ": cannot open the parameter file: " + std::strerror(errno));
    }

    ParameterSet parameters;
    std::string line;
    long lineNumber = 0;
    for (;;) {
        line.clear();
        bool ended = false;  // a line feed closed the line
        int c;
        while ((c = std::getc(file.get())) != EOF) {
            if (c == '\n') {
                ended = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        if (std::ferror(file.get())) {
            throw InputError(fileName + ": cannot read the parameter file: " + std::strerror(errno));
        }
        if (!ended && line.empty()) break;
        ++lineNumber;
        // A carriage return before the line feed belongs to the line end.
        if (ended && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > MaxLineLength) {
            throw InputError(fileName + " line " + std::to_string(lineNumber) + ": the line is " +
                             std::to_string(line.size()) + " characters long, at most " +
                             std::to_string(MaxLineLength) + " are supported");
        }
        // A last line without a line feed is not taken.
        if (!ended) break;

        if (lineNumber == 1) {
            parameters.Path = line;
        } else if (lineNumber == 2) {
            parameters.Version = line;
        } else if (lineNumber == 3) {
            parameters.Comment = line;
        } else if (lineNumber == 4) {
            // a heading line, not used
        } else if ((lineNumber - FirstNameLine) % 2 == 0) {
            if (parameters.Names.size() == MaxParameterPairs) {
                throw InputError(fileName + " line " + std::to_string(lineNumber) + ": more than " +
                                 std::to_string(MaxParameterPairs) + " name and value pairs, at most " +
                                 std::to_string(MaxParameterPairs) + " are supported");
            }
            parameters.Names.push_back(line);
        } else {
            parameters.Values.push_back(decimalValue(line));
        }
    }
    return parameters;
}

RunConfiguration makeRunConfiguration(const ParameterSet& parameters, const std::string& fileName) {
    const std::vector<double>& values = parameters.Values;
    constexpr std::size_t BaseValueCount = valuesUsed(0);

    // The count of configurations fixes the layout of everything after it.
    if (values.size() < static_cast<std::size_t>(HeadParameterCount)) {
        throw InputError(fileName + " " + parameterAt(values.size(), 0) + " is missing: " +
                         std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") +
                         " found, at least " + std::to_string(BaseValueCount) + " needed");
    }
    RunConfiguration c;
    {
        const ValueReader first(parameters, fileName, 0);
        const std::size_t count = first.at(Parameter::ConfigurationCount);
        c.ConfigurationCount = first.integer(count);
        if (c.ConfigurationCount < 0) first.refuse(count, "the number of substrate configurations cannot be negative");
        if (c.ConfigurationCount > MaxConfigurations) {
            first.refuse(count, "at most " + std::to_string(MaxConfigurations) + " substrate configurations are supported");
        }
    }
    const int n = c.ConfigurationCount;
    c.ValuesUsed = static_cast<int>(valuesUsed(n));
    const std::size_t needed = static_cast<std::size_t>(c.ValuesUsed);
    if (values.size() < needed) {
        throw InputError(fileName + " " + parameterAt(values.size(), n) + " is missing: " +
                         std::to_string(values.size()) + " values found, " + std::to_string(needed) +
                         " needed (26 + 3n with ConfigurationCount n = " + std::to_string(n) + ")");
    }

    // Every result file name is Path followed by a bare name.
    const std::string longest = longestResultFileName(parameters.Path, n);
    if (longest.size() > MaxFileNameLength) {
        throw InputError(fileName + " line 1: Path is " + std::to_string(parameters.Path.size()) +
                         " characters long, so the result file name Path + \"" +
                         longest.substr(parameters.Path.size()) + "\" would be " + std::to_string(longest.size()) +
                         " characters, at most " + std::to_string(MaxFileNameLength) + " are supported");
    }
    const ValueReader r(parameters, fileName, n);
    c.TargetTransmitted = r.integer(r.at(Parameter::TargetTransmitted));
    for (int k = 0; k < n; ++k) {
        c.Configurations[k].PlacementAngle = r.value(r.at(Parameter::PlacementAngle, k));
        c.Configurations[k].TiltAngle = r.value(r.at(Parameter::TiltAngle, k));
        c.Configurations[k].Distance = r.value(r.at(Parameter::Distance, k));
    }
    c.TubeLength = r.value(r.at(Parameter::TubeLength));
    c.ExitAngle = r.value(r.at(Parameter::ExitAngle));
    c.OutlineHalfWidth = r.value(r.at(Parameter::OutlineHalfWidth));
    c.HoleEnabled = flag(r.value(r.at(Parameter::HoleEnabled)));
    c.HolePosition = r.value(r.at(Parameter::HolePosition));
    c.HoleAngle = r.value(r.at(Parameter::HoleAngle));
    c.HoleRadius = r.value(r.at(Parameter::HoleRadius));
    c.HoleTransmissionProbability = r.value(r.at(Parameter::HoleTransmissionProbability));
    c.MolecularFlowOnly = flag(r.value(r.at(Parameter::MolecularFlowOnly)));
    c.MeanFreePath = r.value(r.at(Parameter::MeanFreePath));
    c.PressureGradientEnabled = flag(r.value(r.at(Parameter::PressureGradientEnabled)));
    c.PressureDropPercent = r.value(r.at(Parameter::PressureDropPercent));
    c.UptakeProbability = r.value(r.at(Parameter::UptakeProbability));
    c.MapCells = r.integer(r.at(Parameter::MapCells));
    c.MapSize = r.value(r.at(Parameter::MapSize));
    c.ProfilePlaneCount = r.integer(r.at(Parameter::ProfilePlaneCount));
    c.AngularWindowOffsetY = r.integer(r.at(Parameter::AngularWindowOffsetY));
    c.AngularWindowOffsetX = r.integer(r.at(Parameter::AngularWindowOffsetX));
    c.AngularWindowSize = r.integer(r.at(Parameter::AngularWindowSize));
    c.AngleBinWidth = r.integer(r.at(Parameter::AngleBinWidth));
    for (int j = 0; j < 4; ++j) c.Seeds[j] = r.integer(r.at(static_cast<Parameter>(static_cast<int>(Parameter::Seed0) + j)));

    // The ranges the physics and the result files rely on, in file order.
    if (!isProbability(c.HoleTransmissionProbability)) {
        r.refuse(r.at(Parameter::HoleTransmissionProbability), "a probability must be from 0 to 1");
    }
    const bool gasCollisions = !c.MolecularFlowOnly;
    if (gasCollisions && !(c.MeanFreePath > 0.0)) {
        r.refuse(r.at(Parameter::MeanFreePath),
                 "the mean free path must be above 0 while gas-phase collisions are on (MolecularFlowOnly is not 1)");
    }
    if (gasCollisions && c.PressureGradientEnabled) {
        if (c.TubeLength == 0.0) {
            r.refuse(r.at(Parameter::TubeLength),
                     "a pressure gradient along the tube (PressureGradientEnabled 1) needs a tube length other than 0");
        }
        // k(z) = 1 - 0.01 PressureDropPercent z / TubeLength is 1 at the inlet
        // and linear in z, so it stays positive in the tube when it is
        // positive at the far end of the exit face, z = TubeLength + |tan a|.
        // k is formed there as the collision step forms it.
        const double farEnd = c.TubeLength + std::fabs(std::tan(toRadians(c.ExitAngle)));
        const double kFarEnd = 1 - ((c.PressureDropPercent * farEnd) * 0.01) / c.TubeLength;
        if (!(kFarEnd > 0.0)) {
            const double limit = 100 * c.TubeLength / farEnd;
            r.refuse(r.at(Parameter::PressureDropPercent),
                     "the pressure would reach zero inside the tube: with TubeLength " + valueText(c.TubeLength) +
                         " and ExitAngle " + valueText(c.ExitAngle) + " it must be below " + valueText(limit));
        }
    }
    if (!isProbability(c.UptakeProbability)) {
        r.refuse(r.at(Parameter::UptakeProbability), "a probability must be from 0 to 1");
    }
    if (c.MapCells < 0) {
        r.refuse(r.at(Parameter::MapCells), "the number of map cells per side cannot be negative");
    }
    if (n > 0 && c.MapCells < 2) {
        r.refuse(r.at(Parameter::MapCells),
                 "a substrate map needs at least 2 cells per side (a one-cell map has no profile position)");
    }
    if (c.ProfilePlaneCount < 2) {
        r.refuse(r.at(Parameter::ProfilePlaneCount),
                 "at least 2 sampling planes are needed (the first at the inlet, the last at the far end of the exit)");
    }
    if (c.AngleBinWidth < 1 || c.AngleBinWidth > 360) {
        r.refuse(r.at(Parameter::AngleBinWidth), "the width of the angle bins must be from 1 to 360 degrees");
    }

    // Derived values. The centre of the angular window is formed in 64 bits
    // first, so that an offset near the integer limit is refused, not wrapped.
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
    c.AngleBinCount = 360 / c.AngleBinWidth;

    // Sampling planes from the inlet (z = 0) to the far end of the tilted exit.
    const double span = c.TubeLength + std::tan(toRadians(c.ExitAngle));
    const double intervals = static_cast<double>(c.ProfilePlaneCount - 1);
    c.PlanePositions.resize(static_cast<std::size_t>(c.ProfilePlaneCount));
    for (std::int32_t i = 0; i < c.ProfilePlaneCount; ++i) {
        c.PlanePositions[static_cast<std::size_t>(i)] = (static_cast<double>(i) * span) / intervals;
    }

    return c;
}

void seedRandomStreams(const RunConfiguration& configuration) {
    for (int j = 0; j < RandomStreamCount; ++j) setStreamState(j, configuration.Seeds[j]);
}

}  // namespace tubeflow
