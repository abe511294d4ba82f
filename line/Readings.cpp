/*
 * Turns a reading's text into a ReadingPlan and a plan into values over time, all in integer
 * tenths. ParseReading splits the text at its slash, leaves the numbers to ParseTenths and the
 * time to Duration, and refuses a plan whose extremes leave the 16-bit range. MovingReading relies
 * on those checks: it divides by the period and narrows to int without looking again. Fixed and
 * ramp values follow from the time alone, while a walk keeps its generator, step count and value
 * between calls.
 */
#include "line/Readings.h"

#include "line/TrafficDecoder.h"

#include <algorithm>
#include <charconv>

namespace velmor::line {

namespace {

constexpr int MinTenths = -32768;
constexpr int MaxTenths = 32767;

} // namespace

std::optional<int> ParseTenths(const std::string& text) {
    // A sign is skipped only when something follows it, so a lone "-" stays in `whole` and fails
    // the digit check.
    std::size_t at = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(at, point == std::string::npos ? point : point - at);
    const std::string decimals = point == std::string::npos ? "" : text.substr(point + 1);
    // Five digits at most keep std::stoi from throwing and the tenths within int (99999.9 gives
    // 999999). A point needs exactly one digit after it: "5." and "1.25" are refused.
    if (whole.empty() || whole.size() > 5 ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        (point != std::string::npos &&
         (decimals.size() != 1 || decimals.find_first_not_of("0123456789") == 0)))
        return std::nullopt;
    const int value = std::stoi(whole) * 10 + (decimals.empty() ? 0 : decimals[0] - '0');
    // The sign comes from the text, not from the whole part, which would lose it in "-0.5": 0 * 10
    // + 5, then -5.
    return text[0] == '-' ? -value : value;
}

namespace {

// "10min", "1s", "500ms", "2h": at least a millisecond, at most a day.
std::optional<std::chrono::milliseconds> Duration(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    long long count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, count);
    // Bounding the count before it is scaled keeps the products below from overflowing; digits too
    // many for a long long are already an error from from_chars.
    if (digits == 0 || error != std::errc() || end != text.data() + digits || count > 86'400'000)
        return std::nullopt;
    const std::string unit = text.substr(digits);
    const long long scale = unit == "ms"    ? 1
                            : unit == "s"   ? 1000
                            : unit == "min" ? 60'000
                            : unit == "h"   ? 3'600'000
                                            : 0;
    // Refusing zero here matters to TenthsAt, which divides by the period.
    if (scale == 0 || count * scale < 1 || count * scale > 86'400'000)
        return std::nullopt;
    return std::chrono::milliseconds(count * scale);
}

// Picks the largest unit that divides the time exactly, so nothing is rounded: 600000 ms gives
// "10min", 90000 ms gives "90s".
std::string DurationText(std::chrono::milliseconds time) {
    const long long ms = time.count();
    if (ms % 3'600'000 == 0)
        return std::to_string(ms / 3'600'000) + "h";
    if (ms % 60'000 == 0)
        return std::to_string(ms / 60'000) + "min";
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

bool Carried(long long tenths) {
    return tenths >= MinTenths && tenths <= MaxTenths;
}

} // namespace

std::string ReadingPlan::Text() const {
    switch (Shape) {
    case Kind::Fixed:
        return ReadingText(From);
    case Kind::Ramp:
        return ReadingText(From) + ".." + ReadingText(To) + "/" + DurationText(Every);
    case Kind::Walk:
        return ReadingText(From) + "~" + ReadingText(To) + "/" + DurationText(Every);
    }
    return {};
}

// `error` is written only when the reading is refused.
std::optional<ReadingPlan> ParseReading(const std::string& text, std::string& error) {
    const std::string wanted =
        "a reading with at most one decimal from -3276.8 to 3276.7 (the frame's 16 bits in "
        "tenths), a ramp FROM..TO/PERIOD or a walk CENTRE~SPREAD/STEP (20..30/10min, 40~5/1s; "
        "units ms, s, min, h): ";
    ReadingPlan plan;
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        const std::optional<int> value = ParseTenths(text);
        if (!value || !Carried(*value)) {
            error = wanted + text;
            return std::nullopt;
        }
        plan.From = *value;
        return plan;
    }
    const std::string values = text.substr(0, slash);
    const std::optional<std::chrono::milliseconds> every = Duration(text.substr(slash + 1));
    const std::size_t ramp = values.find("..");
    const std::size_t walk = values.find('~');
    std::optional<int> first, second;
    // With both marks or neither, Shape stays Fixed, which the check below refuses once there is a
    // slash.
    if (ramp != std::string::npos && walk == std::string::npos) {
        plan.Shape = ReadingPlan::Kind::Ramp;
        first = ParseTenths(values.substr(0, ramp));
        second = ParseTenths(values.substr(ramp + 2));
    } else if (walk != std::string::npos && ramp == std::string::npos) {
        plan.Shape = ReadingPlan::Kind::Walk;
        first = ParseTenths(values.substr(0, walk));
        second = ParseTenths(values.substr(walk + 1));
    }
    // A ramp stays between its ends, so checking those is enough. A walk reaches centre minus and
    // plus spread: 40~5 needs 350 and 450 to fit, and a negative spread would swap the bounds.
    const bool carried = first && second &&
                         (plan.Shape == ReadingPlan::Kind::Ramp
                              ? Carried(*first) && Carried(*second)
                              : *second >= 0 && Carried(static_cast<long long>(*first) - *second) &&
                                    Carried(static_cast<long long>(*first) + *second));
    if (plan.Shape == ReadingPlan::Kind::Fixed || !every || !carried) {
        error = wanted + text;
        return std::nullopt;
    }
    plan.From = *first;
    plan.To = *second;
    plan.Every = *every;
    return plan;
}

// Streams 0 to 3 take neighbouring generator seeds without running into the next seed's: seed 5
// gives 22 to 25, seed 6 starts at 26.
MovingReading::MovingReading(const ReadingPlan& plan, std::uint64_t seed, int stream)
    : plan_(plan), random_(seed * 4 + 2 + static_cast<std::uint64_t>(stream)), value_(plan.From) {}

int MovingReading::TenthsAt(std::chrono::milliseconds since) {
    const long long t = since.count() < 0 ? 0 : since.count();
    const long long period = plan_.Every.count();
    switch (plan_.Shape) {
    case ReadingPlan::Kind::Fixed:
        return plan_.From;
    case ReadingPlan::Kind::Ramp: {
        // Up from From to To in the first half of each period, and down again in the second.
        const long long phase = t % period;
        // The span is negative when From is above To, and the ramp then starts downwards. For
        // 20..30/10min at 150000 ms, rise is 300000 of 600000, so the offset is 50 and the reading
        // 250.
        const long long span = static_cast<long long>(plan_.To) - plan_.From;
        const long long rise = 2 * phase < period ? 2 * phase : 2 * (period - phase);
        // Rounded to the nearest tenth, halves away from zero.
        const long long scaled = span * rise;
        // Integer division cuts towards zero, so the half period added takes the sign of `scaled`.
        const long long offset = (scaled + (scaled < 0 ? -period / 2 : period / 2)) / period;
        return static_cast<int>(plan_.From + offset);
    }
    case ReadingPlan::Kind::Walk: {
        // Each step moves by up to a tenth of the spread (at least 0.1) either way, and turns
        // back at the bounds.
        const long long reach = std::max(1, plan_.To / 10);
        const long long low = static_cast<long long>(plan_.From) - plan_.To;
        const long long high = static_cast<long long>(plan_.From) + plan_.To;
        // Catches up on the steps since the last call, one draw for each, so how often the reading
        // is asked for does not change the walk. An earlier time takes no step back and gives the
        // current value.
        for (const long long steps = t / period; step_ < steps; ++step_) {
            // Maps a draw to -reach..reach: a spread of 50 tenths has reach 5, so the remainder by
            // 11 less 5 gives -5..5.
            const long long move =
                static_cast<long long>(random_() % static_cast<std::uint64_t>(2 * reach + 1)) -
                reach;
            long long next = value_ + move;
            if (next > high)
                next = 2 * high - next;
            if (next < low)
                next = 2 * low - next;
            // Turning back can overshoot when the bounds are closer than the move: with spread 0
            // at 400, a move of 1 goes to 401, 399, then 401 again, and the clamp brings it to
            // 400.
            value_ = static_cast<int>(std::clamp(next, low, high));
        }
        return value_;
    }
    }
    return plan_.From;
}

} // namespace velmor::line
