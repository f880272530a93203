/*
 * Turns oddities in the lines of a parameter file into warning texts and appends them to the
 * caller's list, leaving what the list already holds. Misplaced names come first, then the value
 * lines in order of position, then an unread last line, then Path. The position `v` ties the parts
 * together: it indexes the names and value lines and gives both the line number and the parameter
 * description.
 */
#include "engine/input/file_warnings.h"

#include "engine/input/parameter_messages.h"
#include "engine/input/parameter_table.h"

namespace tubeflow {

void addFileWarnings(const ParameterSet& parameters, int n, const NameFindings& names, const std::string& fileName,
                     std::vector<std::string>& warnings) {
    const std::size_t used = valuesUsed(n);

    // Names that belong to other positions.
    const auto nameLine = [](std::size_t v) { return valueLine(v) - 1; };
    // A count hint accounts for the whole shift, so one warning at its first position replaces a
    // list with an entry for every name after it.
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
        // The loop stops at the shorter of the positions in use and the lines present, so this
        // index holds for a short file.
        const std::string& line = parameters.ValueLines[v];
        const DecimalPrefix number = decimalPrefix(line);
        const std::string shown = describeParameter(v, n) + " '" + line + "'";
        if (!number.found) {
            warnings.push_back(warningAt(fileName, valueLine(v), shown + " holds no number and is read as 0"));
        } else if (!isBlank(line, number.end)) {
            // For '0.5 mm' the number ends before ' mm', which is not blank, so the text is quoted
            // with the value taken.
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
    // The emptiness test must come first, because back() on an empty string is undefined. File
    // names are joined straight onto Path: 'out' gives 'outImage_Config1.txt'.
    if (!Path.empty() && Path.back() != '/') {
        warnings.push_back(warningAt(fileName, 1,
                                     "Path '" + Path + "' does not end with '/', so the result files are named '" +
                                         Path + "' followed by their names (" + Path +
                                         "Image_Config1.txt ...) instead of lying in a directory; end Path with '/'"));
    }
}

}  // namespace tubeflow
