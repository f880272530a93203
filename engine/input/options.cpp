/*
 * Reads the command line into an Options record, throws UsageError for what it cannot accept, and
 * tells which instruction sets and how many cores the process can use. parseOptions walks the
 * arguments once from left to right, looks each option up in a table and lets that row's handler
 * check the value and store it. Handlers see one option at a time, so rules between options wait
 * until the loop is over and test the flags that the handlers set. Whole numbers are checked
 * character by character before conversion, because strtol would also take leading blanks and
 * signs.
 */
#include "engine/input/options.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <hwy/targets.h>

#ifndef TUBEFLOW_VERSION
#define TUBEFLOW_VERSION "unknown"
#endif

namespace tubeflow {

namespace {

// One option of the table: its name, whether it takes a value, and what it
// sets. The handler throws UsageError for a bad value.
struct OptionRule {
    const char* name;
    bool takesValue;
    // A plain function pointer: the lambdas in the table convert to it only while they capture
    // nothing. An option without a value gets an empty string.
    void (*apply)(Options& options, const std::string& value);
};

// "N" (1 or more) or "all".
void applyThreads(Options& options, const std::string& value) {
    // Giving --threads at all, with a number or with \"all\", switches on the parallel mode that
    // the checks at the end of parseOptions ask for.
    options.parallel = true;
    if (value == "all") {
        // 0 stands for all cores; it cannot be confused with a typed number, as the range test
        // below refuses 0.
        options.threads = 0;
        return;
    }
    // A sign, a blank or a unit makes digits false and n 0, so "+4" and "4x" are refused, while
    // "08" gives 8.
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    errno = 0;
    const long n = digits ? std::strtol(value.c_str(), nullptr, 10) : 0;
    if (!digits || errno == ERANGE || n < 1 || n > 4096) {
        throw UsageError("--threads takes a number of threads from 1 to 4096 or \"all\", not \"" + value + "\"");
    }
    options.threads = static_cast<int>(n);
}

void applyBlockSize(Options& options, const std::string& value) {
    // At most five digits reach strtol, so it cannot overflow and needs no errno test; "99999"
    // converts and then fails the range.
    const bool digits = !value.empty() && value.size() < 6 && value.find_first_not_of("0123456789") == std::string::npos;
    const long n = digits ? std::strtol(value.c_str(), nullptr, 10) : 0;
    if (n < 1 || n > 4096) throw UsageError("--block takes a number of molecules from 1 to 4096, not \"" + value + "\"");
    options.blockSize = static_cast<int>(n);
    options.blockGiven = true;
}

// "1%" or "0.01": digits with at most one decimal point, a '%' directly
// after them for a percentage; above 0 and below 100 %.
void applyTargetError(Options& options, const std::string& value) {
    const bool percent = !value.empty() && value.back() == '%';
    const std::string number = percent ? value.substr(0, value.size() - 1) : value;
    const std::size_t point = number.find('.');
    // Only digits and one point may reach strtod, which would also take "1e-3", "inf" or a
    // hexadecimal number. ".5" and "5." pass, "." and "1.2.3" do not.
    const bool digits = !number.empty() && number != "." && number.find_first_not_of("0123456789.") == std::string::npos &&
                        (point == std::string::npos || number.find('.', point + 1) == std::string::npos);
    // "1%" gives 1 / 100 = 0.01, the same as "0.01". Malformed text gives 0, which the test below
    // refuses.
    const double fraction = digits ? std::strtod(number.c_str(), nullptr) / (percent ? 100.0 : 1.0) : 0.0;
    // "1" without a percent sign is the fraction 1, or 100 %, and is refused just like "100%".
    if (!(fraction > 0.0 && fraction < 1.0)) {
        std::string message = "--target-error takes a relative error above 0 and below 100 %, as a percentage (1%) or a "
                              "fraction (0.01), not \"" + value + "\"";
        // "5" or "5 %": a percentage meant.
        const std::size_t blank = value.find(' ');
        // For "5 %" passed as one word, number is "5 " with its blank, so the part before the
        // blank is taken instead.
        const std::string head = blank == std::string::npos ? number : value.substr(0, blank);
        const bool spacedPercent =
            blank != std::string::npos && value.find_first_not_of(' ', blank) == value.size() - 1 && percent;
        const bool plainNumber = !head.empty() && head.find_first_not_of("0123456789.") == std::string::npos;
        const double asPercent = plainNumber ? std::strtod(head.c_str(), nullptr) : 0.0;
        // "5" and "5 %" both get the hint to write 5%. "150" gets none, as 150 percent would be
        // refused as well.
        if (plainNumber && (spacedPercent || (!percent && digits)) && asPercent > 0.0 && asPercent < 100.0) {
            message += "; for " + head + " percent write " + head + "%";
        }
        throw UsageError(message);
    }
    options.targetError = fraction;
}

// "K", a power of two from 1 to 1024, or "auto".
void applyCopies(Options& options, const std::string& value) {
    options.copiesGiven = true;
    if (value == "auto") {
        options.copiesAuto = true;
        options.copies = 0;
        return;
    }
    const bool digits = !value.empty() && value.size() < 6 && value.find_first_not_of("0123456789") == std::string::npos;
    const long n = digits ? std::strtol(value.c_str(), nullptr, 10) : 0;
    // n & (n - 1) clears the lowest set bit, so for a positive n it is 0 just for powers of two: 8
    // & 7 = 0, but 12 & 11 = 8. n = 1 passes, as 1 & 0 = 0.
    if (n < 1 || n > 1024 || (n & (n - 1)) != 0) {
        throw UsageError("--copies takes a power of two from 1 to 1024 (1, 2, 4, ..., 1024) or \"auto\", not \"" +
                         value + "\"");
    }
    options.copies = static_cast<int>(n);
    // Takes back an earlier "--copies auto" on the same command line, so the last one given holds.
    options.copiesAuto = false;
}

// A number of the command line: the whole text is one finite decimal number.
bool readNumber(const std::string& text, double& number) {
    // strtod skips leading blanks, so they are refused here. The cast is needed because isspace is
    // undefined for most negative char values.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    number = std::strtod(text.c_str(), &end);
    // The test of end rules out trailing characters, as in "2x"; errno catches values too large or
    // too small for a double, and isfinite the words inf and nan, which strtod accepts.
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(number);
}

// "X0,X1,Y0,Y1" in tube radii, X0 < X1 and Y0 < Y1.
void applyRegion(Options& options, const std::string& value) {
    // --region and --centre fill the same four bounds and share this flag, so a second use of
    // either is refused rather than overriding the first.
    if (options.regionGiven) throw UsageError("give one of --region and --centre, once");
    double bounds[4];
    std::size_t from = 0;
    int read = 0;
    for (; read < 4 && from <= value.size(); ++read) {
        const std::size_t comma = value.find(',', from);
        const std::string field = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!readNumber(field, bounds[read])) break;
        // One past the end marks that the last field had no comma after it. For "-2,2,-2,2", 9
        // characters long, from goes 3, 5, 8 and then 10.
        from = comma == std::string::npos ? value.size() + 1 : comma + 1;
    }
    // The order of the tests matters: bounds is uninitialised beyond what was read, so it is
    // compared only once read is known to be 4. With a fifth field, from stops short of size + 1
    // and the text is refused.
    if (read != 4 || from != value.size() + 1 || !(bounds[0] < bounds[1]) || !(bounds[2] < bounds[3])) {
        throw UsageError("--region takes X0,X1,Y0,Y1 in tube radii with X0 < X1 and Y0 < Y1 (as -2,2,-2,2), not \"" +
                         value + "\"");
    }
    std::copy(bounds, bounds + 4, options.region);
    options.regionGiven = true;
    options.regionOption = "--region " + value;
}

// "S": the square of side S around the map centre.
void applyCentre(Options& options, const std::string& value) {
    if (options.regionGiven) throw UsageError("give one of --region and --centre, once");
    double side = 0.0;
    if (!readNumber(value, side) || !(side > 0.0)) {
        throw UsageError("--centre takes the side of a square around the map centre in tube radii, above 0, not \"" +
                         value + "\"");
    }
    // The bounds are stored as X0, X1, Y0, Y1, so a side of 3 gives -1.5, 1.5, -1.5, 1.5.
    options.region[0] = options.region[2] = -side / 2;
    options.region[1] = options.region[3] = side / 2;
    options.regionGiven = true;
    options.regionOption = "--centre " + value;
}

// "N": transmitted molecules in all, 1 to 2^53 (whole counts in doubles).
void applyTotal(Options& options, const std::string& value) {
    // 2^53 = 9007199254740992 has 16 digits, so this length admits the limit and still keeps
    // strtoll from overflowing. Leading zeros count towards the 16.
    const bool digits = !value.empty() && value.size() <= 16 && value.find_first_not_of("0123456789") == std::string::npos;
    const long long n = digits ? std::strtoll(value.c_str(), nullptr, 10) : 0;
    if (n < 1 || n > (1LL << 53)) {
        throw UsageError("--total takes the number of transmitted molecules the result set is to hold in all, a whole "
                         "number from 1 to 2^53, not \"" + value + "\"");
    }
    options.total = n;
}

void applyIsa(Options& options, const std::string& value) {
    for (const Isa isa : {Isa::Auto, Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
        if (value != isaName(isa)) continue;
        if (!isaAvailable(isa)) {
            // isaAvailable returns true for Auto and Scalar, so only the two vector paths get here
            // and a choice between two texts is enough.
            throw UsageError("--isa " + value + ": this processor has no " +
                             (isa == Isa::Avx2 ? "AVX2 with FMA" : "AVX-512 (F, VL, DQ, BW)") +
                             "; it runs --isa " + isaName(chosenIsa(Isa::Auto)) + " and the paths below it");
        }
        options.isa = isa;
        options.isaGiven = true;
        return;
    }
    throw UsageError("--isa takes scalar, avx2, avx512 or auto, not \"" + value + "\"");
}

void applyCheckpointEvery(Options& options, const std::string& value) {
    // "off" arrives as 0 seconds. It still counts as given, so it too needs --threads.
    options.checkpointSeconds = parseDuration("--checkpoint-every", value);
    options.checkpointGiven = true;
}

// A new option needs a row here and, because the help is written by hand, its lines in usageText.
// The order of the rows does not matter, since names are compared whole and no two are the same.
const OptionRule OptionRules[] = {
    {"--checkpoint-every", true, applyCheckpointEvery},
    {"--isa", true, applyIsa},
    {"--copies", true, applyCopies},
    {"--target-error", true, applyTargetError},
    {"--region", true, applyRegion},
    {"--centre", true, applyCentre},
    {"--total", true, applyTotal},
    {"--threads", true, applyThreads},
    {"--check", false, [](Options& options, const std::string&) { options.check = true; }},
    {"--check-set", true,
     [](Options& options, const std::string& value) {
         // An empty value can come from "--check-set=" or from an empty word, both of which
         // parseOptions passes on.
         if (value.empty()) throw UsageError("--check-set needs the directory of a result set");
         options.checkSet = value;
     }},
    {"--block", true, applyBlockSize},
    {"--start-after-set", false, [](Options& options, const std::string&) { options.startAfterSet = true; }},
    {"--help", false, [](Options& options, const std::string&) { options.help = true; }},
    {"--version", false, [](Options& options, const std::string&) { options.version = true; }},
};

// Only the full name matches: "--thread" finds nothing, and the nullptr makes parseOptions report
// an unknown option.
const OptionRule* findRule(const std::string& name) {
    for (const OptionRule& rule : OptionRules) {
        if (name == rule.name) return &rule;
    }
    return nullptr;
}

}  // namespace

// Splits the value into a number and a unit and returns seconds, with 0 for no checkpoints. The
// option name serves only the message.
double parseDuration(const std::string& option, const std::string& value) {
    if (value == "off") return 0.0;
    const struct {
        const char* unit;
        double seconds;
    } units[] = {{"ms", 1e-3}, {"s", 1.0}, {"m", 60.0}, {"h", 3600.0}};
    // Everything from the first character that is neither digit nor point is the unit: "200ms"
    // splits into 200 and ms, giving 0.2 seconds. Without a unit digitsEnd is npos and number is
    // the whole text.
    const std::size_t digitsEnd = value.find_first_not_of("0123456789.");
    const std::string number = value.substr(0, digitsEnd);
    const std::string unit = digitsEnd == std::string::npos ? "" : value.substr(digitsEnd);
    const std::size_t point = number.find('.');
    const bool digits = !number.empty() && number != "." &&
                        (point == std::string::npos || number.find('.', point + 1) == std::string::npos);
    // Stays -1 when the number is malformed or the unit is unknown or absent, which falls below
    // the lower bound and is refused; "30" ends this way.
    double seconds = -1.0;
    for (const auto& u : units) {
        if (digits && unit == u.unit) seconds = std::strtod(number.c_str(), nullptr) * u.seconds;
    }
    // From a tenth of a second (each checkpoint writes the whole set) to a week.
    if (seconds == 0.0) return 0.0;
    // "0s" has already returned 0, like "off". 168h is 604800 seconds, equal to the upper bound,
    // and passes.
    if (!(seconds >= 0.1 && seconds <= 7 * 24 * 3600.0)) {
        throw UsageError(option + " takes a duration from 100ms to 168h with its unit (200ms, 30s, 10m, 2h), or "
                         "\"off\", not \"" + value + "\"");
    }
    return seconds;
}

// Throws at the first bad argument. --help and --version only set flags, so the rest of the line
// is still checked when they are given.
Options parseOptions(int argc, const char* const* argv) {
    Options options;
    bool fileGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // The one argument that is not an option: the parameter file.
        if (name.empty() || name[0] != '-' || name == "-") {
            // "--target-error 0.5 %" without quotes comes as two words. 0.5 alone is a valid
            // fraction, so its handler accepted it, and the lone percent sign would otherwise be
            // taken for the parameter file.
            if (name == "%" && i > 1 && std::string(argv[i - 1]).find_first_not_of("0123456789.") == std::string::npos) {
                throw UsageError(std::string("--target-error takes the percentage in one word: write ") + argv[i - 1] +
                                 "% instead of \"" + argv[i - 1] + " %\"");
            }
            if (fileGiven) {
                throw UsageError("one parameter file only: \"" + options.parameterFile + "\" and \"" + name + "\"");
            }
            if (name.empty()) throw UsageError("the parameter file name is empty");
            options.parameterFile = name;
            fileGiven = true;
            continue;
        }
        std::string value;
        bool valueGiven = false;
        // --name=value is the same as --name value.
        const std::size_t equals = name.find('=');
        // The split is at the first equals sign only, so --check-set=a=b gives the value a=b.
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
            valueGiven = true;
        }
        const OptionRule* rule = findRule(name);
        if (rule == nullptr) throw UsageError("unknown option \"" + name + "\"");
        // "--threads=" counts as a value given, an empty one, so the next word is not taken and
        // the handler refuses the empty text.
        if (rule->takesValue && !valueGiven) {
            if (i + 1 >= argc) throw UsageError(name + " needs a value");
            // Takes the next word whatever it begins with, so that "--region -2,2,-2,2" works; ++i
            // keeps the loop from reading it again as an argument.
            value = argv[++i];
        } else if (!rule->takesValue && valueGiven) {
            throw UsageError(name + " takes no value");
        }
        rule->apply(options, value);
    }
    // Tested after the loop, so "--block 512 --threads 4" is accepted just as the other order is.
    if (options.blockGiven && !options.parallel) throw UsageError("--block is an option of the parallel mode (--threads)");
    if (options.copiesGiven && !options.parallel) {
        throw UsageError("--copies is an option of the parallel mode (--threads)");
    }
    if (options.isaGiven && !options.parallel) throw UsageError("--isa is an option of the parallel mode (--threads)");
    if (options.startAfterSet && !options.parallel) {
        throw UsageError("--start-after-set is an option of the parallel mode (--threads)");
    }
    if (options.checkpointGiven && !options.parallel) {
        throw UsageError("--checkpoint-every is an option of the parallel mode (--threads): a continuation of the "
                         "reference mode starts its four sequential streams again from the seeds, so it cannot take "
                         "up a run where a checkpoint left it");
    }
    // applyTargetError stores only values above 0, so a targetError of 0 means that no
    // --target-error was given.
    if (options.regionGiven && options.targetError == 0.0 && !options.parallel) {
        throw UsageError(options.regionOption.substr(0, options.regionOption.find(' ')) +
                         " without --target-error keeps the region's counts per batch of molecules, which the "
                         "parallel mode counts: give --threads, or --target-error for the region's criterion");
    }
    return options;
}

// One text, line for line as --help prints it: longer than a function
// should be, shorter than it would read in pieces.
std::string usageText() {
    // No values are put in from the code: limits stated in the text, such as 4096 for --block and
    // 1024 for --copies, must be changed by hand along with the handlers.
    return "Usage: tubeflow [PARAMETER_FILE] [--threads N | --threads all] [--block M] [--total N]\n"
           "                [--target-error E] [--region X0,X1,Y0,Y1 | --centre S] [--copies K]\n"
           "                [--isa scalar|avx2|avx512|auto] [--checkpoint-every DURATION]\n"
           "                [--check] [--check-set DIR] [--start-after-set] [--help] [--version]\n"
           "\n"
           "Follows test molecules through a tube and onto the substrate placements in front of\n"
           "its exit. Reads PARAMETER_FILE (default ./SimulationParameters/parameters.txt,\n"
           "relative to the working directory) and writes every result file into the directory\n"
           "that its first line, Path, names (relative to the working directory). A run in a\n"
           "directory that holds an earlier run's results continues it: it adds\n"
           "TargetTransmitted transmitted molecules to those the directory holds.\n"
           "\n"
           "Without options: the reference mode, one thread, the four sequential random streams\n"
           "of Seed0..Seed3; the same parameter file gives the same bytes as every earlier\n"
           "version of the result files.\n"
           "\n"
           "  --threads N    the parallel mode on N threads: every molecule draws from random\n"
           "                 streams of its own (Philox4x32-10 keyed by Seed0..Seed3), so the\n"
           "                 result files are the same whatever N is. Writes Path +\n"
           "                 Molecules.txt, from which a continued run takes up the next molecule.\n"
           "  --threads all  the same on every core this process may use.\n"
           "  --total N      run until the result set holds N transmitted molecules in all,\n"
           "                 those of the earlier run included, instead of adding\n"
           "                 TargetTransmitted: the same command after an interruption\n"
           "                 finishes the job, and once the set holds N it writes nothing.\n"
           "  --target-error E\n"
           "                 stop at the first check point (every 1 % of the molecules this run is\n"
           "                 to transmit, and at least every 1000) where the relative standard\n"
           "                 errors of the transmission coefficient and of the flux over the angular\n"
           "                 window of every placement are all at most E, written 1% or 0.01;\n"
           "                 TargetTransmitted (or --total) stays the upper bound. In either mode.\n"
           "  --region X0,X1,Y0,Y1\n"
           "                 with --target-error: take the criterion over the map cells whose\n"
           "                 centres lie in this rectangle (tube radii) instead of the angular\n"
           "                 window, as tubeflow-report ranks: the relative standard error of the\n"
           "                 mean flux and the standard error of the uniformity of every placement\n"
           "                 there at most E. In the parallel mode, with or without --target-error,\n"
           "                 also keep the counts of those cells per batch of molecules\n"
           "                 (Batches_Region.txt), from which tubeflow-report takes the errors of\n"
           "                 differences between placements that share the molecules.\n"
           "  --centre S     the same for the square of side S around the map centre.\n"
           "  --copies K     the parallel mode carries K rotated copies of each transmitted\n"
           "                 molecule (K a power of two up to 1024, weight 1/K each) onto the\n"
           "                 substrates: maps converge many times sooner at the same cost; the\n"
           "                 counts on the substrate become multiples of 1/K. \"auto\" picks K\n"
           "                 from the parameters and the region of --region or --centre (1 where\n"
           "                 the region lies about the tube axis, which copies cannot sharpen).\n"
           "  --check        read and check the parameter file, the output directory and an\n"
           "                 earlier run exactly as a run with the other options would (with\n"
           "                 --threads, its Molecules.txt too), list every value by position and\n"
           "                 name, give the warnings; write nothing. Exit 0 or 1.\n"
           "  --check-set DIR\n"
           "                 read the result set in DIR back as a run that continues it would,\n"
           "                 with the parameters its Simulation_Summary.txt records: its files\n"
           "                 of one run, each field within its range, each second moment within\n"
           "                 its count; say why it does not read, on standard error; write\n"
           "                 nothing. Exit 0 or 1. (tubeflow-report asks it of a set of copies.)\n"
           "  --start-after-set\n"
           "                 with --threads: continue a set of an older version whose origin\n"
           "                 cannot be told (no Runs.txt) at molecule MolNum, after all of its\n"
           "                 molecules.\n"
           "  --isa P        the instruction set of the parallel mode's walk: scalar (one molecule\n"
           "                 after another), avx2 or avx512 (lanes of 4 or 8 molecules side by\n"
           "                 side), auto (default: the widest this processor has). The result\n"
           "                 files are the same on every path.\n"
           "  --block M      molecules per block handed to a thread, 1 to 4096 (default 1024); the\n"
           "                 result files do not depend on it.\n"
           "  --checkpoint-every DURATION\n"
           "                 with --threads: every DURATION (200ms, 30s, 10m, 2h; default 10m,\n"
           "                 \"off\" for none) publish the molecules run so far as a whole result\n"
           "                 set, while the run goes on, so that a kill (out of memory, a job\n"
           "                 past its time limit) loses at most that much: the same command with\n"
           "                 --total N then finishes the run with the files of one straight run.\n"
           "  --help         this text.\n"
           "  --version      the version of tubeflow.\n"
           "\n"
           "At the end of a run tubeflow tells the tube's coefficients and what the result set\n"
           "holds: on standard output in the parallel mode, on standard error in the reference\n"
           "mode (whose standard output stays as it always was).\n"
           "\n"
           "Exit status: 0 done, 1 bad input or a file not written, 2 a bad command line,\n"
           "130/143 stopped by SIGINT/SIGTERM (the results of the whole molecules run are written).\n";
}

// On a processor with AVX2 but no AVX-512 the second line reads "walk on this processor (--isa):
// scalar avx2; auto takes avx2".
std::string versionText() {
    std::string paths;
    for (const Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
        if (isaAvailable(isa)) paths += std::string(" ") + isaName(isa);
    }
    return std::string("tubeflow ") + TUBEFLOW_VERSION + "\n" + "walk on this processor (--isa):" + paths +
           "; auto takes " + isaName(chosenIsa(Isa::Auto)) + "\n";
}

// Gives the spelling both for printing and for applyIsa to compare with, so a change here changes
// what --isa accepts.
const char* isaName(Isa isa) {
    switch (isa) {
        case Isa::Auto: return "auto";
        case Isa::Scalar: return "scalar";
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512";
    }
    return "auto";
}

// Asks the Highway library for the targets this processor supports, a mask with one bit for each.
// HWY_AVX3 is Highway's name for its AVX-512 target.
bool isaAvailable(Isa isa) {
    const std::int64_t targets = hwy::SupportedTargets();
    switch (isa) {
        case Isa::Avx2: return (targets & HWY_AVX2) != 0;
        case Isa::Avx512: return (targets & HWY_AVX3) != 0;
        default: return true;
    }
}

// An explicit choice comes back unchecked, as applyIsa has already refused an unavailable one.
// Auto is resolved from the widest path down, so the result is never Auto.
Isa chosenIsa(Isa isa) {
    if (isa != Isa::Auto) return isa;
    if (isaAvailable(Isa::Avx512)) return Isa::Avx512;
    if (isaAvailable(Isa::Avx2)) return Isa::Avx2;
    return Isa::Scalar;
}

// Counts the processors that the scheduler lets this process use, so a run pinned to 4 cores of 64
// gets 4. The result is at least 1.
int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    // Used when the affinity call fails; hardware_concurrency may itself return 0 for unknown,
    // which becomes 1.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

}  // namespace tubeflow
