// The played module's readings: how they are written on the command line, and what a ramp and
// a walk give over time.
#include "line/Readings.h"

#include <gtest/gtest.h>

#include <set>

using namespace velmor::line;
using namespace std::chrono_literals;

// Each row runs through ParseReading. An accepted text must give the expected plan and be written
// back in its normal form, while a refused one must give no plan and an error that quotes it.
TEST(Readings, AreReadFromTheirTextOrRefusedSayingWhatIsWanted) {
    const struct {
        const char* text;
        ReadingPlan::Kind shape;
        // In tenths, so "22.5" is 225. For a walk, from is the centre and to the spread: "40~5/1s"
        // gives 400 and 50. A fixed reading leaves to and everyMs at 0.
        int from, to;
        long long everyMs;
        const char* shown; // nullptr: refused
    } cases[] = {
        {"22.5", ReadingPlan::Kind::Fixed, 225, 0, 0, "22.5"},
        {"-5", ReadingPlan::Kind::Fixed, -50, 0, 0, "-5.0"},
        {"+0.1", ReadingPlan::Kind::Fixed, 1, 0, 0, "0.1"},
        {"-3276.8", ReadingPlan::Kind::Fixed, -32768, 0, 0, "-3276.8"},
        {"20..30/10min", ReadingPlan::Kind::Ramp, 200, 300, 600'000, "20.0..30.0/10min"},
        {"30..-5.5/500ms", ReadingPlan::Kind::Ramp, 300, -55, 500, "30.0..-5.5/500ms"},
        {"40~5/1s", ReadingPlan::Kind::Walk, 400, 50, 1000, "40.0~5.0/1s"},
        {"0~0.5/2h", ReadingPlan::Kind::Walk, 0, 5, 7'200'000, "0.0~0.5/2h"},
        {"3276.8", {}, 0, 0, 0, nullptr},
        {"22.55", {}, 0, 0, 0, nullptr},
        {"", {}, 0, 0, 0, nullptr},
        {"20..30", {}, 0, 0, 0, nullptr},
        {"20..30/10", {}, 0, 0, 0, nullptr},  // a period wants its unit
        {"20..30/0s", {}, 0, 0, 0, nullptr},  // and a length
        {"20..30/2d", {}, 0, 0, 0, nullptr},  // in units it knows
        {"20..30/25h", {}, 0, 0, 0, nullptr}, // at most a day
        {"40~-5/1s", {}, 0, 0, 0, nullptr},   // a spread is not negative
        {"3270~10/1s", {}, 0, 0, 0, nullptr}, // a walk stays within the frame's 16 bits
        {"20..30~5/1s", {}, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<ReadingPlan> plan = ParseReading(c.text, error);
        if (!c.shown) {
            EXPECT_FALSE(plan);
            // The refused text must directly follow "): " in the message; for the empty text this
            // only asks that "): " is there.
            EXPECT_NE(error.find(std::string("): ") + c.text), std::string::npos) << error;
            continue;
        }
        // Stops here when there is no plan, since the checks below dereference it.
        ASSERT_TRUE(plan) << error;
        EXPECT_EQ(plan->Shape, c.shape);
        EXPECT_EQ(plan->From, c.from);
        EXPECT_EQ(plan->To, c.to);
        EXPECT_EQ(plan->Every.count(), c.everyMs);
        EXPECT_EQ(plan->Text(), c.shown);
    }
}

TEST(Readings, ARampGoesUpAndDownBetweenItsBoundsOnceAPeriod) {
    std::string error;
    // One period holds the way up and the way back, so the top comes at half of it. At 2500 ms,
    // half of the 5 s climb, 200 has grown by 50 to 250; 25000 ms is two periods and 5 s, the top
    // again.
    MovingReading ramp(*ParseReading("20..30/10s", error), 1, 0);
    const struct {
        std::chrono::milliseconds at;
        int tenths;
    } points[] = {{0ms, 200},    {1000ms, 220},  {2500ms, 250},  {5000ms, 300},  {7500ms, 250},
                  {9999ms, 200}, {10000ms, 200}, {15000ms, 300}, {25000ms, 300}, {1h + 5s, 300}};
    for (const auto& p : points)
        EXPECT_EQ(ramp.TenthsAt(p.at), p.tenths) << p.at.count() << " ms";
    // Bounds given high to low start downwards: from 100 to -100 in 2 s, passing 0 at 1 s.
    MovingReading down(*ParseReading("10..-10/4s", error), 1, 0);
    EXPECT_EQ(down.TenthsAt(1s), 0);
    EXPECT_EQ(down.TenthsAt(2s), -100);
}

TEST(Readings, AWalkStaysWithinItsSpreadMovesAndRepeatsForASeed) {
    std::string error;
    const ReadingPlan plan = *ParseReading("40~5/1s", error);
    MovingReading walk(plan, 7, 0), again(plan, 7, 0), other(plan, 8, 0), humidity(plan, 7, 1);
    std::set<int> seen;
    bool differs = false, streamsDiffer = false;
    EXPECT_EQ(walk.TenthsAt(999ms), 400); // no step before the first second is over
    for (int second = 0; second < 2000; ++second) {
        // Mid-second times keep clear of the step boundaries. The first, 500 ms, precedes the
        // first step just as 999 ms does, so walk's extra call above must not set it apart from
        // again.
        const auto at = std::chrono::milliseconds(second * 1000LL + 500);
        const int value = walk.TenthsAt(at);
        EXPECT_GE(value, 350);
        EXPECT_LE(value, 450);
        EXPECT_EQ(again.TenthsAt(at), value);
        // All walks start at 400 and may meet later, so one differing second is enough.
        differs = differs || other.TenthsAt(at) != value;
        streamsDiffer = streamsDiffer || humidity.TenthsAt(at) != value;
        seen.insert(value);
    }
    EXPECT_TRUE(differs) << "another seed, another walk";
    EXPECT_TRUE(streamsDiffer) << "two readings of one seed walk apart";
    // From 350 to 450 there are 101 possible values, and more than half must turn up.
    EXPECT_GT(seen.size(), 50u) << "a walk that hardly moves";
    // The set is ordered, so its first and last elements are the lowest and highest values seen.
    EXPECT_LE(*seen.begin(), 355) << "a walk that never nears its lower bound";
    EXPECT_GE(*seen.rbegin(), 445) << "a walk that never nears its upper bound";
}
