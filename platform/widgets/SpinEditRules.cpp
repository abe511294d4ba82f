/*
 * Turns typed text into a signed 32-bit number and a number back into text, holding no state
 * between calls. Reading strips blanks, sign and base prefix in that order, then adds up digits
 * under a limit chosen from base and sign. Writing first bounds a 64-bit value, and its decimal
 * text reads back as the same number.
 */
#include "platform/widgets/SpinEditRules.h"

#include <limits>

namespace velmor {

namespace {
int digitValue(char c, int base) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// substr stops at the end of the text, so a text shorter than the prefix just compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
} // namespace

std::optional<std::int32_t> SpinTextValue(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (startsWith(text, "0x") || startsWith(text, "0X")) {
        base = 16;
        text.remove_prefix(2);
    } else if (startsWith(text, "$") || startsWith(text, "x") || startsWith(text, "X")) {
        base = 16;
        text.remove_prefix(1);
    }
    // Catches a lone sign or prefix such as "-" or "$", which the digit loop would otherwise turn
    // into 0.
    if (text.empty())
        return std::nullopt;

    // A decimal number may reach one further below zero than above it.
    const std::uint64_t limit = base == 16 ? std::numeric_limits<std::uint32_t>::max()
                                : negative ? std::uint64_t{1} << 31
                                           : std::numeric_limits<std::int32_t>::max();
    std::uint64_t magnitude = 0;
    for (char c : text) {
        const int digit = digitValue(c, base);
        if (digit < 0)
            return std::nullopt;
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (magnitude > limit) // checked per digit, so the sum never leaves 64 bits
            return std::nullopt;
    }

    if (base == 16) {
        // Negating unsigned bits wraps by definition: "-$1" gives 1, then 0xFFFFFFFF, which is -1
        // as signed.
        std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
        if (negative)
            bits = 0u - bits;
        return static_cast<std::int32_t>(bits);
    }
    // Negated in 64 bits because the magnitude 2147483648, allowed after a minus, does not fit in
    // 32 signed bits.
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(value);
}

std::int32_t SpinWrittenValue(std::int64_t value, std::int32_t minValue, std::int32_t maxValue) {
    if (minValue != maxValue) {
        // In this order, so that crossed bounds still give one of them.
        if (value < minValue)
            return minValue;
        if (value > maxValue)
            return maxValue;
    }
    // Takes effect only with equal bounds; otherwise the value already lies between two 32-bit
    // bounds.
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

std::string SpinValueText(std::int32_t value) {
    return std::to_string(value);
}

} // namespace velmor
