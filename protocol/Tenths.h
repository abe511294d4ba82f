// How a reading in tenths is shown: the whole part without a leading zero (nothing at all below
// 1), the decimal separator, one digit. No rounding, no thousands separator, no sign, no unit:
// 5 with a comma is ",5", 65535 is "6553,5".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor {

inline std::string TenthsText(std::uint16_t tenths, std::string_view separator) {
    std::string text = tenths >= 10 ? std::to_string(tenths / 10) : std::string();
    text += separator;
    text += static_cast<char>('0' + tenths % 10);
    return text;
}

} // namespace velmor
