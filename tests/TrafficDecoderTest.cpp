// The line's traffic decoder, driven by scripts of reads: which side (or both ways, as a
// listener hears them), which bytes, when, and the lines that must be out after each step; and
// the counts of its summary line.
#include "line/TrafficDecoder.h"
#include "protocol/Frames.h"
#include "protocol/Tenths.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {

// Feeds made-up serial reads to a TrafficDecoder and compares the text lines, records and totals
// it gives back with exact expected ones. Time is passed in with each call and counted from a
// fixed noon, so a silence is tested without waiting for one. Bytes go in through Feed and come
// out as lines at once, or later through Expire when a side has been quiet, or through Finish at
// the end. The ordinary cases are a table of steps run by one loop, while totals, dropped reads,
// several drops on one line and the small text helpers have tests of their own. Steps build on
// each other within a decoder, so their order is part of what is tested.
constexpr auto T = TrafficDirection::TesterToModule;
constexpr auto M = TrafficDirection::ModuleToTester;
// For a listener on one wire, who can't tell the sides apart. Frames read this way still come out
// with a direction, taken from their header (AB CD for the tester, DC BA for the module), while
// noise has none to take and is shown as "on the line".
constexpr auto E = TrafficDirection::EitherWay;

// 12:00:00.000 on the line's clock, and `ms` after it.
TrafficTime At(int ms) {
    // The sum converts to TrafficTime without loss, since that type counts microseconds. A test
    // that needs a finer time than a whole millisecond adds TrafficTime(n) to the result.
    return std::chrono::hours(12) + std::chrono::milliseconds(ms);
}

// The three calls that can bring lines out of the decoder. The loop in the Scripts test turns each
// into the decoder method of the same name.
enum class Do { Feed, Expire, Finish };

// Plain data for one call and its expected answer. Only a Feed step uses all the fields: Expire
// reads just the time, and Finish reads none of them but the lines.
struct Step {
    Do what;
    TrafficDirection from;
    // Hex text with spaces, turned into bytes by Hex when the step runs.
    const char* bytes;
    // Milliseconds after noon, not after the step before. The tables give them in rising order
    // within a script, as the silences are reckoned from them.
    int ms;
    std::vector<std::string> lines; // what this step must give, in order
};

// Leaving out the lines isn't "don't care": the empty default is compared too, so such a step
// fails if the decoder shows anything early.
Step Read(TrafficDirection from, const char* bytes, int ms, std::vector<std::string> lines = {}) {
    return {Do::Feed, from, bytes, ms, std::move(lines)};
}
// The direction and the empty text only fill the fields, because Expire covers both sides in one
// call.
Step ExpireAt(int ms, std::vector<std::string> lines = {}) {
    return {Do::Expire, T, "", ms, std::move(lines)};
}
// Takes no time, as the decoder's Finish has none either. What it gives back carries the time of
// the held bytes: noise read at 51 ms still shows 12:00:00.051.
Step Finish(std::vector<std::string> lines = {}) {
    return {Do::Finish, T, "", 0, std::move(lines)};
}

// One run of a fresh decoder, so a request left open in one script can't answer for a reply in the
// next. A script must end with no bytes held, which is why one that leaves noise or part of a
// frame closes with Finish or with an Expire past the gap.
struct Script {
    const char* name;
    // The same five bytes can be shown at once or held, depending on the steps before. After a
    // command, DC BA 01 01 68 is an acknowledgement straight away. After a poll it may be the
    // start of a status, so it waits: if 00 FA 00 06 follows, the humidity is 01 68 hex, 360
    // tenths, shown as 36.0.
    std::vector<Step> steps;
};

// The bytes of a good frame add up to a multiple of 256: AB + CD + 01 + FF is 278 hex, so the last
// byte is 88 and makes 300. Change a byte and the checksum must follow, or the frame turns into
// noise. Readings are two bytes, high one first, in tenths: 01 F4 is 500, shown as 50.0. A burst
// ends only when the silence is longer than 50 ms: with its last byte at 20 ms, Expire at 70 gives
// nothing and at 71 gives the noise line.
const std::vector<Script> Scripts = {
    {"poll and status, each in one read",
     {Read(T, "AB CD 01 FF 88", 2101,
           {"12:00:02.101  tester → module  poll       addr 01  AB CD 01 FF 88"}),
      Read(M, "DC BA 01 01 F4 00 FA 00 7A", 2103,
           {"12:00:02.103  module → tester  status     addr 01  humidity 50.0  temperature "
            "25.0  relays 00  in 2 ms  DC BA 01 01 F4 00 FA 00 7A"}),
      Finish()}},
    {"command and its acknowledgement, shown at once",
     {Read(T, "AB CD 01 01 86", 0,
           {"12:00:00.000  tester → module  command    addr 01  relays 01  AB CD 01 01 86"}),
      Read(M, "DC BA 01 01 68", 1,
           {"12:00:00.001  module → tester  ack        addr 01  relays 01  in 1 ms  DC BA 01 01 "
            "68"}),
      Finish()}},
    {"readings as a log writes them: the whole part always, a full stop, one digit; signed "
     "tenths, as a sensor gives them below zero",
     {Read(M, "DC BA 01 00 00 FF FF 00 6B", 0,
           {"12:00:00.000  module → tester  status     addr 01  humidity 0.0  temperature "
            "-0.1  relays 00  no request  DC BA 01 00 00 FF FF 00 6B"}),
      Read(M, "DC BA 01 00 09 00 0A 01 55", 100,
           {"12:00:00.100  module → tester  status     addr 01  humidity 0.9  temperature "
            "1.0  relays 01  no request  DC BA 01 00 09 00 0A 01 55"})}},
    {"a request split over three reads inside the gap, timed by its first byte",
     {Read(T, "AB", 10), Read(T, "CD 01", 30), Read(T, "FF", 60),
      Read(T, "88", 100, {"12:00:00.010  tester → module  poll       addr 01  AB CD 01 FF 88"}),
      Finish()}},
    {"a status frame byte by byte",
     {Read(T, "AB CD 1F FF 6A", 0,
           {"12:00:00.000  tester → module  poll       addr 1F  AB CD 1F FF 6A"}),
      Read(M, "DC", 2), Read(M, "BA", 3), Read(M, "1F", 4), Read(M, "00", 5), Read(M, "05", 6),
      Read(M, "01", 7), Read(M, "90", 8), Read(M, "03", 9),
      Read(M, "B2", 10,
           {"12:00:00.002  module → tester  status     addr 1F  humidity 0.5  temperature "
            "40.0  relays 03  in 10 ms  DC BA 1F 00 05 01 90 03 B2"})}},
    {"noise before a frame in the same read, and after one",
     {Read(T, "12 34 56 AB CD 01 FF 88 00", 0,
           {"12:00:00.000  tester → module  noise      3 bytes  no header  12 34 56",
            "12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88"}),
      Finish({"12:00:00.000  tester → module  noise      1 byte  no header  00"})}},
    {"noise waits for the gap and is one line for the whole burst",
     {Read(M, "12 34", 0), Read(M, "56", 20), ExpireAt(70),
      ExpireAt(71, {"12:00:00.000  module → tester  noise      3 bytes  no header  12 34 56"})}},
    {"a gap cuts a request in two, and neither part is a frame",
     {Read(T, "AB CD", 0),
      Read(T, "01 FF 88", 51,
           {"12:00:00.000  tester → module  noise      2 bytes  cut short by a silence  "
            "AB CD"}),
      Finish({"12:00:00.051  tester → module  noise      3 bytes  no header  01 FF 88"})}},
    {"a wrong checksum is noise at once, with the byte it should be",
     {Read(T, "AB CD 01 FF 89", 0,
           {"12:00:00.000  tester → module  noise      5 bytes  checksum 89, expected 88  AB CD 01 "
            "FF 89"})}},
    {"two requests in one read",
     {Read(T, "AB CD 01 FF 88 AB CD 02 FF 87", 0,
           {"12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88",
            "12:00:00.000  module → tester  no reply   addr 01  0 ms since the poll  AB CD 01 FF "
            "88",
            "12:00:00.000  tester → module  poll       addr 02  AB CD 02 FF 87"})}},
    {"after a poll, five bytes that pass as an acknowledgement wait for the gap",
     {Read(T, "AB CD 01 FF 88", 0,
           {"12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88"}),
      Read(M, "DC BA 01 01 68", 2), ExpireAt(52),
      ExpireAt(53, {"12:00:00.002  module → tester  ack        addr 01  relays 01  in 2 ms  wrong "
                    "length for a poll  DC BA 01 01 68"})}},
    {"after a poll, a status whose first five bytes pass as an acknowledgement",
     {Read(T, "AB CD 01 FF 88", 0,
           {"12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88"}),
      Read(M, "DC BA 01 01 68", 2),
      Read(M, "00 FA 00 06", 3,
           {"12:00:00.002  module → tester  status     addr 01  humidity 36.0  temperature "
            "25.0  relays 00  in 3 ms  DC BA 01 01 68 00 FA 00 06"})}},
    {"a reply with a broken status checksum is found again from its next header",
     {Read(M, "DC BA 01 01 F4 00 FA 00 7B DC BA 01 00 69", 0,
           {"12:00:00.000  module → tester  noise      9 bytes  checksum 7B, expected 7A  DC BA "
            "01 01 F4 00 FA 00 7B"}),
      ExpireAt(40),
      ExpireAt(51, {"12:00:00.000  module → tester  ack        addr 01  relays 00  no request  "
                    "DC BA 01 00 69"})}},
    {"a header of the other direction is noise",
     {Read(T, "DC BA 01 00 69", 0),
      Finish({"12:00:00.000  tester → module  noise      5 bytes  no header  DC BA 01 00 69"})}},
    {"a flood is shown as it comes, in lines of 32 bytes",
     {Read(M,
           "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B "
           "1C 1D 1E 1F 20 21 22 23 24 25",
           0,
           {"12:00:00.000  module → tester  noise      32 bytes  no header  00 01 02 03 04 05 06 "
            "07 08 09 "
            "0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"}),
      Finish({"12:00:00.000  module → tester  noise      6 bytes  no header  20 21 22 23 24 25"})}},
    {"heard both ways on one wire: each frame goes the way its header says",
     {Read(E, "AB CD 01 FF 88 DC BA 01 01 F4 00 FA 00 7A", 0,
           {"12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88",
            "12:00:00.000  module → tester  status     addr 01  humidity 50.0  temperature "
            "25.0  relays 00  in 0 ms  DC BA 01 01 F4 00 FA 00 7A"})}},
    {"heard both ways: noise is on the line, an acknowledgement after a command comes at once",
     {Read(E, "12 AB CD 01 01 86", 0,
           {"12:00:00.000  on the line      noise      1 byte  no header  12",
            "12:00:00.000  tester → module  command    addr 01  relays 01  AB CD 01 01 86"}),
      Read(E, "DC BA 01 01 68", 1,
           {"12:00:00.001  module → tester  ack        addr 01  relays 01  in 1 ms  DC BA 01 01 "
            "68"}),
      Read(E, "AB CD 01", 2),
      ExpireAt(53, {"12:00:00.002  on the line      noise      3 bytes  cut short "
                    "by a silence  AB CD 01"})}},
    {"heard both ways: after a poll, an acknowledgement waits, and a status completes it",
     {Read(E, "AB CD 01 FF 88 DC BA 01 01 68", 0,
           {"12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88"}),
      Read(E, "00 FA 00 06", 1,
           {"12:00:00.000  module → tester  status     addr 01  humidity 36.0  temperature "
            "25.0  relays 00  in 1 ms  DC BA 01 01 68 00 FA 00 06"})}},
    // Why bytes made no frame, and what is wrong with a reply for the request it follows.
    {"a frame cut short by the next header",
     {Read(T, "AB CD 01 AB CD 01 FF 88", 0,
           {"12:00:00.000  tester → module  noise      3 bytes  cut short by the next header  AB "
            "CD 01",
            "12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88"})}},
    {"a reply to another address than the one asked",
     {Read(T, "AB CD 01 FF 88", 0,
           {"12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88"}),
      Read(M, "DC BA 02 01 F4 00 FA 00 79", 3,
           {"12:00:00.003  module → tester  status     addr 02  "
            "humidity 50.0  temperature 25.0  relays 00  in 3 ms  "
            "asked addr 01  DC BA 02 01 F4 00 FA 00 79"})}},
    {"a status after a command: the wrong length for what was asked",
     {Read(T, "AB CD 01 01 86", 0,
           {"12:00:00.000  tester → module  command    addr 01  relays 01  AB CD 01 01 86"}),
      Read(M, "DC BA 01 01 F4 00 FA 00 7A", 4,
           {"12:00:00.004  module → tester  status     addr 01  "
            "humidity 50.0  temperature 25.0  relays 00  in 4 ms  "
            "wrong length for a command  DC BA 01 01 F4 00 FA 00 "
            "7A"})}},
    {"an acknowledgement with another state than the command set",
     {Read(T, "AB CD 01 03 84", 0,
           {"12:00:00.000  tester → module  command    addr 01  relays 03  AB CD 01 03 84"}),
      Read(M, "DC BA 01 01 68", 1,
           {"12:00:00.001  module → tester  ack        addr 01  relays 01  in 1 ms  asked relays "
            "03  DC BA 01 01 68"})}},
    {"a reply's time runs from the request's last byte to its own last byte",
     {Read(T, "AB CD", 0),
      Read(T, "01 FF 88", 3,
           {"12:00:00.000  tester → module  poll       "
            "addr 01  AB CD 01 FF 88"}),
      Read(M, "DC BA 01 01", 5),
      Read(M, "F4 00 FA 00 7A", 8,
           {"12:00:00.005  module → tester  status     addr 01  humidity 50.0  temperature 25.0  "
            "relays 00  in 5 ms  DC BA 01 01 F4 00 FA 00 7A"})}},
    {"a request no reply followed before the next, with the time since it",
     {Read(T, "AB CD 01 01 86", 0,
           {"12:00:00.000  tester → module  command    addr 01  relays 01  AB CD 01 01 86"}),
      Read(T, "AB CD 01 FF 88", 2100,
           {"12:00:02.100  module → tester  no reply   addr 01  "
            "2100 ms since the command  AB CD 01 01 86",
            "12:00:02.100  tester → module  poll       addr 01  "
            "AB CD 01 FF 88"})}},
    {"both sides quiet: the older burst first",
     {Read(M, "01", 0), Read(T, "02", 10),
      ExpireAt(100, {"12:00:00.000  module → tester  noise      1 byte  no header  01",
                     "12:00:00.010  tester → module  noise      1 byte  no header  02"})}},
};

// Runs each script against its own decoder and compares the lines of every step, not just the
// final ones, so a line that comes a step too early or too late fails where it happens.
TEST(TrafficDecoder, Scripts) {
    for (const Script& script : Scripts) {
        SCOPED_TRACE(script.name);
        TrafficDecoder decoder;
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            // Counts from one, so the number in a failure matches the step's place in the table.
            SCOPED_TRACE("step " + std::to_string(i + 1));
            std::vector<std::string> lines;
            if (step.what == Do::Feed) {
                // Needs a name of its own: Feed is given a pointer into these bytes, so they have
                // to live until it returns.
                const Bytes bytes = Hex(step.bytes);
                lines = decoder.Feed(step.from, bytes.data(), bytes.size(), At(step.ms));
            } else if (step.what == Do::Expire) {
                lines = decoder.Expire(At(step.ms));
            } else {
                lines = decoder.Finish();
            }
            // Carries on after a mismatch. Later steps may then fail only because of the first
            // one, so read the earliest failure of a script first.
            EXPECT_EQ(lines, step.lines);
        }
        // Holds for scripts without a Finish as well: their last read or Expire must have settled
        // each byte. A forgotten closing step in a new script shows up here.
        EXPECT_EQ(decoder.NextExpiry(), std::nullopt) << "bytes left held";
    }
}

// Checks the time a caller should sleep until. With both sides holding bytes it is the earlier of
// the two deadlines, and once that side is settled it moves on to the other.
TEST(TrafficDecoder, AsksToWakeJustAfterTheGapOfTheLatestByte) {
    TrafficDecoder decoder;
    EXPECT_EQ(decoder.NextExpiry(), std::nullopt);
    // Neither can be settled on arrival: 12 waits to become one noise line with whatever follows,
    // and AB CD is the start of a request.
    const Bytes noise = Hex("12"), header = Hex("AB CD");
    decoder.Feed(M, noise.data(), noise.size(), At(0));
    decoder.Feed(T, header.data(), header.size(), At(30));
    // Stops the test here if there is no time to wake at, since the next line reads the value out
    // of the optional.
    ASSERT_TRUE(decoder.NextExpiry());
    // The module side was last heard at 0 ms, so its gap is up at 50. One microsecond is added
    // because a silence of exactly 50 ms doesn't count yet; waking at 50 sharp would find nothing
    // to do.
    EXPECT_EQ(*decoder.NextExpiry(), At(50) + TrafficTime(1));
    // Expiring at the very time the decoder asked for must give a line. If it didn't, a caller
    // that sleeps until NextExpiry would wake again and again for nothing.
    EXPECT_EQ(decoder.Expire(*decoder.NextExpiry()).size(), 1u);
    // Now the tester's AB CD is next: read at 30 ms, its gap is up at 80.
    EXPECT_EQ(*decoder.NextExpiry(), At(80) + TrafficTime(1));
    // Exactly at the gap, so nothing may come out yet; one millisecond later the line is due.
    EXPECT_TRUE(decoder.Expire(At(80)).empty());
    EXPECT_EQ(decoder.Expire(At(81)).size(), 1u);
    EXPECT_EQ(decoder.NextExpiry(), std::nullopt);
}

// The helpers are checked apart from the decoder. TenthsText takes its decimal mark from the
// caller and writes no whole part below ten tenths, so 5 gives ",5", where the decoder's own lines
// show "0.5".
TEST(TrafficDecoder, TenthsAndClockText) {
    // Covers both sides of the step from one digit to two, 9 and 10, and 65535, the largest value
    // sixteen bits hold, which shows that the number is taken as unsigned here.
    const std::pair<unsigned, const char*> tenths[] = {
        {0, ",0"},     {5, ",5"},       {9, ",9"},        {10, "1,0"},
        {250, "25,0"}, {1000, "100,0"}, {65535, "6553,5"}};
    for (const auto& [value, text] : tenths)
        EXPECT_EQ(TenthsText(static_cast<std::uint16_t>(value), ","), text) << value;

    EXPECT_EQ(TrafficClockText(TrafficTime(0)), "00:00:00.000");
    // The 999 microseconds are cut off, not rounded: 2101.999 ms is still shown as .101.
    EXPECT_EQ(TrafficClockText(At(2101) + TrafficTime(999)), "12:00:02.101");
    // The clock goes on past midnight; its text starts the day again.
    EXPECT_EQ(TrafficClockText(std::chrono::hours(25) + std::chrono::milliseconds(7)),
              "01:00:00.007");
}

// Five requests are split into the totals: three get a reply, one of which acknowledges its
// command, and two get none. The totals must be the same whether the direction was given with each
// read or had to be found from the headers.
TEST(TrafficDecoder, CountsWhatTheLineCarriedForItsSummary) {
    // The same exchange read from the two sides of the relay and heard on one wire.
    for (const bool heard : {false, true}) {
        SCOPED_TRACE(heard ? "heard both ways" : "from the two sides");
        TrafficDecoder decoder;
        // In the heard pass the direction given is thrown away and E is used instead, so both
        // passes read the same bytes at the same times. The lines that Feed returns aren't looked
        // at here.
        const auto read = [&](TrafficDirection from, const char* hex, int ms) {
            const Bytes bytes = Hex(hex);
            decoder.Feed(heard ? E : from, bytes.data(), bytes.size(), At(ms));
        };
        read(T, "AB CD 01 FF 88", 0); // a poll and its status
        read(M, "DC BA 01 01 F4 00 FA 00 7A", 2);
        read(T, "AB CD 01 01 86", 2100); // a command acknowledged with the state it set
        read(M, "DC BA 01 01 68", 2102);
        // Asks for relays 02 and is told 00. That counts as a reply, and its 2 ms are among the
        // reply times, but not as an acknowledged command.
        read(T, "AB CD 01 02 85", 4200); // answered, but with another state: not acknowledged
        read(M, "DC BA 01 00 69", 4202);
        read(T, "AB CD 01 FF 88", 6300); // no reply before the next request
        read(T, "AB CD 01 FF 88", 8400); // none before the end
        // Noise after a poll doesn't answer it: the poll at 8400 ms stays unanswered and the two
        // bytes go to the noise count.
        read(M, "12 34", 8402);
        // The direction is T in both passes, as the caller names the side of a loss itself, and so
        // the text doesn't change when the line is heard both ways. The five bytes count as lost,
        // not as noise.
        EXPECT_EQ(
            decoder.Lost(At(9000), T, 5, "not read on COM 2 within 1 s"),
            "12:00:09.000  tester → module  lost       5 bytes  not read on COM 2 within 1 s");
        // The 12 34 may still be held as an unfinished burst, since no Expire was called after it,
        // so the stream is ended before the totals are read.
        decoder.Finish();
        const TrafficCounts counts = decoder.Counts();
        EXPECT_EQ(counts.Requests, 5u);
        EXPECT_EQ(counts.Replies, 3u);
        EXPECT_EQ(counts.AcknowledgedCommands, 1u);
        EXPECT_EQ(counts.UnansweredRequests, 2u);
        EXPECT_EQ(counts.NoiseBytes, 2u);
        EXPECT_EQ(counts.LostBytes, 5u);
        EXPECT_EQ(
            decoder.Summary(At(10000)),
            "12:00:10.000  summary  requests 5  replies 3  acknowledged commands 1  "
            "unanswered requests 2  noise bytes 2  lost bytes 5  faults 0  reply times min 2 ms  "
            "median 2 ms  p99 2 ms  max 2 ms");
    }
}

// Gives the decoder 101 known reply times, so that each figure in the summary can be worked out by
// hand, and checks the summary of a decoder that has read nothing.
TEST(TrafficDecoder, SumsUpReplyTimesByRankAndCountsFaults) {
    TrafficDecoder decoder;
    // With no replies there is no smallest or middle time to show, so the summary says "none" in
    // place of the four figures.
    EXPECT_EQ(decoder.Summary(At(0)),
              "12:00:00.000  summary  requests 0  replies 0  acknowledged commands 0  "
              "unanswered requests 0  noise bytes 0  lost bytes 0  faults 0  reply times none");
    // Replies taking 100 ms down to 1 ms, in that order, and one of 0.25 ms.
    const Bytes poll = Hex("AB CD 01 FF 88"), status = Hex("DC BA 01 01 F4 00 FA 00 7A");
    int ms = 0;
    // The times arrive from longest to shortest, so the figures come out right only if they are
    // ranked by size and not by arrival.
    for (int took = 100; took >= 1; --took) {
        decoder.Feed(T, poll.data(), poll.size(), At(ms));
        decoder.Feed(M, status.data(), status.size(), At(ms + took));
        // Polls are 200 ms apart and the slowest reply takes 100, so each reply comes before the
        // next poll and answers its own. A hundred rounds bring ms to 20000.
        ms += 200;
    }
    decoder.Feed(T, poll.data(), poll.size(), At(ms));
    // At takes whole milliseconds, so the quarter is added as 250 microseconds.
    decoder.Feed(M, status.data(), status.size(), At(ms) + TrafficTime(250));
    EXPECT_EQ(decoder.ReplyTimes().size(), 101u);
    // The clock texts below have 12:00:20.000 written into them, so a change to the loop that
    // moves the time stops here with a clear reason.
    ASSERT_EQ(ms, 20000);
    EXPECT_EQ(decoder.Fault(At(ms), T, "dropped  AB CD 01 FF 88"),
              "12:00:20.000  tester → module  fault      dropped  AB CD 01 FF 88");
    EXPECT_EQ(decoder.Counts().Faults, 1u);
    // In order of size the times are 0.25, 1, 2 and so on to 100. Half of 101, rounded up, is the
    // 51st, which is 50 ms; 99 hundredths of 101 is 99.99, so p99 is the 100th, 99 ms.
    EXPECT_EQ(decoder.Summary(At(ms)),
              "12:00:20.000  summary  requests 101  replies 101  acknowledged commands 0  "
              "unanswered requests "
              "0  noise bytes 0  lost bytes 0  faults 1  reply times min 0.25 ms  median 50 ms  "
              "p99 99 ms  max 100 ms");
}

// A relay's faults drop what one side wrote after the decoder read it as written: a dropped
// reply never reached the tester, so its request waits on and shows as unanswered ("no reply"
// at the next request), its time and its acknowledgement no longer count. Each case: reads,
// the ones the line dropped, then a last poll at 5000 ms and the lines that must come with it.
struct DroppedRead {
    TrafficDirection from;
    const char* bytes;
    int ms;
    // When set, Undelivered is called for the same direction straight after this read.
    bool dropped;
};
struct DroppedCase {
    const char* name;
    bool relay; // the decoder counts both ways (a relay's), or one side (a played module's)
    std::vector<DroppedRead> reads;
    std::vector<std::string> atNextPoll;
    // At least one in each case, because nothing answers the poll at 5000 ms.
    std::size_t unanswered; // the last poll's included
    std::size_t acknowledged;
    std::size_t replyTimes;
    // Empty when the ways aren't counted, and then the summary has nothing at all in that place.
    const char* ways; // the summary's, between its faults and its reply times
};

// The request at 1000 ms whose reply was dropped must look as if none had come: at the 5000 ms
// poll it shows 4000 ms without a reply, and with that last poll it makes two unanswered. The
// noise case is the opposite check: dropping a later read must not take back a reply that did get
// through.
TEST(TrafficDecoder, AReplyTheLineDroppedLeavesItsRequestUnanswered) {
    const std::string poll5 = "12:00:05.000  tester → module  poll       addr 01  AB CD 01 FF 88";
    // Feed alone leaves "sent" and "delivered" at 0, and Undelivered raises only "dropped", in the
    // way its read was going: "to module" for a dropped request, "to tester" for a dropped reply
    // or noise.
    const DroppedCase cases[] = {
        {"a dropped status",
         true,
         {{T, "AB CD 01 FF 88", 1000, false}, {M, "DC BA 01 01 F4 00 FA 00 7A", 1002, true}},
         {"12:00:05.000  module → tester  no reply   addr 01  4000 ms since the poll  "
          "AB CD 01 FF 88",
          poll5},
         2,
         0,
         0,
         "to module: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  "
         "to tester: sent 0, delivered 0, dropped 1, damaged 0, noise arrived 0 bytes"},
        {"a dropped acknowledgement",
         true,
         {{T, "AB CD 01 01 86", 1000, false}, {M, "DC BA 01 01 68", 1002, true}},
         {"12:00:05.000  module → tester  no reply   addr 01  4000 ms since the command  "
          "AB CD 01 01 86",
          poll5},
         2,
         0,
         0,
         "to module: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  "
         "to tester: sent 0, delivered 0, dropped 1, damaged 0, noise arrived 0 bytes"},
        {"dropped noise after a reply that went through",
         true,
         {{T, "AB CD 01 01 86", 1000, false},
          {M, "DC BA 01 01 68", 1002, false},
          {M, "12 34", 1500, true}},
         {"12:00:01.500  module → tester  noise      2 bytes  no header  12 34", poll5},
         1,
         1,
         1,
         "to module: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  "
         "to tester: sent 0, delivered 0, dropped 1, damaged 0, noise arrived 0 bytes"},
        {"a dropped request",
         true,
         {{T, "AB CD 01 FF 88", 1000, true}},
         {"12:00:05.000  module → tester  no reply   addr 01  4000 ms since the poll  "
          "AB CD 01 FF 88",
          poll5},
         2,
         0,
         0,
         "to module: sent 0, delivered 0, dropped 1, damaged 0, noise arrived 0 bytes  "
         "to tester: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes"},
        {"a played module's own dropped status",
         false,
         {{T, "AB CD 01 FF 88", 1000, false}, {M, "DC BA 01 01 F4 00 FA 00 7A", 1002, true}},
         {"12:00:05.000  module → tester  no reply   addr 01  4000 ms since the poll  "
          "AB CD 01 FF 88",
          poll5},
         2,
         0,
         0,
         ""},
    };
    for (const DroppedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficDecoder decoder;
        if (c.relay)
            decoder.CountWays();
        for (const DroppedRead& read : c.reads) {
            const Bytes bytes = Hex(read.bytes);
            decoder.Feed(read.from, bytes.data(), bytes.size(), At(read.ms));
            // Undelivered is told a direction and no bytes, so it has to come right after the Feed
            // it concerns, before another read from that side.
            if (read.dropped)
                decoder.Undelivered(read.from);
        }
        const Bytes poll = Hex("AB CD 01 FF 88");
        // One read can bring out lines of the other side too: module noise held since 1500 ms is
        // long past its gap by now and comes before the poll's own line.
        EXPECT_EQ(decoder.Feed(T, poll.data(), poll.size(), At(5000)), c.atNextPoll);
        const TrafficCounts counts = decoder.Counts();
        EXPECT_EQ(counts.UnansweredRequests, c.unanswered);
        EXPECT_EQ(counts.AcknowledgedCommands, c.acknowledged);
        EXPECT_EQ(decoder.ReplyTimes().size(), c.replyTimes);
        const std::string summary = decoder.Summary(At(6000));
        // The text between the fault count and the reply times is cut out and compared by itself,
        // so the cases needn't repeat the rest of the summary. The spaces belong to the marker,
        // which puts the cut at the first character after them.
        const std::string faults = "  faults 0  ";
        const std::size_t from = summary.find(faults) + faults.size();
        const std::size_t to = summary.find("reply times ");
        // A missing marker would make the cut below run to a meaningless length.
        ASSERT_NE(to, std::string::npos) << summary;
        // The cut runs up to "reply times", so it keeps the two spaces that part the sections.
        // They are added to the expected text only when there is any; with none, both sides are
        // empty.
        EXPECT_EQ(summary.substr(from, to - from), c.ways + std::string(*c.ways ? "  " : ""))
            << summary;
    }
}

// A multi-drop line: each drop's bytes are cut into frames apart, as that drop wrote them, even
// when two drops' bytes come in turns; each line and record names its drop, and the first
// reply answers the poll while the second has none to answer.
TEST(TrafficDecoder, NamesTheDropOfEachFrameAndCutsEachDropsBytesApart) {
    TrafficDecoder decoder;
    // Asked for before the first read, as the test expects the poll itself to be the first record.
    decoder.KeepRecords();
    const Bytes poll = Hex("AB CD 01 FF 88");
    const Bytes a = Hex("DC BA 01 01 F4 00 FA 00 7A");
    // Readings are given in tenths: 400 and 200 come out as 40.0 and 20.0.
    const StatusFrameBytes other = StatusReply(0x02, 400, 200, 0x03);
    const Bytes b(other.begin(), other.end());
    decoder.Feed(T, poll.data(), poll.size(), At(0));
    std::vector<std::string> lines;
    // com3 and com4 in turns: four bytes, then the rest.
    for (const auto& [drop, bytes, from, to, ms] :
         {std::tuple{3, &a, 0, 4, 2}, std::tuple{4, &b, 0, 4, 2}, std::tuple{3, &a, 4, 9, 3},
          std::tuple{4, &b, 4, 9, 4}}) {
        // The drop's number goes in with its bytes and keeps the halves apart. In a shared buffer,
        // DC BA 01 01 from one drop would be followed by the other's first four bytes, and neither
        // status would pass its checksum.
        const std::vector<std::string> got = decoder.Feed(
            M, bytes->data() + from, static_cast<std::size_t>(to - from), At(ms), drop);
        lines.insert(lines.end(), got.begin(), got.end());
    }
    // Both start at 2 ms, but com3 is whole at 3 ms and so takes the poll; com4, whole at 4 ms, is
    // left with "no request".
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "12:00:00.002  com3 → tester    status     addr 01  humidity 50.0  "
                         "temperature 25.0  relays 00  in 3 ms  DC BA 01 01 F4 00 FA 00 7A",
                         "12:00:00.002  com4 → tester    status     addr 02  humidity 40.0  "
                         "temperature 20.0  relays 03  no request  " +
                             HexText(b)}));
    EXPECT_EQ(decoder.Collision(At(5), {3, 4}, Hex("DC DC BA")),
              "12:00:00.005  module → tester  collision  com3 and com4  3 bytes interleaved  "
              "DC DC BA");
    const std::vector<TrafficRecord> records = decoder.TakeRecords();
    // The poll, the two statuses and the collision, in that order. The indexes below rely on there
    // being four, hence the hard stop.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].Drop, 3);
    EXPECT_EQ(records[2].Drop, 4);
    EXPECT_EQ(records[0].Drop, 0); // the poll: the tester's, to every drop
    // Each row has eleven columns, and one with nothing to say stays empty, so the commas must be
    // kept. The remark is the ninth in both rows: "no request" here and "com3 and com4" for the
    // collision.
    EXPECT_EQ(TrafficCsvRow("t", records[2]),
              "t,com4 to tester,status,02,40.0,20.0,03,,no request,," + HexText(b) + "\r\n");
    EXPECT_EQ(TrafficCsvRow("t", records[3]),
              "t,module to tester,collision,,,,,,com3 and com4,,DC DC BA\r\n");
}

// The input is in microseconds and the text in milliseconds. Zeros at the end of the fraction are
// dropped, and the point with them when nothing is left: 250 gives 0.25, while 20000 gives 20 and
// keeps the zero of its whole part. A negative time keeps its sign.
TEST(TrafficDecoder, MillisecondsText) {
    const std::pair<long long, const char*> cases[] = {{0, "0 ms"},      {1, "0.001 ms"},
                                                       {250, "0.25 ms"}, {2103, "2.103 ms"},
                                                       {20000, "20 ms"}, {-1500, "-1.5 ms"}};
    for (const auto& [us, text] : cases)
        EXPECT_EQ(MillisecondsText(TrafficTime(us)), text) << us;
}

} // namespace
