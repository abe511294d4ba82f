/*
 * Copies a text into a new one, keeping printable ASCII and whole UTF-8 sequences and writing each
 * remaining byte as \xNN. Printable walks the text and asks PrintableSequence how many bytes may
 * pass together. An answer of 0 escapes one byte only and the walk resumes at the next, so C2 9B
 * (U+009B) comes out as \xC2\x9B.
 */
#include "line/Printable.h"

#include <cstdio>

namespace velmor::line {

namespace {

// The length of the UTF-8 sequence at `at` when it is a whole, valid one and no C1 control
// character; 0 otherwise.
std::size_t PrintableSequence(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                                                              : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    // Leaves the lead byte's payload bits: a mask of 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: a smaller code is an overlong form, as E0 80 80, which decodes to 0,
    // below 0x800.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        (code >= 0x80 && code <= 0x9F))
        return 0;
    return length;
}

} // namespace

std::string Printable(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            out += text[at++];
            continue;
        }
        if (const std::size_t length = c >= 0x80 ? PrintableSequence(text, at) : 0) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
        ++at;
    }
    return out;
}

} // namespace velmor::line
