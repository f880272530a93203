#pragma once
// The text of a result file built in one buffer, its numbers written with
// std::to_chars exactly as the streams' output operators write them, and
// handed to the file at once: a map of a million cells is written at the
// speed of the disk, not of a stream's formatting per number.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tubeflow {

class TextBuffer {
public:
    void reserve(std::size_t bytes) { room(bytes); }

    TextBuffer& put(char c) {
        room(1);
        text_[size_++] = c;
        return *this;
    }
    TextBuffer& put(std::string_view text) {
        room(text.size());
        std::memcpy(&text_[size_], text.data(), text.size());
        size_ += text.size();
        return *this;
    }

    // A whole number in decimal, as `out << value` writes it.
    TextBuffer& count(std::int64_t value) {
        room(MaxNumberLength);
        size_ = static_cast<std::size_t>(std::to_chars(&text_[size_], &text_[size_] + MaxNumberLength, value).ptr -
                                         text_.data());
        return *this;
    }

    // n whole numbers, each followed by `delimiter`: a row of a map.
    TextBuffer& counts(const std::int64_t* values, std::size_t n, char delimiter) {
        room(n * (MaxIntegerLength + 1));
        char* at = &text_[size_];
        for (std::size_t k = 0; k < n; ++k) {
            at = std::to_chars(at, at + MaxIntegerLength, values[k]).ptr;
            *at++ = delimiter;
        }
        size_ = static_cast<std::size_t>(at - text_.data());
        return *this;
    }

    // A double as a stream with out.precision(precision) and the default
    // format writes it: printf's %.<precision>g, "inf" and "nan" with their
    // sign. A negative zero is written as it is (the writers pass
    // unsignedZero(value) where the files write 0).
    TextBuffer& general(double value, int precision);

    // A count held in a double, written exactly (results/format.h's
    // exactCount writes through this): a whole number below 10^18 in full, a
    // dyadic fraction below 10^12 with the fewest binary digits after the
    // point that hold it (2^-b has b decimal digits, trailing zeros dropped),
    // any other value in the general format of `precision`; a negative zero
    // as 0.
    TextBuffer& exactCount(double value, int precision);

    // A cell of `units` units of 2^-unitBits molecule, written exactly: the
    // integer itself when unitBits is 0, otherwise as exactCount writes the
    // molecules it holds.
    TextBuffer& units(std::int64_t units, int unitBits, int precision);

    // n such cells, each followed by `delimiter`: a row of a map.
    TextBuffer& units(const std::int64_t* values, std::size_t n, int unitBits, int precision, char delimiter);

    std::string_view text() const { return std::string_view(text_.data(), size_); }

private:
    // 17 significant digits, a sign, a point and an exponent of three digits
    // with its sign; a 64-bit integer with its sign.
    static constexpr std::size_t MaxNumberLength = 40;
    static constexpr std::size_t MaxIntegerLength = 20;  // -9223372036854775808

    // Room for n more characters behind the text.
    void room(std::size_t n) {
        if (size_ + n > text_.size()) text_.resize(std::max(2 * text_.size(), size_ + n));
    }

    std::string text_;  // the text, then room
    std::size_t size_ = 0;
};

}  // namespace tubeflow
