#include "results/format.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace tubeflow {

std::ostream& operator<<(std::ostream& out, ExactCount count) {
    const double value = unsignedZero(count.value);
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e18) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", value);
        return out << text;
    }
    // The fewest binary digits after the point that hold the value exactly.
    for (int bits = 1; bits <= 40 && std::isfinite(value) && std::fabs(value) < 1e12; ++bits) {
        const double scaled = std::ldexp(value, bits);
        if (std::trunc(scaled) != scaled) continue;
        char text[80];
        std::snprintf(text, sizeof text, "%.*f", bits, value);  // exact: 2^-bits has `bits` decimal digits
        std::string digits = text;
        while (digits.back() == '0') digits.pop_back();
        return out << digits;
    }
    return out << value;
}

std::ostream& operator<<(std::ostream& out, ExactUnits cell) {
    if (cell.unitBits == 0) return out << cell.units;
    return out << exactCount(std::ldexp(static_cast<double>(cell.units), -cell.unitBits));
}

std::string resultFileName(const std::string& Path, const std::string& bareName) { return Path + bareName; }

std::string configurationFileName(const std::string& Path, const std::string& stem, int configurationNumber) {
    return Path + stem + std::to_string(configurationNumber) + ".txt";
}

}  // namespace tubeflow
