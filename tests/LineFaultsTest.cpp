// The line's fault engine: the text of a rule set, refused with a reason when wrong; and what
// the frames going one way become for a fixed seed, write by write with their times, and the
// line telling each fault.
#include "line/Faults.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmor;
using namespace velmor::testing;
using namespace std::chrono_literals;

namespace {

// One rule set mixes "tester:", "module:" and unprefixed rules. Tester rules land in Requests and
// module rules in Replies, and several expectations on one way are paired with a check that the
// other way stayed empty, so a rule filed under the wrong side fails here.
TEST(LineFaults, ReadsARuleSetForEachWay) {
    std::string error;
    const std::optional<FaultRules> rules = ParseFaults(
        "tester:drop=25%,module:corrupt=3,delay=20ms,module:split=3/10,mute,tester:noise=8/500ms",
        error);
    // ASSERT and not EXPECT, because the next lines dereference the optional and an empty one must
    // end the test first.
    ASSERT_TRUE(rules) << error;
    const FaultWayRules& requests = rules->Requests;
    const FaultWayRules& replies = rules->Replies;
    ASSERT_TRUE(requests.Drop);
    // A rate has two forms: 25% is kept as Share 0.25 with Every left at 0, while a bare 3, as in
    // corrupt=3, sets Every to 3.
    EXPECT_DOUBLE_EQ(requests.Drop->Share, 0.25);
    EXPECT_EQ(requests.Drop->Every, 0u);
    EXPECT_FALSE(replies.Drop);
    ASSERT_TRUE(replies.Corrupt);
    EXPECT_EQ(replies.Corrupt->Every, 3u);
    EXPECT_FALSE(requests.Corrupt);
    // Without a side, both ways.
    EXPECT_EQ(requests.Delay, FaultTime(20ms));
    EXPECT_EQ(replies.Delay, FaultTime(20ms));
    EXPECT_EQ(replies.SplitPieces, 3u);
    // The gap in split=3/10 has no unit and is read as milliseconds, the same as 10ms. FaultTime
    // counts microseconds, so this value is 10000 ticks.
    EXPECT_EQ(replies.SplitGap, FaultTime(10ms));
    EXPECT_EQ(requests.SplitPieces, 0u);
    // mute is the module's alone.
    EXPECT_TRUE(replies.Mute);
    EXPECT_FALSE(requests.Mute);
    EXPECT_EQ(requests.NoiseBytes, 8u);
    EXPECT_EQ(requests.NoiseEvery, FaultTime(500ms));
    EXPECT_EQ(replies.NoiseBytes, 0u);
}

// A rule with an address is for what the played module at that address sends, in place of
// the same fault given for every module; the others keep the rules for every module.
TEST(LineFaults, AnAddressNamesTheRulesOfOneModule) {
    // Addresses are hexadecimal, with or without 0x: 5, 7 and 0x1F are given rules of their own
    // here, and 0x09 stands for a module that no rule names.
    std::string error;
    const std::optional<FaultRules> rules =
        ParseFaults("5:mute,7:corrupt=10%,delay=20,0x1F:delay=5,module:drop=3", error);
    ASSERT_TRUE(rules) << error;
    EXPECT_EQ(rules->Requests.Delay, FaultTime(20ms));
    EXPECT_FALSE(rules->Requests.Corrupt);
    // A rule with an address stays out of the general Replies. It takes effect when RepliesOf puts
    // the rules of one module together, so code reading Replies directly does not see 5:mute.
    EXPECT_FALSE(rules->Replies.Mute);
    const struct {
        Byte address;
        bool mute;
        double corrupt; // 0: none
        int delayMs;
    } cases[] = {
        {0x05, true, 0, 20}, {0x07, false, 0.1, 20}, {0x1F, false, 0, 5}, {0x09, false, 0, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.address));
        // The module's own faults are laid over the general ones fault by fault, not as a whole
        // set. Address 1F gets its own delay of 5 ms in place of 20 but keeps drop=3, and address
        // 5 gains mute while it keeps the 20 ms delay.
        const FaultWayRules of = RepliesOf(*rules, c.address);
        EXPECT_EQ(of.Mute, c.mute);
        // An absent Corrupt counts as 0 so that one column covers both cases. The comparison is
        // exact, so 10% must give the very double that the literal 0.1 gives.
        EXPECT_EQ(of.Corrupt ? of.Corrupt->Share : 0, c.corrupt);
        EXPECT_EQ(of.Delay, FaultTime(std::chrono::milliseconds(c.delayMs)));
        ASSERT_TRUE(of.Drop); // module: rules hold for every module
        EXPECT_EQ(of.Drop->Every, 3u);
    }
}

// comN: rules are one drop's, both ways, in the place of the same fault for every drop; the
// other drops keep the rules for all.
TEST(LineFaults, ADropsOwnRulesTakeThePlaceOfEveryDropsForItAlone) {
    std::string error;
    const std::optional<FaultRules> rules =
        ParseFaults("drop=10%,com3:drop=50%,com3:mute,com4:delay=5,module:corrupt=2", error);
    ASSERT_TRUE(rules) << error;
    const struct {
        int com;
        double dropShare;
        bool mute;
        // Empty means that no delay may be set at all, which is different from a delay of zero.
        std::optional<FaultTime> delay;
    } cases[] = {
        {2, 0.10, false, {}}, {3, 0.50, true, {}}, {4, 0.10, false, 5ms}, {5, 0.10, false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("com" + std::to_string(c.com));
        // com3 has its own drop, so 50% replaces the general 10%; com4 has its own delay alone and
        // so keeps 10%. Giving drop both in general and for com3 is no duplicate, unlike giving it
        // twice for com3.
        const FaultRules drop = RulesFor(*rules, c.com);
        // A comN rule names no side, so the same drop share and delay are expected in both ways.
        // Mute is the exception checked below: com3:mute reaches Replies and leaves Requests
        // alone.
        for (const FaultWayRules* way : {&drop.Requests, &drop.Replies}) {
            ASSERT_TRUE(way->Drop);
            EXPECT_DOUBLE_EQ(way->Drop->Share, c.dropShare);
            EXPECT_EQ(way->Delay, c.delay);
        }
        EXPECT_EQ(drop.Replies.Mute, c.mute);
        EXPECT_FALSE(drop.Requests.Mute);
        ASSERT_TRUE(drop.Replies.Corrupt); // every drop's
        EXPECT_FALSE(drop.Requests.Corrupt);
    }
    // The highest drop number that a rule names: com3 and com4 appear, so 4. The unprefixed and
    // module rules name no drop and do not count.
    EXPECT_EQ(HighestDrop(*rules), 4);
}

// Messages are compared whole, so rewording one means changing it here too. An empty rule is
// reported with the full text given, other faults with the one rule at fault. An unprefixed rule
// covers both ways, so drop=1,tester:drop=2 collides on the requests, and the later rule is the
// one named. Addresses are hexadecimal, so 20 is 32 and lies past 1F, which is 31. One prefix is
// taken off a rule, so in 5:tester:drop=1 the rest, tester:drop, is read as the fault's name.
TEST(LineFaults, RefusesAWrongRuleSetSayingWhy) {
    const struct {
        const char* faults;
        const char* error;
    } cases[] = {
        {"", "--faults wants one rule or more, as in --faults drop=25%"},
        {"drop=5%,", "--faults drop=5%,: an empty rule"},
        {"tester:", "--faults tester:: an empty rule"},
        {"lose=5%", "--faults: lose=5%: unknown fault \"lose\""},
        {"drop", "--faults: drop: drop wants a value, as in drop=25%"},
        {"split=", "--faults: split=: split wants a value, as in split=3/10ms"},
        {"drop=0%", "--faults: drop=0%: a rate is a share from 0 to 100 followed by % "
                    "(25%) or a whole N for every Nth frame (3)"},
        {"drop=101%", "--faults: drop=101%: a rate is a share from 0 to 100 followed "
                      "by % (25%) or a whole N for every Nth frame (3)"},
        {"corrupt=0", "--faults: corrupt=0: a rate is a share from 0 to 100 followed "
                      "by % (25%) or a whole N for every Nth frame (3)"},
        {"corrupt=%", "--faults: corrupt=%: a rate is a share from 0 to 100 followed "
                      "by % (25%) or a whole N for every Nth frame (3)"},
        {"delay=1.5ms", "--faults: delay=1.5ms: a delay is whole milliseconds (20 "
                        "or 20ms), at most an hour"},
        {"tester:delay=x", "--faults: tester:delay=x: a delay is whole milliseconds (20 or "
                           "20ms), at most an hour"},
        {"delay=20s", "--faults: delay=20s: a delay is whole milliseconds (20 or "
                      "20ms), at most an hour"},
        {"split=1/10", "--faults: split=1/10: a split is K/MS, 2 to 9 pieces MS "
                       "milliseconds apart (3/10ms)"},
        {"split=3", "--faults: split=3: a split is K/MS, 2 to 9 pieces MS milliseconds "
                    "apart (3/10ms)"},
        {"noise=8/0", "--faults: noise=8/0: noise is N/MS, 1 to 4096 bytes on "
                      "average every MS milliseconds, 1 or more (8/500ms)"},
        {"tester:mute", "--faults: tester:mute: mute is the module's: a tester that sends "
                        "nothing is tester:drop=100%"},
        {"mute=1", "--faults: mute=1: mute takes no value"},
        {"drop=1,tester:drop=2", "--faults: tester:drop=2: drop is given twice for one way"},
        {"module:delay=5,delay=6", "--faults: delay=6: delay is given twice for one way"},
        {"20:mute", "--faults: 20:mute: a module's address goes from 1 to 1F (hexadecimal)"},
        {"0:mute", "--faults: 0:mute: a module's address goes from 1 to 1F (hexadecimal)"},
        {"5:", "--faults 5:: an empty rule"},
        {"5:tester:drop=1", "--faults: 5:tester:drop=1: unknown fault \"tester:drop\""},
        {"5:drop=1,5:drop=2", "--faults: 5:drop=2: drop is given twice for one way"},
        {"com1:drop=2", "--faults: com1:drop=2: a drop is com2 to com32 (com1 is the tester's)"},
        {"com33:drop=2", "--faults: com33:drop=2: a drop is com2 to com32 (com1 is the tester's)"},
        {"com3:", "--faults com3:: an empty rule"},
        {"com3:drop=1,com3:drop=2", "--faults: com3:drop=2: drop is given twice for one way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // A new string for each case, so a message left by the case before cannot satisfy the
        // comparison.
        std::string error;
        EXPECT_FALSE(ParseFaults(c.faults, error));
        EXPECT_EQ(error, c.error);
    }
}

// A frame handed in `ms` after the start, and what must come of it.
struct Through {
    // Hexadecimal text, turned into bytes by Hex before it goes in.
    const char* frame;
    int ms;
    std::vector<std::pair<int, const char*>> writes; // at (in microseconds), bytes
    std::vector<std::string> notes;
};

// The frames of a case go through one FaultyWay in order, so they depend on each other. With
// drop=2 the count runs across different frames and takes the second and the fourth. With
// split=3/10ms the first frame's last piece is due at 20 ms, so the frame handed in at 15 ms
// starts at 20 ms and goes on at 30 and 40.
struct Case {
    const char* faults; // one way's rules, "module:" ones
    std::vector<Through> frames;
};

// For seed 7. Rules drawn at random show what that seed gives, so that a change to the way
// choices are drawn shows here (a seed must give the same run on every machine).
const std::vector<Case> Cases = {
    {"drop=2",
     {{"DC BA 01 01 68", 0, {{0, "DC BA 01 01 68"}}, {}},
      {"DC BA 01 01 68", 10, {}, {"dropped  DC BA 01 01 68"}},
      {"DC BA 01 00 69", 20, {{20000, "DC BA 01 00 69"}}, {}},
      {"DC BA 01 00 69", 30, {}, {"dropped  DC BA 01 00 69"}}}},
    {"drop=100%",
     {{"DC BA 01 01 68", 0, {}, {"dropped  DC BA 01 01 68"}},
      {"DC BA 01 01 68", 1, {}, {"dropped  DC BA 01 01 68"}}}},
    {"mute", {{"DC BA 01 01 68", 0, {}, {"swallowed: the module is silent  DC BA 01 01 68"}}}},
    {"corrupt=100%",
     {{"DC BA 01 01 68",
       0,
       {{0, "DC BA 01 01 1D"}},
       {"corrupted byte 5 of 5 (68 to 1D)  DC BA 01 01 1D"}},
      {"DC BA 01 01 F4 00 FA 00 7A",
       5,
       {{5000, "BB BA 01 01 F4 00 FA 00 7A"}},
       {"corrupted byte 1 of 9 (DC to BB)  BB BA 01 01 F4 00 FA 00 7A"}}}},
    // A frame held back holds back what follows it.
    {"delay=20",
     {{"DC BA 01 01 68", 0, {{20000, "DC BA 01 01 68"}}, {"delayed 20 ms  DC BA 01 01 68"}},
      {"DC BA 01 00 69", 5, {{25000, "DC BA 01 00 69"}}, {"delayed 20 ms  DC BA 01 00 69"}}}},
    {"split=3/10ms",
     {{"DC BA 01 01 F4 00 FA 00 7A",
       0,
       {{0, "DC BA 01 01"}, {10000, "F4"}, {20000, "00 FA 00 7A"}},
       {"split in 3 (4+1+4 bytes), 10 ms apart  DC BA 01 01 F4 00 FA 00 7A"}},
      // Sent while the last piece of the one before waits: after it.
      {"DC BA 01 01 68",
       15,
       {{20000, "DC BA"}, {30000, "01 01"}, {40000, "68"}},
       {"split in 3 (2+2+1 bytes), 10 ms apart  DC BA 01 01 68"}},
      // Two bytes make two pieces at most.
      {"AB CD",
       100,
       {{100000, "AB"}, {110000, "CD"}},
       {"split in 2 (1+1 bytes), 10 ms apart  AB CD"}}}},
};

// Gives the time in microseconds and the bytes in the form the test builds from the table, for
// example "20000: DC BA", so that a failed comparison shows both at once.
std::string WriteText(const FaultWrite& write) {
    return std::to_string(write.At.count()) + ": " +
           HexText(Bytes(write.Bytes.begin(), write.Bytes.end()));
}

TEST(LineFaults, WhatFramesBecomeForAFixedSeed) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.faults);
        std::string error;
        // The prefix puts the rule in Replies, the way used below. It also suits mute, which is
        // refused for the tester.
        const std::optional<FaultRules> rules =
            ParseFaults(std::string("module:") + c.faults, error);
        ASSERT_TRUE(rules) << error;
        // Built once for each case and outside the frame loop: a new one for each frame would lose
        // the count of frames, the pieces still waiting and the place in the random sequence. The
        // last argument is 1 here with Replies and 0 where Requests are used.
        FaultyWay way(rules->Replies, 7, 1);
        for (const Through& t : c.frames) {
            SCOPED_TRACE(t.frame);
            const Bytes frame = Hex(t.frame);
            // The table gives milliseconds and FaultTime takes microseconds, so 15 becomes 15000.
            const FaultOutcome out = way.Frame(frame.data(), frame.size(), FaultTime(t.ms * 1000));
            // For a dropped or swallowed frame both lists stay empty, and the note alone tells
            // what happened.
            std::vector<std::string> writes, expected;
            for (const FaultWrite& write : out.Writes)
                writes.push_back(WriteText(write));
            for (const auto& [at, bytes] : t.writes)
                expected.push_back(std::to_string(at) + ": " + bytes);
            EXPECT_EQ(writes, expected);
            EXPECT_EQ(out.Notes, t.notes);
        }
    }
}

// What a rule set makes of the same frames, as text.
std::vector<std::string> Outcomes(const std::string& faults, std::uint64_t seed, int frames) {
    std::string error;
    const std::optional<FaultRules> rules = ParseFaults(faults, error);
    // EXPECT, because ASSERT returns without a value and this function returns one. The rules are
    // dereferenced next, so callers must pass a valid rule set.
    EXPECT_TRUE(rules) << error;
    // A new way for each call, so two calls with one seed start from the same state and can be
    // compared.
    FaultyWay way(rules->Requests, seed, 0);
    std::vector<std::string> text;
    const Bytes poll = Hex("AB CD 01 FF 88");
    for (int i = 0; i < frames; ++i) {
        // Frames come 1 ms apart, which is also the gap in split=2/1, so a frame arrives just as
        // the last piece of a split one before it falls due.
        const FaultOutcome out = way.Frame(poll.data(), poll.size(), FaultTime(i * 1000));
        for (const FaultWrite& write : out.Writes)
            text.push_back(WriteText(write));
        text.insert(text.end(), out.Notes.begin(), out.Notes.end());
    }
    return text;
}

TEST(LineFaults, ASeedRepeatsTheRunAndSharesComeOutNearTheirShare) {
    const std::string faults = "tester:drop=30%,tester:corrupt=50%,tester:split=2/1";
    EXPECT_EQ(Outcomes(faults, 42, 200), Outcomes(faults, 42, 200));
    // Without this, a generator that ignored its seed would pass the line above.
    EXPECT_NE(Outcomes(faults, 42, 200), Outcomes(faults, 43, 200));

    // Of 1000 frames, about 300 dropped and half the rest changed in exactly one byte.
    std::string error;
    FaultyWay way(ParseFaults("drop=30%,corrupt=50%", error)->Requests, 1, 0);
    const Bytes poll = Hex("AB CD 01 FF 88");
    int dropped = 0, corrupted = 0;
    for (int i = 0; i < 1000; ++i) {
        const FaultOutcome out = way.Frame(poll.data(), poll.size(), FaultTime(i));
        // No write means the frame was dropped. It is left out of the corruption count, whose
        // share is measured over the frames that got through.
        if (out.Writes.empty()) {
            ++dropped;
            continue;
        }
        // No split rule is given, so a frame that gets through must come out as one write of its
        // full length.
        ASSERT_EQ(out.Writes.size(), 1u);
        const std::vector<Byte>& written = out.Writes[0].Bytes;
        ASSERT_EQ(written.size(), poll.size());
        int changed = 0;
        for (std::size_t b = 0; b < poll.size(); ++b)
            changed += written[b] != poll[b];
        EXPECT_LE(changed, 1);
        // A note must come with a changed byte and a changed byte with a note. Corruption that
        // drew the byte's old value would leave a note with nothing changed and fail here.
        EXPECT_EQ(changed == 1, !out.Notes.empty());
        // A single changed byte always breaks the checksum.
        if (changed == 1) {
            ++corrupted;
            EXPECT_FALSE(ChecksumHolds(written.data(), written.size()));
        }
    }
    // The bounds are 300 give or take 60, about four standard deviations for 1000 draws at 30%.
    // The seed is fixed, so the count is the same on each run.
    EXPECT_GT(dropped, 240);
    EXPECT_LT(dropped, 360);
    // The bounds follow the frames left: with 300 dropped, 700 remain and between 280 and 420 of
    // them must be corrupted.
    EXPECT_GT(corrupted, (1000 - dropped) * 4 / 10);
    EXPECT_LT(corrupted, (1000 - dropped) * 6 / 10);
}

TEST(LineFaults, NoiseBurstsComeAtRandomTimesAroundTheirMean) {
    std::string error;
    FaultyWay way(ParseFaults("noise=4/100", error)->Replies, 3, 1);
    // An empty rule set is refused, so a drop rule stands in to get a way that has no noise; its
    // next burst must then be nothing rather than some far time.
    FaultyWay quiet(ParseFaults("drop=1", error)->Replies, 3, 1);
    EXPECT_EQ(quiet.NextNoise(FaultTime(0)), std::nullopt);

    FaultTime now{};
    int bursts = 0;
    while (bursts < 100) {
        // Asks when the next burst is due, then takes it at that time. Moving now to that time at
        // the end of the round makes the next question about the burst after it.
        const std::optional<FaultTime> next = way.NextNoise(now);
        ASSERT_TRUE(next);
        // Strictly later, or the loop could take bursts without time moving on.
        ASSERT_GT(*next, now);
        // A gap is at most twice the mean of 100 ms.
        ASSERT_LE(*next - now, FaultTime(200ms));
        // Nothing before it is due.
        EXPECT_TRUE(way.Noise(*next - FaultTime(1)).Writes.empty());
        const FaultOutcome out = way.Noise(*next);
        ASSERT_EQ(out.Writes.size(), 1u);
        // The write carries the time the burst was due.
        EXPECT_EQ(out.Writes[0].At, *next);
        EXPECT_EQ(out.Writes[0].Bytes.size(), 4u);
        ASSERT_EQ(out.Notes.size(), 1u);
        EXPECT_EQ(out.Notes[0],
                  "noise burst of 4 bytes  " +
                      HexText(Bytes(out.Writes[0].Bytes.begin(), out.Writes[0].Bytes.end())));
        now = *next;
        ++bursts;
    }
    // A hundred bursts of mean 100 ms: within a third of 10 s.
    EXPECT_GT(now, FaultTime(6700ms));
    EXPECT_LT(now, FaultTime(13300ms));
}

} // namespace
