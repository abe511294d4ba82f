// The readings a played module gives: a fixed value, a ramp that goes up and down between two
// bounds with a period (20..30/10min), or a random walk around a centre (40~5/1s: within 5 of
// 40, one step a second), so that a long soak sees changing values. A walk is seeded, so that a
// seed gives the same readings on every machine, with the generator the fault engine uses and
// our own arithmetic. Values are tenths, as the frame carries them; a reading is asked for with
// the time since the module started, and the answer depends on nothing else.
//
// Plain C++, no Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace velmor::line {

struct ReadingPlan {
    enum class Kind { Fixed, Ramp, Walk };
    Kind Shape = Kind::Fixed;
    int From = 0; // Fixed: the value; Ramp: one bound; Walk: the centre
    int To = 0;   // Ramp: the other bound; Walk: how far it may stray (tenths)
    std::chrono::milliseconds Every{0}; // Ramp: the period; Walk: the time of one step
    bool Moves() const { return Shape != Kind::Fixed; }
    // As the command line gives it, in the line's own writing: "25.0", "20.0..30.0/10min".
    std::string Text() const;
};

// A number with at most one decimal and at most five whole digits, a sign allowed ("22.5",
// "-5"): its tenths.
std::optional<int> ParseTenths(const std::string& text);

// "22.5", "-5", "20..30/10min", "40~5/1s" (units ms, s, min, h): a reading in tenths from
// -3276.8 to 3276.7 at every moment, or in `error` why not.
std::optional<ReadingPlan> ParseReading(const std::string& text, std::string& error);

class MovingReading {
public:
    // `stream` keeps two readings' walks apart for one seed.
    MovingReading(const ReadingPlan& plan, std::uint64_t seed, int stream);
    // The reading `since` after the start, in tenths. Times must not go back.
    int TenthsAt(std::chrono::milliseconds since);

private:
    ReadingPlan plan_;
    std::mt19937_64 random_;
    long long step_ = 0; // the walk's steps taken so far
    int value_;
};

} // namespace velmor::line
