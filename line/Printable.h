// A text from outside (an argument, a file, a process's name) made safe to print in a message
// of one line: control bytes, which could end the line or drive the terminal (escape codes),
// are written as \n, \t or \xNN; everything else, UTF-8 included, is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace velmor::line {

inline std::string Printable(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

} // namespace velmor::line
