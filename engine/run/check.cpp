/*
 * Answers two questions: whether a parameter file makes a run, and whether a result set reads
 * back. For the first, the file is read and passed through checkRun, and its values are listed
 * whether that check accepts or refuses them; a file that readParameterFile refuses gets no
 * listing. For the second, a ParameterSet is rebuilt from what the summary recorded and handed to
 * the read-back. Refusals travel as InputError and end as a message on standard error and status
 * 1.
 */
#include "engine/run/check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/input/parameter_table.h"
#include "engine/run/run_start.h"
#include "results/format.h"
#include "results/summary.h"

namespace tubeflow {

namespace {

// The name the table gives value v of a file with n placements, with the
// placement number of a placement parameter ("Distance2").
std::string tableName(std::size_t v, int n) {
    const ParameterSlot slot = slotAt(v, n);
    if (slot.entry == nullptr) return "(not used)";
    std::string name = slot.entry->name;
    // The slot's placement counts from 0 and is negative for a parameter outside the placements,
    // so placement 1 of Distance becomes "Distance2".
    if (slot.placement >= 0) name += std::to_string(slot.placement + 1);
    return name;
}

// The value as the run takes it: an integer truncated, a flag on or off, with
// the unit of the table.
std::string takenValue(std::size_t v, int n, double value) {
    const ParameterSlot slot = slotAt(v, n);
    std::string text = valueText(value);
    if (slot.entry == nullptr) return text;
    // Only a finite value with a fraction gets the note: 2.7 is noted as taken as 2 and -2.7 as
    // -2, while 3, NaN and infinity are shown as read.
    if (slot.entry->kind == ParameterKind::Integer && std::isfinite(value) && std::trunc(value) != value) {
        text += " (taken as " + valueText(std::trunc(value)) + ")";
    } else if (slot.entry->kind == ParameterKind::Flag) {
        // Exactly 1.0 is on; 0, 0.5, 2 and NaN all show as off.
        text += value == 1.0 ? " (on)" : " (off)";
    }
    if (slot.entry->unit[0] != '\0') text += std::string(" ") + slot.entry->unit;
    return text;
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

int listedConfigurationCount(const ParameterSet& parameters) {
    const std::size_t count = positionOf(Parameter::ConfigurationCount, 0);
    if (parameters.Values.size() <= count) return 0;
    const double n = parameters.Values[count];
    // The range is tested on the double before the cast, since converting a NaN or an out-of-range
    // value to int is undefined. The upper bound is exclusive at one past the maximum, so 30.9
    // still gives 30 and 31 gives 0.
    return n >= 0.0 && n < MaxConfigurations + 1.0 ? static_cast<int>(n) : 0;
}

void printParameterListing(std::ostream& out, const ParameterSet& parameters, int n) {
    out << "Path:    " << parameters.Path << "\n"
        << "Version: " << parameters.Version << "\n"
        << "Comment: " << parameters.Comment << "\n\n";
    out << padded("value", 7) << padded("line", 6) << padded("parameter", 30) << padded("name line", 30) << "value read"
        << "\n";
    const std::size_t used = valuesUsed(n);
    const std::size_t listed = std::max(used, parameters.Names.size());
    for (std::size_t v = 0; v < listed; ++v) {
        char numbers[32];
        std::snprintf(numbers, sizeof numbers, "%5zu  %4ld  ", v, 6 + 2 * static_cast<long>(v));
        const std::string name = v < parameters.Names.size() ? parameters.Names[v] : "(missing)";
        const std::string value =
            v < parameters.Values.size() ? takenValue(v, n, parameters.Values[v]) : std::string("(missing)");
        out << numbers << padded(tableName(v, n), 30) << padded(name, 30) << value << "\n";
    }
    out.flush();
}

int checkTubeflow(std::ostream& out, const Options& options) {
    ParameterSet parameters;
    try {
        parameters = readParameterFile(options.parameterFile);
    } catch (const InputError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    // Declared outside the try so that warnings gathered before a refusal can still be printed in
    // the catch.
    std::vector<std::string> warnings;
    try {
        const CheckedRun run = checkRun(parameters, warnings, options);
        printParameterListing(out, parameters, run.configuration.ConfigurationCount);
        for (const std::string& warning : warnings) std::cerr << warning << std::endl;
        if (run.total.reached) {
            // The first ten characters of the line are cut to fit it into this sentence, so its
            // opening and this number must change together.
            out << "\n" << options.parameterFile << " makes no run: " << totalReachedLine(run, options).substr(10)
                << std::endl;
            return 0;
        }
        out << "\n" << options.parameterFile << " makes a run"
            << (run.workers ? " of the parallel mode on " + std::to_string(run.workers->workers.size()) + " threads"
                            : std::string())
            << (run.earlier.present ? " that continues the earlier run in " + parameters.Path
                              : " into " + (parameters.Path.empty() ? std::string("the working directory")
                                                                    : parameters.Path))
            << (run.workers && run.earlier.present ? " from molecule " + std::to_string(run.firstMolecule)
                                                   : std::string())
            << (options.total > 0 ? " of " + std::to_string(run.configuration.TargetTransmitted) +
                                        " transmitted molecules to reach --total " + std::to_string(options.total)
                                  : std::string())
            << (warnings.empty() ? "" : ", with the warnings above") << "; nothing was written." << std::endl;
        return 0;
    } catch (const InputError& error) {
        // A refusal leaves no checked configuration to take the placement count from, so it comes
        // from the raw values, with 0 where they hold none usable.
        printParameterListing(out, parameters, listedConfigurationCount(parameters));
        for (const std::string& warning : warnings) std::cerr << warning << std::endl;
        std::cerr << error.what() << std::endl;
        out << "\n" << options.parameterFile << " does not make a run (the reason is on standard error); nothing was "
            << "written." << std::endl;
        return 1;
    }
}

int checkResultSet(std::ostream& out, const std::string& directory) {
    ParameterSet parameters;
    parameters.Path = directory.back() == '/' ? directory : directory + "/";
    const RecordedParameters recorded = readRecordedParameters(parameters.Path);
    const std::string summary = resultFileName(parameters.Path, "Simulation_Summary.txt");
    // The read-back's refusals end with what a run does then; here only why.
    const std::string runsEnd = "; refusing to continue the earlier run, every file is left as it was";
    try {
        if (!recorded.failure.empty()) throw InputError(recorded.failure);
        parameters.Version = recorded.Version;
        parameters.Comment = recorded.Comment;
        parameters.Names = recorded.Names;
        parameters.Values = recorded.Values;
        const RunConfiguration c = makeRunConfiguration(parameters, summary);
        const RunTallies t = readBackResultSet(parameters, c);
        out << parameters.Path << " reads back as one set: " << countText(t.TR + t.TRH + t.BS + t.UT)
            << " molecules, " << countText(t.TR) << " transmitted (TR)" << std::endl;
        return 0;
    } catch (const InputError& error) {
        std::string why = error.what();
        // The size test comes first because the subtraction is unsigned and would wrap for a
        // shorter message. Only a matching end is cut; other messages pass unchanged.
        if (why.size() >= runsEnd.size() && why.compare(why.size() - runsEnd.size(), runsEnd.size(), runsEnd) == 0) {
            why.erase(why.size() - runsEnd.size());
        }
        std::cerr << why << std::endl;
        return 1;
    }
}

}  // namespace tubeflow
