#include "line/Addresses.h"

namespace velmor::line {

std::optional<int> HexValue(const std::string& text, int most) {
    std::string digits = text;
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(digits, nullptr, 16);
    return value <= most ? std::optional<int>(value) : std::nullopt;
}

namespace {

std::string HexByteText(Byte value) {
    const char* const digits = "0123456789ABCDEF";
    return {digits[value >> 4], digits[value & 0x0F]};
}

} // namespace

std::optional<AddressList> ParseAddressList(const std::string& text, std::string& error) {
    const auto wrong = [&](const std::string& why) {
        error = why;
        return std::nullopt;
    };
    const auto address = [](const std::string& item) -> std::optional<Byte> {
        const std::optional<int> value = HexValue(item, MaxAddress);
        if (!value || *value < MinAddress)
            return std::nullopt;
        return static_cast<Byte>(*value);
    };
    const std::string bounds = "addresses go from 1 to 1F (hexadecimal)";
    AddressList list;
    list.Addresses.clear();
    if (text == "all") {
        for (int a = MinAddress; a <= MaxAddress; ++a)
            list.Addresses.push_back(static_cast<Byte>(a));
        list.IsList = true;
        return list;
    }
    bool taken[MaxAddress + 1] = {};
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = text.find(',', from);
        const std::string item =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const std::size_t dash = item.find('-');
        const std::optional<Byte> low = address(item.substr(0, dash));
        const std::optional<Byte> high =
            dash == std::string::npos ? low : address(item.substr(dash + 1));
        if (!low || !high)
            return wrong(bounds + ", as 1,2,5-9 or all: " + text);
        if (*high < *low)
            return wrong("a range of addresses goes up, as 5-9: " + item);
        for (int a = *low; a <= *high; ++a) {
            if (taken[a]) {
                return wrong("address " + HexByteText(static_cast<Byte>(a)) +
                             " is given twice: " + text);
            }
            taken[a] = true;
        }
        list.IsList = list.IsList || dash != std::string::npos || comma != std::string::npos;
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    for (int a = MinAddress; a <= MaxAddress; ++a) {
        if (taken[a])
            list.Addresses.push_back(static_cast<Byte>(a));
    }
    return list;
}

} // namespace velmor::line
