/*
 * Reads, checks and writes the tab-separated log of runs. On reading, each line is split and
 * passed through strict field readers, then the parallel runs are compared with one another for
 * molecules drawn twice; the first problem found ends the reading with an error that names it. On
 * writing, the fields are put out in the order and spelling that the readers demand, so the two
 * directions have to be changed together.
 */
#include "results/run_log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

#include "results/format.h"
#include "results/read_back.h"
#include "results/read_back_file.h"
#include "results/result_file.h"
#include "results/statistics_export.h"
#include "results/tallies.h"
#include "results/text_buffer.h"

namespace tubeflow {

namespace {

const char* const Heading =
    "Start\tMode\tSeed0\tSeed1\tSeed2\tSeed3\tKey\tFirstMolecule\tNextMolecule\tMolecules\tTransmitted\tVersion";
// Has to agree with the columns of Heading and with the fixed indices f[0] to f[11] in readLine.
constexpr std::size_t FieldCount = 12;
// The most lines a run log is read for, and the longest one: a line of 12
// fields of numbers and the program's version, with room to spare.
constexpr std::uint64_t MaxRunLogLines = 1000000;
constexpr std::size_t MaxRunLogLineLength = 1024;

// These words are the ones readLine compares field 2 with; a spelling changed here alone would
// make the next run refuse the log.
const char* modeName(RunMode mode) {
    switch (mode) {
    case RunMode::Reference: return "reference";
    case RunMode::Parallel: return "parallel";
    case RunMode::Earlier: break;
    }
    return "earlier";
}

// Pads to eight lowercase digits, the width and case that readKey insists on: 255 becomes
// 000000ff.
std::string hexWord(std::uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", word);
    return text;
}

// Refuses the signs and leading blanks that strtoull would let through. Twenty characters are
// enough for the largest 64-bit number, 18446744073709551615.
bool digitsOnly(const std::string& text, const char* allowed = "0123456789") {
    return !text.empty() && text.size() <= 20 && text.find_first_not_of(allowed) == std::string::npos;
}

// errno is cleared first because a successful strtoull leaves an old value in it. The range test
// is still needed after the length test: twenty nines pass digitsOnly but overflow 64 bits.
bool readUnsigned(const std::string& text, std::uint64_t& value, int base = 10) {
    if (!digitsOnly(text, base == 16 ? "0123456789abcdef" : "0123456789")) return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, base);
    return errno != ERANGE;
}

// The minus sign is split off first, since readUnsigned takes digits only; a lone "-" leaves an
// empty text and is refused. The limit on the magnitude lets -2147483648 read.
bool readSeed(const std::string& text, std::int64_t& value) {
    const bool negative = !text.empty() && text[0] == '-';
    std::uint64_t magnitude = 0;
    if (!readUnsigned(negative ? text.substr(1) : text, magnitude) || magnitude > 2147483648u) return false;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// A count up to 2^53 written as digits, or, with copies that walk, a sum of
// copy weights: digits, a point and the digits of a multiple of
// 2^-CopyUnitBits.
bool readCount(const std::string& text, double& value) {
    // Without a point, find gives npos and substr(0, npos) is the whole text, so both forms share
    // the check of the leading digits.
    const std::size_t point = text.find('.');
    std::uint64_t n = 0;
    if (!readUnsigned(text.substr(0, point), n) || static_cast<double>(n) > LargestCount) return false;
    value = static_cast<double>(n);
    if (point == std::string::npos) return true;
    const std::string fraction = text.substr(point + 1);
    if (fraction.empty() || !digitsOnly(fraction, "0123456789")) return false;
    value = std::strtod(text.c_str(), nullptr);
    // Scaling by a power of two is exact here, so a multiple of the unit becomes a whole number
    // and anything else keeps a fraction. If CopyUnitBits were 3, 2.125 would give 17 and pass,
    // while 2.1 would give about 16.8 and be refused.
    const double units = std::ldexp(value, CopyUnitBits);
    return std::trunc(units) == units && units <= LargestCount;
}

bool readKey(const std::string& text, PhiloxKey& key) {
    std::uint64_t k0 = 0, k1 = 0;
    // Two words of eight digits and one blank make 17 characters. The length is tested first, so
    // that text[8] and substr(9) stay within the text; key is assigned only when both words read.
    if (text.size() != 17 || text[8] != ' ' || !readUnsigned(text.substr(0, 8), k0, 16) ||
        !readUnsigned(text.substr(9), k1, 16)) {
        return false;
    }
    key = {static_cast<std::uint32_t>(k0), static_cast<std::uint32_t>(k1)};
    return true;
}

// A time as runLogTime writes it: 2026-12-18T22:40:00Z.
bool isLogTime(const std::string& text) {
    // Each d stands for one digit and the other characters for themselves. Only the form is
    // compared, not the calendar.
    const std::string form = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != form[i]) return false;
    }
    return true;
}

// One line of the log; "" when it reads, else what is wrong with it.
std::string readLine(const std::vector<std::string>& f, RunLogLine& line) {
    // Has to come before the rest, which indexes the fields without further checks.
    if (f.size() != FieldCount) return "has " + std::to_string(f.size()) + " fields, not 12";
    if (f[0] != "-" && !isLogTime(f[0])) return "field 1 is not a start time (2026-12-18T22:40:00Z) or -";
    if (f[11].empty() || f[11].size() > 32 || f[11].find_first_not_of("0123456789.-") != std::string::npos) {
        return "field 12 is not a version number";
    }
    line.start = f[0];
    if (f[1] == "reference") line.mode = RunMode::Reference;
    else if (f[1] == "parallel") line.mode = RunMode::Parallel;
    else if (f[1] == "earlier") line.mode = RunMode::Earlier;
    else return "has the mode \"" + f[1] + "\", not reference, parallel or earlier";
    // From here on, a field that applies to the mode must read, and one that does not must be
    // exactly "-", so a line cannot carry values of another mode.
    const bool seeded = line.mode != RunMode::Earlier;
    for (std::size_t j = 0; j < 4; ++j) {
        if (seeded ? !readSeed(f[2 + j], line.seeds[j]) : f[2 + j] != "-") return "field " + std::to_string(3 + j) + " is not a seed";
    }
    const bool parallel = line.mode == RunMode::Parallel;
    if (parallel ? !readKey(f[6], line.key) : f[6] != "-") return "field 7 is not a key";
    // The range is half open, so equal indices are accepted and mean a run that added no molecule.
    // Refusing next below first also keeps the unsigned subtraction further down from wrapping
    // round.
    if (parallel ? !readUnsigned(f[7], line.firstMolecule) || !readUnsigned(f[8], line.nextMolecule) ||
                       line.nextMolecule < line.firstMolecule
                 : f[7] != "-" || f[8] != "-") {
        return "fields 8 and 9 are not the molecule indices of the run";
    }
    if (!readCount(f[9], line.molecules) || !readCount(f[10], line.transmitted) ||
        line.transmitted > line.molecules) {
        return "fields 10 and 11 are not the molecules and transmitted molecules it added";
    }
    // A parallel run is a prefix of molecule indices: it added every one of
    // them, and no other.
    if (parallel && line.molecules != static_cast<double>(line.nextMolecule - line.firstMolecule)) {
        // For example, indices 1000 and 1500 need 500 in field 10.
        return "fields 8 to 10 do not agree: molecules " + f[7] + " to " + f[8] + " - 1 are " +
               std::to_string(line.nextMolecule - line.firstMolecule) + ", but the run added " + f[9];
    }
    line.version = f[11];
    return "";
}

std::string lineText(const RunLogLine& line) {
    const bool seeded = line.mode != RunMode::Earlier;
    const bool parallel = line.mode == RunMode::Parallel;
    std::string text = line.start + "\t" + modeName(line.mode);
    for (const std::int64_t seed : line.seeds) text += "\t" + (seeded ? std::to_string(seed) : std::string("-"));
    text += "\t" + (parallel ? hexWord(line.key[0]) + " " + hexWord(line.key[1]) : std::string("-"));
    text += "\t" + (parallel ? std::to_string(line.firstMolecule) : std::string("-"));
    text += "\t" + (parallel ? std::to_string(line.nextMolecule) : std::string("-"));
    TextBuffer counts;
    // Tabs go before, between and after the two counts, so the version can follow directly.
    counts.put('\t').exactCount(line.molecules, 6).put('\t').exactCount(line.transmitted, 6).put('\t');
    return text + std::string(counts.text()) + line.version;
}

// No two runs of the parallel mode draw the same molecule of one key: ""
// when none does, otherwise what the later line (its number in `number`)
// draws again.
std::string moleculesDrawnTwice(const std::vector<RunLogLine>& lines, std::size_t& number) {
    // Molecules first up to next - 1 of one key, with the line of the log that drew them.
    struct Range {
        PhiloxKey key;
        std::uint64_t first, next;
        std::size_t line;
    };
    std::vector<Range> ranges;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const RunLogLine& line = lines[k];
        if (line.mode == RunMode::Parallel && line.nextMolecule > line.firstMolecule) {
            ranges.push_back({line.key, line.firstMolecule, line.nextMolecule, k + 2});
        }
    }
    // Once sorted by key and first molecule, comparing neighbours is enough: if no range starts
    // before the end of the one ahead of it, no two ranges of a key overlap. 0 to 100 and 100 to
    // 200 only touch, while a further 150 to 250 overlaps the second.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.key != b.key ? a.key < b.key : a.first != b.first ? a.first < b.first : a.line < b.line;
    });
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        const Range& a = ranges[k - 1];
        const Range& b = ranges[k];
        if (a.key != b.key || b.first >= a.next) continue;
        const Range& later = a.line > b.line ? a : b;
        const Range& earlier = a.line > b.line ? b : a;
        number = later.line;
        return "draws molecules " + std::to_string(later.first) + " to " + std::to_string(later.next) + " - 1 of key " +
               hexWord(later.key[0]) + " " + hexWord(later.key[1]) + ", which line " + std::to_string(earlier.line) +
               " drew too: molecules would be counted twice";
    }
    return "";
}

}  // namespace

// A missing file is no error: present stays false and lines empty. After a failure the lines read
// so far remain in the result, so error has to be looked at before lines is used.
RunLog readRunLog(const std::string& Path) {
    RunLog log;
    const std::string name = resultFileName(Path, RunLogFileName);
    ReadBackFile file(name, {(MaxRunLogLines + 1) * (MaxRunLogLineLength + 2), MaxRunLogLineLength});
    log.present = !file.missing();
    if (!log.present) return log;
    std::size_t number = 0;
    // Holds number by reference, so the message names the line reached at the time of the call.
    const auto refuse = [&](const std::string& what) {
        log.error = name + " line " + std::to_string(number) + " " + what +
                    "; refusing to continue the earlier run, every file is left as it was";
        return log;
    };
    for (std::string_view text; file.next(text);) {
        ++number;
        if (number > MaxRunLogLines) return refuse("is one line too many for a run log");
        if (number == 1) {
            if (text != Heading) return refuse("is not the heading of a run log");
            continue;
        }
        RunLogLine line;
        const std::string wrong = readLine(splitFields(std::string(text), '\t'), line);
        if (!wrong.empty()) return refuse(wrong);
        log.lines.push_back(line);
    }
    // The loop also ends when reading fails, so this is asked before the test for an empty file;
    // otherwise a failure on the first line would be reported as an empty log.
    if (!file.failure().empty()) {
        log.error = name + " " + file.failure() + "; refusing to continue the earlier run, every file is left as it was";
        return log;
    }
    if (number == 0) {
        log.error = name + " is empty: it holds not even the heading of a run log; refusing to continue the earlier "
                           "run, every file is left as it was";
        return log;
    }
    // number is reused as an output here: it moves from the last line read to the line that
    // repeats molecules, which refuse then names.
    const std::string drawnTwice = moleculesDrawnTwice(log.lines, number);
    if (!drawnTwice.empty()) return refuse(drawnTwice);
    return log;
}

// The new file replaces the old log, so lines must hold the earlier runs as well as the new one.
// With a set, true means only that the temporary is complete; the log changes when the set is
// published.
bool writeRunLog(const std::string& Path, const std::vector<RunLogLine>& lines, ResultSet* set) {
    ResultFile file(resultFileName(Path, RunLogFileName), set);
    std::ostream& out = file.stream();
    out << Heading << '\n';
    for (const RunLogLine& line : lines) out << lineText(line) << '\n';
    return file.commit();
}

// If the time cannot be converted, the "-" stays, which readLine accepts as a start.
std::string runLogTime(std::time_t time) {
    std::tm utc{};
    char text[32] = "-";
    if (gmtime_r(&time, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Searches from the end. k is already one more than the index, and the heading adds another: a
// match in lines[0] returns 2.
std::size_t lastParallelLine(const RunLog& log) {
    for (std::size_t k = log.lines.size(); k > 0; --k) {
        if (log.lines[k - 1].mode == RunMode::Parallel) return k + 1;
    }
    return 0;
}

}  // namespace tubeflow
