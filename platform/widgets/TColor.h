// Colours as the window toolkit stores them, 0x00BBGGRR, in plain C++ so that a program's logic
// can name the colour a lamp shows without a window system. The lamps show one of two.
#pragma once

#include <cstdint>

namespace velmor {

using TColor = std::uint32_t;
inline constexpr TColor clLime = 0x0000FF00;
inline constexpr TColor clRed = 0x000000FF;

} // namespace velmor
