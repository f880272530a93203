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

TextBuffer& TextBuffer::units(std::int64_t units, int unitBits, int precision) {
    if (unitBits == 0) return count(units);
    return exactCount(std::ldexp(static_cast<double>(units), -unitBits), precision);
}

}  // namespace tubeflow
