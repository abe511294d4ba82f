// The module addresses a command line names: one (5), a list (1,2,5-9) or all of them (1 to
// 1F), each in hexadecimal as the frames carry it. The list is kept in ascending order, each
// address once; the text says whether a list was meant, since a bus is played or scanned only
// when one was.
#pragma once

#include "protocol/Frames.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::line {

inline constexpr int MinAddress = 0x01;
inline constexpr int MaxAddress = 0x1F;

struct AddressList {
    std::vector<Byte> Addresses{0x01};
    bool IsList = false; // a list or "all", rather than one address
};

// "1,2,5-9", "all", "0x1f": the addresses, or in `error` why the text names none.
std::optional<AddressList> ParseAddressList(const std::string& text, std::string& error);

// "1f", "0x1F": a hexadecimal number of one or two digits up to `most`.
std::optional<int> HexValue(const std::string& text, int most);

} // namespace velmor::line
