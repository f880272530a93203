#include "results/text_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/numbers.h"

namespace tubeflow {

TextBuffer& TextBuffer::general(double value, int precision) {
    room(MaxNumberLength);
    const std::to_chars_result end = std::to_chars(&text_[size_], &text_[size_] + MaxNumberLength, value,
                                                   std::chars_format::general, precision);
    if (end.ec == std::errc()) {
        size_ = static_cast<std::size_t>(end.ptr - text_.data());
        return *this;
    }
    // A precision beyond 17 digits can take more room: printf's way.
    const int length = std::snprintf(nullptr, 0, "%.*g", precision, value);
    room(static_cast<std::size_t>(length) + 1);
    std::snprintf(&text_[size_], static_cast<std::size_t>(length) + 1, "%.*g", precision, value);
    size_ += static_cast<std::size_t>(length);
    return *this;
}

TextBuffer& TextBuffer::exactCount(double value, int precision) {
    const double v = unsignedZero(value);
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e18) return count(static_cast<std::int64_t>(v));
    for (int bits = 1; bits <= 40 && std::isfinite(v) && std::fabs(v) < 1e12; ++bits) {
        const double scaled = std::ldexp(v, bits);
        if (std::trunc(scaled) != scaled) continue;
        // Below 10^12 with at most 40 decimals: 13 + 1 + 40 characters and a sign.
        room(64);
        char* const start = &text_[size_];
        char* end = std::to_chars(start, start + 64, v, std::chars_format::fixed, bits).ptr;
        while (end[-1] == '0') --end;  // the last binary digit is 1, so the point stays
        size_ = static_cast<std::size_t>(end - text_.data());
        return *this;
    }
    return general(v, precision);
}

namespace {

// A cell of a map, u = whole 2^b + fraction with u below 2^53 and whole
// below 10^12, written at `at` as exactCount writes u 2^-b, digit by digit in
// integers; false, with nothing written, for any other cell.
bool putUnits(char*& at, std::int64_t units, int unitBits) {
    constexpr std::int64_t Exact = std::int64_t{1} << 53;
    if (units < 0 || units >= Exact || unitBits < 1 || unitBits > 40) return false;
    const auto u = static_cast<std::uint64_t>(units);
    const std::uint64_t whole = u >> unitBits;
    const std::uint64_t fraction = u & ((std::uint64_t{1} << unitBits) - 1);
    if (whole >= 1000000000000u) return false;  // the general format from 10^12 on
    at = std::to_chars(at, at + 20, whole).ptr;
    if (fraction == 0) return true;
    // The fewest binary digits after the point: k, with the odd numerator r
    // of r 2^-k, whose k decimal digits are exact (the last one a 5).
    const int trailingZeros = __builtin_ctzll(fraction);
    const int k = unitBits - trailingZeros;
    const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
    std::uint64_t r = fraction >> trailingZeros;
    *at++ = '.';
    if (k <= 17) {
        // r 2^-k = r 5^k 10^-k: the k digits of r 5^k (below 10^17), with
        // leading zeros.
        std::uint64_t power = 1;
        for (int i = 0; i < k; ++i) power *= 5;
        char digits[20];
        const char* const end = std::to_chars(digits, digits + sizeof digits, r * power).ptr;
        const int length = static_cast<int>(end - digits);
        for (int i = length; i < k; ++i) *at++ = '0';
        for (const char* d = digits; d < end; ++d) *at++ = *d;
        return true;
    }
    for (int i = 0; i < k; ++i) {
        r *= 10;  // below 10 2^40
        *at++ = static_cast<char>('0' + (r >> k));
        r &= mask;
    }
    return true;
}

// The most a cell takes through putUnits: 12 digits, a point, 40 decimals.
constexpr std::size_t MaxUnitsLength = 53;

}  // namespace

TextBuffer& TextBuffer::units(std::int64_t units, int unitBits, int precision) {
    if (unitBits == 0) return count(units);
    room(MaxUnitsLength);
    char* at = &text_[size_];
    if (!putUnits(at, units, unitBits)) return exactCount(std::ldexp(static_cast<double>(units), -unitBits), precision);
    size_ = static_cast<std::size_t>(at - text_.data());
    return *this;
}

TextBuffer& TextBuffer::units(const std::int64_t* values, std::size_t n, int unitBits, int precision,
                              char delimiter) {
    if (unitBits == 0) return counts(values, n, delimiter);
    room(n * (MaxUnitsLength + 1));
    for (std::size_t k = 0; k < n; ++k) {
        char* at = &text_[size_];
        if (putUnits(at, values[k], unitBits)) {
            *at++ = delimiter;
            size_ = static_cast<std::size_t>(at - text_.data());
        } else {
            units(values[k], unitBits, precision).put(delimiter);
            room((n - k) * (MaxUnitsLength + 1));
        }
    }
    return *this;
}

}  // namespace tubeflow
