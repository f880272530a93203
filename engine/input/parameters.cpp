#include "engine/input/parameters.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/input/parameter_table.h"
#include "physics/random.h"
#include "physics/transform.h"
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
struct DecimalPrefix {
    double value = 0.0;
    bool found = false;   // the line starts with a number
    std::size_t end = 0;  // where the number ends
};

DecimalPrefix decimalPrefix(const std::string& line) {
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
    if (!digits) return {};
    if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < line.size() && (line[j] == '+' || line[j] == '-')) ++j;
        if (digit(j)) {
            while (digit(j)) ++j;
            i = j;
        }
    }
    return {std::strtod(line.substr(start, i - start).c_str(), nullptr), true, i};
}

bool isBlank(const std::string& text, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (!std::isspace(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Messages

}  // namespace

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

namespace {

// "MapCells (value 15 + 3n = 21)": what value `position` of a file with n
// placements is called and where the table puts it.
std::string describeParameter(std::size_t position, int n) {
    const ParameterSlot slot = slotAt(position, n);
    if (slot.entry == nullptr) return "an unused parameter (value " + std::to_string(position) + ")";
    const std::string index = std::to_string(indexInBlock(slot.parameter));
    switch (slot.entry->block) {
    case ParameterBlock::Head: return std::string(slot.entry->name) + " (value " + index + ")";
    case ParameterBlock::Placement:
        return std::string(slot.entry->name) + " of configuration " + std::to_string(slot.placement + 1) +
               " (value " + std::to_string(HeadParameterCount + indexInBlock(slot.parameter)) + " + 3k = " +
               std::to_string(position) + " with k = " + std::to_string(slot.placement) + ")";
    case ParameterBlock::Run:
        return std::string(slot.entry->name) + " (value " +
               std::to_string(HeadParameterCount + indexInBlock(slot.parameter)) + " + 3n = " +
               std::to_string(position) + ")";
    }
    return {};
}

}  // namespace

std::string parameterAt(std::size_t position, int n) {
    return "line " + std::to_string(valueLine(position)) + ": " + describeParameter(position, n);
}

namespace {

// ---------------------------------------------------------------------------
// Conversions

constexpr double Int32Below = -2147483649.0;  // truncation toward zero keeps
constexpr double Int32Above = 2147483648.0;   // every value strictly between

bool fitsInt32(double value) { return value > Int32Below && value < Int32Above; }

bool flag(double value) { return value == 1.0; }

// ---------------------------------------------------------------------------
// What the name lines say

// A name line as the table knows it: without surrounding blanks, in lower
// case, and for a placement parameter without its placement number
// ("Distance4" -> "distance").
std::string nameKey(const std::string& name) {
    std::size_t first = 0;
    std::size_t last = name.size();
    while (first < last && std::isspace(static_cast<unsigned char>(name[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(name[last - 1]))) --last;
    std::string key;
    for (std::size_t i = first; i < last; ++i) key += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    std::size_t stem = key.size();
    while (stem > 0 && std::isdigit(static_cast<unsigned char>(key[stem - 1]))) --stem;
    if (stem < key.size()) {
        for (const ParameterEntry& entry : ParameterTable) {
            if (entry.block == ParameterBlock::Placement && nameKey(entry.name) == key.substr(0, stem)) {
                return key.substr(0, stem);
            }
        }
    }
    return key;
}

// The table entry a name line stands for, or nullptr for a name the table
// does not know (names are not interpreted: those are left alone).
const ParameterEntry* entryNamed(const std::string& name) {
    const std::string key = nameKey(name);
    for (const ParameterEntry& entry : ParameterTable) {
        if (nameKey(entry.name) == key) return &entry;
    }
    return nullptr;
}

// The name lines compared with the table: the positions whose name line is
// the name of another position, and, where the first parameter after the
// placements is found at another position, the count of placement blocks
// that the names suggest.
struct NameFindings {
    std::vector<bool> misplaced;                       // per value position
    std::size_t shiftedFrom = std::string::npos;       // from this position on the layout is off
    std::string countHint;                             // "ConfigurationCount is 1 but the names suggest 2 ..."

    bool explains(std::size_t position) const {
        return position >= shiftedFrom || (position < misplaced.size() && misplaced[position]);
    }
};

NameFindings compareNames(const ParameterSet& parameters, int n) {
    NameFindings findings;
    const std::size_t used = std::min(valuesUsed(n), parameters.Names.size());
    findings.misplaced.assign(used, false);
    for (std::size_t v = 0; v < used; ++v) {
        const ParameterEntry* named = entryNamed(parameters.Names[v]);
        findings.misplaced[v] = named != nullptr && named != slotAt(v, n).entry;
    }
    // The run block starts at 2 + 3n': the first name of it found in the file
    // tells n'.
    for (std::size_t v = HeadParameterCount; v < parameters.Names.size(); ++v) {
        const ParameterEntry* named = entryNamed(parameters.Names[v]);
        if (named == nullptr || named->block != ParameterBlock::Run) continue;
        const std::size_t j = static_cast<std::size_t>(named - ParameterTable) - HeadParameterCount - PlacementParameterCount;
        if (v < HeadParameterCount + j || (v - HeadParameterCount - j) % PlacementParameterCount != 0) break;
        const std::size_t suggested = (v - HeadParameterCount - j) / PlacementParameterCount;
        if (suggested != static_cast<std::size_t>(n) && suggested <= static_cast<std::size_t>(MaxConfigurations)) {
            findings.countHint = "ConfigurationCount is " + std::to_string(n) + " but the names suggest " +
                                 std::to_string(suggested) + " placement block" + (suggested == 1 ? "" : "s");
            findings.shiftedFrom = HeadParameterCount + PlacementParameterCount * std::min<std::size_t>(suggested, n);
        }
        break;
    }
    return findings;
}

// "the name line reads 'MapSize'; ConfigurationCount is 1 but ...": what the
// names say about value `position`, for a refusal; empty when nothing.
std::string nameHint(const ParameterSet& parameters, const NameFindings& findings, std::size_t position) {
    if (!findings.explains(position)) return {};
    std::string hint;
    if (position < parameters.Names.size()) hint = "its name line reads '" + parameters.Names[position] + "'";
    if (!findings.countHint.empty()) hint += (hint.empty() ? "" : ": ") + findings.countHint;
    return hint;
}

// "the last line, Seed3 = 4, has no line feed and is not read", or empty
// when the file ends with a line feed (or with blanks only).
std::string unreadLastLine(const ParameterSet& parameters) {
    const long line = parameters.UnreadLastLineNumber;
    if (line == 0 || isBlank(parameters.UnreadLastLine)) return {};
    std::string what = "'" + parameters.UnreadLastLine + "'";
    const long firstValueLine = FirstNameLine + 1;
    if (line >= firstValueLine && (line - firstValueLine) % 2 == 0 && !parameters.Names.empty()) {
        what = parameters.Names.back() + " = " + parameters.UnreadLastLine;
    }
    return "the last line, " + what + ", has no line feed and is not read";
}

// The values of one parameter file with n configurations, read by position,
// and the one-line refusal that names the file, the line and the parameter,
// and what the name lines say where they show the values misplaced.
class ValueReader {
public:
    ValueReader(const ParameterSet& parameters, const std::string& fileName, int n, const NameFindings& names)
        : parameters_(parameters), fileName_(fileName), n_(n), names_(names) {}

    // The position of parameter p (for a placement parameter, of placement k).
    std::size_t at(Parameter p, int k = 0) const { return positionOf(p, n_, k); }

    double value(std::size_t position) const { return parameters_.Values[position]; }

    // The value truncated toward zero; refused when it does not fit.
    std::int32_t integer(std::size_t position) const {
        const double v = value(position);
        if (!fitsInt32(v)) refuse(position, "which does not fit a signed 32-bit integer (-2147483648 to 2147483647)");
        return static_cast<std::int32_t>(v);
    }

    [[noreturn]] void refuse(std::size_t position, const std::string& reason) const {
        const double v = value(position);
        std::string shown = valueText(v);
        // An integer parameter with a fraction: show what it was taken as.
        if (isInteger(position) && fitsInt32(v) && static_cast<double>(static_cast<std::int32_t>(v)) != v) {
            shown += " (taken as " + std::to_string(static_cast<std::int32_t>(v)) + ")";
        }
        const std::string hint = nameHint(parameters_, names_, position);
        throw InputError(fileName_ + " " + parameterAt(position, n_) + " is " + shown + ", " + reason +
                         (hint.empty() ? "" : "; " + hint));
    }

private:
    bool isInteger(std::size_t position) const {
        const ParameterSlot slot = slotAt(position, n_);
        return slot.entry != nullptr && slot.entry->kind == ParameterKind::Integer;
    }

    const ParameterSet& parameters_;
    const std::string& fileName_;
    int n_;
    const NameFindings& names_;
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
            // A line longer than the limit is refused without reading the rest
            // of it (a file without line feeds may never end); one character
            // more is read for the carriage return of a line end.
            if (line.size() > MaxLineLength + 1 || (line.size() == MaxLineLength + 1 && line.back() != '\r')) {
                throw InputError(fileName + " line " + std::to_string(lineNumber + 1) +
                                 ": the line is longer than " + std::to_string(MaxLineLength) +
                                 " characters, at most " + std::to_string(MaxLineLength) + " are supported");
            }
        }
        if (std::ferror(file.get())) {
            throw InputError(fileName + ": cannot read the parameter file: " + std::strerror(errno));
        }
        if (!ended && line.empty()) break;
        ++lineNumber;
        // A carriage return before the line feed belongs to the line end.
        if (ended && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > MaxLineLength) {
            throw InputError(fileName + " line " + std::to_string(lineNumber) + ": the line is longer than " +
                             std::to_string(MaxLineLength) + " characters, at most " +
                             std::to_string(MaxLineLength) + " are supported");
        }
        // A last line without a line feed is not taken; it is kept for the
        // messages.
        if (!ended) {
            parameters.UnreadLastLine = line;
            parameters.UnreadLastLineNumber = lineNumber;
            break;
        }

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
            parameters.Values.push_back(decimalPrefix(line).value);
            parameters.ValueLines.push_back(line);
        }
    }
    return parameters;
}

namespace {

// ---------------------------------------------------------------------------
// Findings that do not stop the run

std::string warningAt(const std::string& fileName, long line, const std::string& text) {
    return "Warning: " + fileName + " line " + std::to_string(line) + ": " + text;
}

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
    const double tanAlpha = std::tan(toRadians(c.ExitAngle));
    const double inlet = b - std::hypot(ax, ay);
    const double exit = b + az * c.TubeLength - std::hypot(ax + az * tanAlpha, ay);
    return std::min(inlet, exit);
}

// What the lines of the file say: misplaced names, value lines that are not
// plainly one number, a last line without a line feed, a Path without '/'.
void addFileWarnings(const ParameterSet& parameters, int n, const NameFindings& names, const std::string& fileName,
                     std::vector<std::string>& warnings) {
    const std::size_t used = valuesUsed(n);

    // Names that belong to other positions.
    const auto nameLine = [](std::size_t v) { return valueLine(v) - 1; };
    if (!names.countHint.empty()) {
        const std::size_t v = names.shiftedFrom;
        warnings.push_back(warningAt(fileName, nameLine(v),
                                     "the name line reads '" + parameters.Names[v] + "' where the table expects " +
                                         describeParameter(v, n) + ": " + names.countHint +
                                         "; the values are taken by position"));
    } else {
        for (std::size_t v = 0; v < names.misplaced.size(); ++v) {
            if (!names.misplaced[v]) continue;
            warnings.push_back(warningAt(fileName, nameLine(v),
                                         "the name line reads '" + parameters.Names[v] + "' where the table expects " +
                                             describeParameter(v, n) + "; the values are taken by position, so " +
                                             "the value below it is read as " + slotAt(v, n).entry->name));
        }
    }

    // Value lines that are not plainly one number.
    for (std::size_t v = 0; v < used && v < parameters.ValueLines.size(); ++v) {
        const std::string& line = parameters.ValueLines[v];
        const DecimalPrefix number = decimalPrefix(line);
        const std::string shown = describeParameter(v, n) + " '" + line + "'";
        if (!number.found) {
            warnings.push_back(warningAt(fileName, valueLine(v), shown + " holds no number and is read as 0"));
        } else if (!isBlank(line, number.end)) {
            warnings.push_back(warningAt(fileName, valueLine(v),
                                         shown + " is read as " + valueText(number.value) +
                                             "; the text after the number is ignored"));
        }
    }

    const std::string unread = unreadLastLine(parameters);
    if (!unread.empty()) {
        warnings.push_back(warningAt(fileName, parameters.UnreadLastLineNumber, unread + "; end it with a line feed"));
    }

    const std::string& Path = parameters.Path;
    if (!Path.empty() && Path.back() != '/') {
        warnings.push_back(warningAt(fileName, 1,
                                     "Path '" + Path + "' does not end with '/', so the result files are named '" +
                                         Path + "' followed by their names (" + Path +
                                         "Image_Config1.txt ...) instead of lying in a directory; end Path with '/'"));
    }

}

// What the values mean: angle bins that do not divide 360, a substrate plane
// that cuts the tube.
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

// ---------------------------------------------------------------------------
// Refusals of the run as a whole

// Path as a message shows it: a NUL byte as \0.
std::string shownPath(const std::string& Path) {
    std::string shown;
    for (char ch : Path) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    return shown;
}

// The bytes that the run's tallies take: the maps of the placements in use,
// the two angular histograms and the per-plane arrays (the plane positions
// twice, in the configuration and in the tallies).
double runMemoryBytes(const RunConfiguration& c) {
    using Cell = decltype(CountGrid::cells)::value_type;
    const double mapCells = static_cast<double>(c.ConfigurationCount) * c.MapCells * static_cast<double>(c.MapCells);
    const double histogramCells = 2.0 * 3.0 * c.AngleBinCount;
    const double perPlane = 8.0 * c.ProfilePlaneCount;
    return (mapCells + histogramCells) * sizeof(Cell) + perPlane * sizeof(double);
}

double physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return HUGE_VAL;  // unknown: the allocations themselves are checked
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}

std::string gigabytes(double bytes) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
    return text;
}

}  // namespace

std::string memoryRefusal(const RunConfiguration& c, const std::string& fileName) {
    return fileName + ": not enough memory for " + std::to_string(c.ConfigurationCount) +
           " substrate maps of MapCells " + std::to_string(c.MapCells) + " by " + std::to_string(c.MapCells) +
           " cells and " + std::to_string(c.ProfilePlaneCount) + " sampling planes (" +
           gigabytes(runMemoryBytes(c)) + " needed, this machine has " + gigabytes(physicalMemoryBytes()) + ")";
}

RunConfiguration makeRunConfiguration(const ParameterSet& parameters, const std::string& fileName,
                                      std::vector<std::string>* warnings) {
    const std::vector<double>& values = parameters.Values;
    constexpr std::size_t BaseValueCount = valuesUsed(0);
    const std::string unread = unreadLastLine(parameters);
    const std::string unreadNote = unread.empty() ? "" : "; " + unread;

    // The count of configurations fixes the layout of everything after it.
    if (values.size() < static_cast<std::size_t>(HeadParameterCount)) {
        throw InputError(fileName + " " + parameterAt(values.size(), 0) + " is missing: " +
                         std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") +
                         " found, at least " + std::to_string(BaseValueCount) + " needed" + unreadNote);
    }
    RunConfiguration c;
    {
        const NameFindings none;
        const ValueReader first(parameters, fileName, 0, none);
        const std::size_t count = first.at(Parameter::ConfigurationCount);
        if (!std::isfinite(first.value(count))) first.refuse(count, "a value must be a finite number");
        c.ConfigurationCount = first.integer(count);
        if (c.ConfigurationCount < 0) first.refuse(count, "the number of substrate configurations cannot be negative");
        if (c.ConfigurationCount > MaxConfigurations) {
            first.refuse(count, "at most " + std::to_string(MaxConfigurations) + " substrate configurations are supported");
        }
    }
    const int n = c.ConfigurationCount;
    c.ValuesUsed = static_cast<int>(valuesUsed(n));
    const NameFindings names = compareNames(parameters, n);
    if (warnings != nullptr) addFileWarnings(parameters, n, names, fileName, *warnings);
    const std::size_t needed = static_cast<std::size_t>(c.ValuesUsed);
    if (values.size() < needed) {
        const std::string hint = names.countHint.empty() ? "" : "; " + names.countHint;
        throw InputError(fileName + " " + parameterAt(values.size(), n) + " is missing: " +
                         std::to_string(values.size()) + " values found, " + std::to_string(needed) +
                         " needed (26 + 3n with ConfigurationCount n = " + std::to_string(n) + ")" + hint + unreadNote);
    }

    // Every result file name is Path followed by a bare name.
    const std::size_t nul = parameters.Path.find('\0');
    if (nul != std::string::npos) {
        throw InputError(fileName + " line 1: Path \"" + shownPath(parameters.Path) + "\" holds a NUL byte at character " +
                         std::to_string(nul + 1) + ", which no file name can hold");
    }
    const std::string longest = longestResultFileName(parameters.Path, n);
    if (longest.size() > MaxFileNameLength) {
        throw InputError(fileName + " line 1: Path is " + std::to_string(parameters.Path.size()) +
                         " characters long, so the result file name Path + \"" +
                         longest.substr(parameters.Path.size()) + "\" would be " + std::to_string(longest.size()) +
                         " characters, at most " + std::to_string(MaxFileNameLength) + " are supported");
    }
    const ValueReader r(parameters, fileName, n, names);
    // A number beyond the range of a double (1e999) reads as infinity.
    for (std::size_t v = 0; v < needed; ++v) {
        if (!std::isfinite(r.value(v))) r.refuse(v, "a value must be a finite number");
    }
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
    if (c.TubeLength < 0.0) r.refuse(r.at(Parameter::TubeLength), "the tube length cannot be negative");
    // At 90 degrees the exit face, or the hole axis, lies along the tube axis.
    if (!(std::fabs(c.ExitAngle) < 90.0)) {
        r.refuse(r.at(Parameter::ExitAngle),
                 "the tilt of the exit face must be between -90 and 90 degrees (at 90 the face lies along the tube)");
    }
    if (c.HoleEnabled && !(std::fabs(c.HoleAngle) < 90.0)) {
        r.refuse(r.at(Parameter::HoleAngle),
                 "the angle of the hole must be between -90 and 90 degrees (at 90 its axis lies along the tube)");
    }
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
    if (n > 0 && !(c.MapSize > 0.0)) {
        r.refuse(r.at(Parameter::MapSize), "the side length of the substrate map must be above 0");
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
    // Sizes taken from the parameters: refused before any memory is taken.
    if (runMemoryBytes(c) > physicalMemoryBytes()) throw InputError(memoryRefusal(c, fileName));

    // Sampling planes from the inlet (z = 0) to the far end of the tilted exit.
    const double span = c.TubeLength + std::tan(toRadians(c.ExitAngle));
    const double intervals = static_cast<double>(c.ProfilePlaneCount - 1);
    try {
        c.PlanePositions.resize(static_cast<std::size_t>(c.ProfilePlaneCount));
    } catch (const std::exception&) {  // bad_alloc, or a size beyond what a vector can hold
        throw InputError(memoryRefusal(c, fileName));
    }
    for (std::int32_t i = 0; i < c.ProfilePlaneCount; ++i) {
        c.PlanePositions[static_cast<std::size_t>(i)] = (static_cast<double>(i) * span) / intervals;
    }

    if (warnings != nullptr) addGeometryWarnings(c, fileName, *warnings);
    return c;
}

void seedRandomStreams(const RunConfiguration& configuration) {
    for (int j = 0; j < RandomStreamCount; ++j) setStreamState(j, configuration.Seeds[j]);
}

}  // namespace tubeflow
