// The text rules of the spin edit, in plain C++ so that a fuzz target can drive them without a
// window system.
//
// Reading: a text is a number when it is optional leading blanks (spaces), an optional "+" or
// "-", and then either decimal digits whose value fits in a signed 32-bit integer, or a
// hexadecimal number introduced by "$", "x", "X", "0x" or "0X" whose value fits in 32 bits and
// whose bit pattern is taken as signed ("$FFFFFFFF" is -1). Nothing may follow, not even a
// blank. A sign before a hexadecimal number negates its bit pattern in 32 bits: "-$10" is -16,
// "-$FFFFFFFF" is 1 and "-$80000000" is -2147483648. Any other text is not a number.
//
// Writing: a value is held to [min, max] unless the two bounds are equal, and is shown in plain
// decimal: a leading "-" for negatives, no "+", no leading zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// The number `text` stands for, or nothing when it is not a number.
std::optional<std::int32_t> SpinTextValue(std::string_view text);

// What writing `value` stores. `value` is wider than the result so that a step past the ends
// of the 32-bit range can be expressed; with equal bounds nothing holds it, and it is then
// saturated to the 32-bit range rather than wrapped.
std::int32_t SpinWrittenValue(std::int64_t value, std::int32_t minValue, std::int32_t maxValue);

// The text a written value is shown as.
std::string SpinValueText(std::int32_t value);

} // namespace velmor
