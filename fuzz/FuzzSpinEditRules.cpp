// fuzz_spin_edit_rules: the spin edit's text rules, and the real control where they meet the
// focus. An input is MinValue and MaxValue (4 bytes each, big-endian), a 64-bit value to write
// (8 bytes), and the rest is a text.
//
// The text is read by SpinTextValue and by a reference parser here that has the rules in its
// own terms (strtoull on a checked digit string); the two must agree. Writing the value must
// hold it to the bounds unless they are equal, and what is written must read back as itself
// in plain decimal. Then the text goes into a TSpinEdit (offscreen, one for the whole run) and
// the focus leaves it: a number outside the bounds becomes the nearer bound, anything else
// stays as it was; and its current value is the text's number, or MinValue when there is none.
#include "fuzz/FuzzApplication.h"
#include "fuzz/FuzzCheck.h"

#include "platform/widgets/SpinEditRules.h"
#include "platform/widgets/TSpinEdit.h"

#include <QFocusEvent>
#include <QLineEdit>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

using namespace velmor;
using namespace velmor::fuzz;

namespace {

TSpinEdit* spin;

constexpr std::int64_t Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();

// Blanks, a sign, then decimal digits within 32 signed bits or "$", "x", "X", "0x", "0X" and
// hexadecimal digits within 32 bits, read as a bit pattern that a "-" negates. Nothing after.
std::optional<std::int32_t> ReferenceValue(const std::string& text) {
    std::size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos)
        return std::nullopt;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-')
        negative = text[at++] == '-';
    int base = 10;
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        base = 16;
        at += 2;
    } else if (at < text.size() && (text[at] == '$' || text[at] == 'x' || text[at] == 'X')) {
        base = 16;
        at += 1;
    }
    const std::string digits = text.substr(at);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        if (!(base == 16 ? std::isxdigit(u) : std::isdigit(u)))
            return std::nullopt;
    }
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE)
        return std::nullopt;
    if (base == 16) {
        if (magnitude > 0xFFFFFFFFull)
            return std::nullopt;
        auto bits = static_cast<std::uint32_t>(magnitude);
        if (negative)
            bits = ~bits + 1;
        return static_cast<std::int32_t>(bits);
    }
    if (magnitude > (negative ? 2147483648ull : 2147483647ull))
        return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude));
}

// Plain decimal: an optional "-", then "0" or digits without a leading zero.
bool PlainDecimal(const std::string& text) {
    const std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    if (at >= text.size() || (text[at] == '0' && text.size() > at + 1) || text == "-0")
        return false;
    for (std::size_t i = at; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

void CheckWritten(std::int64_t value, std::int32_t min, std::int32_t max) {
    const std::int32_t written = SpinWrittenValue(value, min, max);
    if (min == max)
        FUZZ_CHECK(written == std::clamp<std::int64_t>(value, Int32Min, Int32Max));
    else if (value < min)
        FUZZ_CHECK(written == min);
    else if (value > max)
        FUZZ_CHECK(written == max);
    else
        FUZZ_CHECK(written == value);
    if (min < max)
        FUZZ_CHECK(written >= min && written <= max);

    const std::string shown = SpinValueText(written);
    FUZZ_CHECK(PlainDecimal(shown));
    FUZZ_CHECK(SpinTextValue(shown) == written);
    FUZZ_CHECK(std::strtoll(shown.c_str(), nullptr, 10) == written);
}

void CheckLeaving(const std::string& typed, std::int32_t min, std::int32_t max) {
    spin->SetMinValue(min);
    spin->SetMaxValue(max);
    spin->SetText(QString::fromLatin1(typed.data(), static_cast<qsizetype>(typed.size())));
    const QString before = spin->Text(); // as the box holds it
    const std::optional<std::int32_t> value = ReferenceValue(before.toStdString());
    FUZZ_CHECK(spin->Value() == value.value_or(min));

    QFocusEvent leaving(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(spin->Edit(), &leaving);

    QString expected = before;
    if (value && min != max && (*value < min || *value > max)) {
        // The nearer bound; with crossed bounds, where "nearer" means nothing, the one that
        // writing the value gives.
        const std::int32_t bound = *value < min ? min : max;
        expected = QString::fromStdString(std::to_string(bound));
    }
    FUZZ_CHECK(spin->Text() == expected);
    FUZZ_CHECK(spin->Value() == ReferenceValue(expected.toStdString()).value_or(min));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartApplication("fuzz_spin_edit_rules");
    TSpinEdit::SetRefusalSound([] {});
    spin = new TSpinEdit;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    const std::int32_t min = script.NextInt32();
    const std::int32_t max = script.NextInt32();
    const auto value = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(script.NextInt32())) << 32 |
        static_cast<std::uint32_t>(script.NextInt32()));
    const Bytes rest = script.Take(script.Left());
    const std::string text(rest.begin(), rest.end());

    const std::optional<std::int32_t> read = SpinTextValue(text);
    FUZZ_CHECK(read == ReferenceValue(text));

    CheckWritten(value, min, max);
    if (read) {
        CheckWritten(*read, min, max);
        CheckWritten(std::int64_t{*read} + 1, min, max); // a step up
        CheckWritten(std::int64_t{*read} - 1, min, max); // a step down
    }
    CheckLeaving(text, min, max);
    QCoreApplication::sendPostedEvents();
    return 0;
}
