#include "engine/input/value_reader.h"

#include "engine/input/parameter_messages.h"

namespace tubeflow {

void ValueReader::refuse(std::size_t position, const std::string& reason) const {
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

}  // namespace tubeflow
