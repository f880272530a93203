#pragma once
// The values of one parameter file read by position into typed values, and
// the one-line refusal of a value that does not make a run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/input/parameter_file.h"
#include "engine/input/parameter_names.h"
#include "engine/input/parameter_table.h"

namespace tubeflow {

constexpr double Int32Below = -2147483649.0;  // truncation toward zero keeps
constexpr double Int32Above = 2147483648.0;   // every value strictly between

inline bool fitsInt32(double value) { return value > Int32Below && value < Int32Above; }

// A flag is on only when its value is exactly 1.
inline bool flag(double value) { return value == 1.0; }

inline bool isProbability(double p) { return p >= 0.0 && p <= 1.0; }  // false for NaN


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

    // Throws InputError: "<file> line <l>: <parameter> is <value>, <reason>",
    // with what the name lines say where they explain it.
    [[noreturn]] void refuse(std::size_t position, const std::string& reason) const;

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

}  // namespace tubeflow
