// velmor-line's command line as its reader takes it: what each mode is given, and the one
// sentence a wrong command line gets.
#include "line/Arguments.h"

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::line;

namespace {

// An empty result means the command line was refused, and error then holds the sentence for the
// operator. The caller owns the string, so each check can print it when a line it expected to pass
// is refused.
std::optional<Arguments> Parse(const std::vector<std::string>& args, std::string& error) {
    return ParseArguments(args, error);
}

} // namespace

// The four rows give the same output options in different orders, before and after the mode, and
// in both spellings, "--log l" and "--log=l". One set of expectations therefore serves them all,
// and only the mode differs from row to row.
TEST(LineArguments, EveryModeTakesTheOutputsOptions) {
    const struct {
        std::vector<std::string> args;
        LineMode mode;
    } cases[] = {
        {{"--ports", "d", "--quiet", "--log", "l", "--csv", "c", "--date", "--stats", "5"},
         LineMode::Relay},
        {{"--listen", "com3", "-q", "--log=l", "--csv=c", "--date", "--stats=5"}, LineMode::Listen},
        {{"--quiet", "--log", "l", "--date", "--csv", "c", "--stats", "5", "--check", "com3"},
         LineMode::Check},
        {{"--emulate=/dev/pts/4", "--csv", "c", "--quiet", "--log", "l", "--date", "--stats", "5"},
         LineMode::Emulate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string error;
        const std::optional<Arguments> parsed = Parse(c.args, error);
        // This has to be an ASSERT: the lines below dereference the optional, which is undefined
        // when the command line was refused.
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->Mode, c.mode);
        EXPECT_TRUE(parsed->Quiet);
        // One --quiet sets two flags, the general one and the one in the line's own options. Both
        // are expected in every mode, also in those that run no virtual line.
        EXPECT_TRUE(parsed->Line.Quiet);
        EXPECT_TRUE(parsed->Date);
        EXPECT_EQ(parsed->Log, "l");
        EXPECT_EQ(parsed->Csv, "c");
        EXPECT_EQ(parsed->StatsEvery, std::chrono::seconds(5));
    }
}

TEST(LineArguments, WhatEachModeIsGiven) {
    std::string error;
    // The seed is the largest unsigned 64-bit number, 2^64 - 1, so a reader going through a signed
    // type or a double would lose it. The folder is typed with two trailing slashes, which are
    // expected to be dropped: "/tmp/p//" becomes "/tmp/p".
    std::optional<Arguments> a = Parse(
        {"--ports", "/tmp/p//", "--faults", "drop=2", "--seed", "18446744073709551615"}, error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->Ports, "/tmp/p");
    // The faults are tested for presence before they are looked into, so a missing set fails the
    // check and does not crash the run. The text as typed is kept beside the parsed rules.
    EXPECT_TRUE(a->Line.Faults && a->Line.Faults->Requests.Drop);
    EXPECT_EQ(a->Line.FaultsText, "drop=2");
    EXPECT_EQ(a->Seed, 18446744073709551615ull);
    // The one option --faults has two destinations: with --ports the rules go to Line and Emulate
    // stays empty, while the --emulate case further down expects the reverse.
    EXPECT_FALSE(a->Emulate.Faults);
    // Without --drops the line has one drop.
    EXPECT_EQ(a->Line.Drops, 1);
    // Drops are numbered from com2, so N drops reach com(N+1): 31 drops end at com32, the very
    // port this rule names. It is the largest count taken together with the last drop it creates,
    // and a count one off would have the rule refused.
    a = Parse({"--ports", "d", "--drops", "31", "--faults", "com32:drop=50%"}, error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->Line.Drops, 31);

    a = Parse({"--check", "COM3", "--address", "0x1f", "--report", "r.xml", "--humidity-range",
               "20:80.5", "--temperature-range=-10.5:10"},
              error);
    ASSERT_TRUE(a) << error;
    // The port is kept as typed, capitals included.
    EXPECT_EQ(a->Check.Port, "COM3");
    EXPECT_EQ(a->Check.Address, 0x1F);
    EXPECT_EQ(a->Check.Report, "r.xml");
    // Readings are held as whole tenths, so 80.5 becomes 805 and -10.5 becomes -105, and the
    // comparisons stay exact. A bound typed without a decimal is scaled too: 20 gives 200.
    EXPECT_EQ(a->Check.Humidity.MinTenths, 200);
    EXPECT_EQ(a->Check.Humidity.MaxTenths, 805);
    EXPECT_EQ(a->Check.Temperature.MinTenths, -105);
    EXPECT_EQ(a->Check.Temperature.MaxTenths, 100);
    // From here on the values are those of options that were not given. An absent seed or reply
    // deadline is an empty optional, not a zero, so it stays apart from any number typed. A zero
    // wait can only mean that --wait is absent, since "--wait 0" is refused.
    EXPECT_FALSE(a->Seed);
    EXPECT_EQ(a->Check.Wait, std::chrono::milliseconds(0));
    EXPECT_EQ(a->Check.PeriodMs, 2100);
    EXPECT_FALSE(a->Check.ReplyDeadline);
    EXPECT_EQ(a->Check.Retries, 0);

    a = Parse({"--check", "com1", "--period", "200", "--reply-deadline", "150", "--retries", "2",
               "--label", "SN 7"},
              error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->Check.PeriodMs, 200);
    EXPECT_EQ(a->Check.ReplyDeadline, std::chrono::milliseconds(150));
    EXPECT_EQ(a->Check.Retries, 2);
    EXPECT_EQ(a->Check.Label, "SN 7");
    EXPECT_FALSE(a->Ready);
    // A single port is also stored as a list of one, so code that walks Ports needs no special
    // case for it.
    EXPECT_EQ(a->Check.Ports, std::vector<std::string>{"com1"});

    // Several ports after --check, up to the next option; a bus scanned.
    a = Parse({"--check", "com3", "/dev/pts/7", "com5", "--period", "200"}, error);
    ASSERT_TRUE(a) << error;
    // Port keeps the first of the ports while Ports holds them all in the order typed. The list
    // ends at --period, and 200 is that option's value, not a fourth port.
    EXPECT_EQ(a->Check.Port, "com3");
    EXPECT_EQ(a->Check.Ports, (std::vector<std::string>{"com3", "/dev/pts/7", "com5"}));
    a = Parse({"--check", "com3", "--address", "all", "--scan"}, error);
    ASSERT_TRUE(a) << error;
    EXPECT_TRUE(a->Check.Scan);
    EXPECT_TRUE(a->Check.AllAddresses);
    EXPECT_EQ(a->Check.Addresses.Addresses.size(), 31u);
    // The range 1-1f covers the same 31 addresses as "all", yet AllAddresses stays false: the flag
    // records that the word was typed, not how many addresses came out. Scan is likewise set by
    // its own option and does not follow from a list.
    a = Parse({"--check", "com3", "--address", "1-1f"}, error);
    ASSERT_TRUE(a) << error;
    EXPECT_FALSE(a->Check.Scan);
    EXPECT_FALSE(a->Check.AllAddresses);

    a = Parse({"--listen", "com3", "--wait", "3600", "--ready"}, error);
    ASSERT_TRUE(a) << error;
    // The wait is stored with the options of the mode that uses it: in Line for --listen, in Check
    // for --check. The value here is the longest one taken, an hour.
    EXPECT_EQ(a->Line.Wait, std::chrono::seconds(3600));
    EXPECT_TRUE(a->Ready);

    a = Parse({"--emulate", "com2", "--temperature", "-5.5", "--humidity", "3276.7", "--relays",
               "3", "--faults", "mute", "--address", "5"},
              error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->Emulate.Port, "com2");
    // Tenths again, with the sign kept: -5.5 is -55. The humidity of 3276.7 gives 32767, the
    // largest signed 16-bit number, so the top of the frame's range is accepted.
    EXPECT_EQ(a->Emulate.Temperature.From, -55);
    EXPECT_FALSE(a->Emulate.Temperature.Moves());
    EXPECT_EQ(a->Emulate.Humidity.From, 32767);
    EXPECT_EQ(a->Emulate.Relays, 3);
    EXPECT_EQ(a->Emulate.Address, 5);
    // A rule without a side is taken here for what the emulated module sends, so mute lands in
    // Replies.
    EXPECT_TRUE(a->Emulate.Faults && a->Emulate.Faults->Replies.Mute);
    EXPECT_FALSE(a->Line.Faults);

    // One address with neither --bus nor --module is a lone module, not a bus.
    EXPECT_FALSE(a->Emulate.PlaysABus());

    // A bus: the list's modules, each --module's values on the first of its address, a second
    // --module at one address another module there, and one outside the list added.
    a = Parse({"--emulate", "com2", "--address", "1-3", "--module", "2:temperature=22.5,relays=1",
               "--module", "2", "--module", "9:humidity=40~5/1s", "--temperature", "-1", "--seed",
               "4"},
              error);
    ASSERT_TRUE(a) << error;
    EXPECT_TRUE(a->Emulate.PlaysABus());
    {
        // The list gives modules 1, 2 and 3, in that order. The first --module 2 changes the
        // listed one to 225 tenths and relays 1, and its humidity keeps the default 500. The
        // second --module 2 and the 9 are appended in the order typed. --temperature -1 stands
        // after the --module options and still gives -10 to every module without its own
        // temperature, so the common values must be applied once the whole line is read, not as
        // each --module is met.
        const std::vector<PlayedValues> played = PlayedModules(a->Emulate);
        const struct {
            Byte address;
            int temperature;
            int humidity;
            bool walks;
            Byte relays;
        } want[] = {{1, -10, 500, false, 0},
                    {2, 225, 500, false, 1},
                    {3, -10, 500, false, 0},
                    {2, -10, 500, false, 0},
                    {9, -10, 400, true, 0}};
        // The loop below is bounded by played but also indexes want, so a longer result would read
        // past the table if the test went on.
        ASSERT_EQ(played.size(), std::size(want));
        for (std::size_t i = 0; i < played.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(played[i].Address, want[i].address);
            EXPECT_EQ(played[i].Temperature.From, want[i].temperature);
            EXPECT_EQ(played[i].Humidity.From, want[i].humidity);
            // For a walk, From is the centre: 40~5/1s gives 400 and the shape Walk. The shape has
            // to be compared as well, since a fixed reading of 40 would have the same From.
            EXPECT_EQ(played[i].Humidity.Shape == ReadingPlan::Kind::Walk, want[i].walks);
            EXPECT_EQ(played[i].Relays, want[i].relays);
        }
    }
    // --module alone plays what it names; --bus one address as a bus.
    a = Parse({"--emulate", "com2", "--module", "5", "--faults", "5:mute"}, error);
    ASSERT_TRUE(a) << error;
    // Naming module 5 alone must not bring in the default module at address 1 as well. The size is
    // asserted first because front() of an empty vector is undefined.
    ASSERT_EQ(PlayedModules(a->Emulate).size(), 1u);
    EXPECT_EQ(PlayedModules(a->Emulate).front().Address, 5);
    EXPECT_TRUE(a->Emulate.PlaysABus());
    a = Parse({"--emulate", "com2", "--bus"}, error);
    ASSERT_TRUE(a) << error;
    EXPECT_TRUE(a->Emulate.PlaysABus());
    ASSERT_EQ(PlayedModules(a->Emulate).size(), 1u);
    // With no address given, the module is played at 1. The bus here has a single module, so
    // PlaysABus cannot be judged by the number of modules.
    EXPECT_EQ(PlayedModules(a->Emulate).front().Address, 1);

    // --help and --version end the reading wherever they stand.
    a = Parse({"--check", "com1", "--relays", "1", "--help"}, error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Mode, LineMode::Help);
    // The unknown option would be refused in any other line, but it stands after --version and is
    // never judged. A reader that checked all the options before choosing the mode would fail
    // here.
    a = Parse({"--version", "--bogus"}, error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Mode, LineMode::Version);
}

// Many rows sit just outside a limit, so they pin it exactly: 99 for a period from 100, 86401 for
// statistics up to 86400. Readings overflow 16 signed bits by one tenth: 3276.8 is 32768 and
// -3276.9 is -32769. Addresses are hexadecimal, so "20" is 32, one above 1F.
TEST(LineArguments, AWrongCommandLineIsToldInOneSentence) {
    const struct {
        // Commas separate fault rules, so "delay=5,5:mute" is a delay for all and a mute for
        // module 5; with only the default module 1 played, the second rule has no target. Escaping
        // covers control bytes alone: a newline comes back as the four characters \x0A, while the
        // UTF-8 arrow in "--bogus→" comes back unchanged.
        std::vector<std::string> args;
        // The whole sentence is compared, so rewording a message in the parser, or a limit or unit
        // it names, means changing its rows here too.
        const char* error;
    } cases[] = {
        {{}, "give one of --ports DIR, --listen PORT, --check PORT and --emulate PORT"},
        {{"--quiet"}, "give one of --ports DIR, --listen PORT, --check PORT and --emulate PORT"},
        {{"--ports", "d", "--listen", "com1"},
         "give one of --ports DIR, --listen PORT, --check PORT and --emulate PORT, not --ports "
         "and --listen"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--ports", "d", "extra"},
         "unexpected argument \"extra\": every value follows its option"},
        {{"--listen"}, "--listen wants a value: --listen PORT"},
        {{"--ports", "d", "--log"}, "--log wants a value: --log FILE"},
        {{"--ports", "d", "--quiet=yes"}, "--quiet takes no value: --quiet=yes"},
        {{"--ports", "d", "--log", "a", "--log", "b"}, "--log is given twice"},
        {{"--ports", "d", "--csv"}, "--csv wants a value: --csv FILE"},
        {{"--ports", "d", "--csv="}, "give the csv's file after --csv"},
        {{"--ports", ""}, "give the port folder after --ports"},
        {{"--check", ""}, "give the port after --check as a device path or comN"},
        {{"--listen", "com0"}, "COM numbers go from 1 to 40: com0"},
        {{"--emulate", "COM41"}, "COM numbers go from 1 to 40: COM41"},
        {{"--ports", "d", "--faults", ""},
         "--faults wants one rule or more, as in --faults drop=25%"},
        {{"--ports", "d", "--faults", "delay=x"},
         "--faults: delay=x: a delay is whole milliseconds (20 or 20ms), at most an hour"},
        {{"--listen", "com1", "--faults", "drop=2"},
         "--faults is for --ports DIR and --emulate PORT"},
        {{"--check", "com1", "--reconnect"}, "--reconnect is for --listen PORT"},
        {{"--ports", "d", "--address", "3"}, "--address is for --check PORT and --emulate PORT"},
        {{"--ports", "d", "--seed", "7"},
         "--seed goes with --faults or a reading that walks (--temperature 40~5/1s)"},
        {{"--emulate", "com1", "--temperature", "20..30/10min", "--seed", "7"},
         "--seed goes with --faults or a reading that walks (--temperature 40~5/1s)"},
        {{"--ports", "d", "--faults", "mute", "--seed", "-1"},
         "--seed wants a whole number from 0 to 18446744073709551615: -1"},
        {{"--ports", "d", "--stats", "0"}, "--stats wants whole seconds from 1 to 86400: 0"},
        {{"--ports", "d", "--wait", "5"},
         "--wait is for --listen PORT, --check PORT and --emulate PORT"},
        {{"--check", "com1", "--wait", "0"}, "--wait wants whole seconds from 1 to 3600: 0"},
        {{"--ports", "d", "--ready=1"}, "--ready takes no value: --ready=1"},
        {{"--check", "com1", "--control", "c"}, "--control is for --emulate PORT"},
        {{"--check", "com1", "--period", "99"},
         "--period wants whole milliseconds from 100 to 10000: 99"},
        {{"--check", "com1", "--reply-deadline", "0"},
         "--reply-deadline wants whole milliseconds from 1 to 60000: 0"},
        {{"--check", "com1", "--retries", "11"}, "--retries wants a whole number from 0 to 10: 11"},
        {{"--check", "com1", "--label", ""}, "--label wants a text of 1 to 200 bytes"},
        {{"--check", "com1", "com2", "com1"}, "the port com1 is given twice after --check"},
        {{"--check", "com1", "com2", "--address", "1,2"},
         "--address LIST scans one bus: give one PORT after --check with it"},
        {{"--check", "com1", "--scan"},
         "--scan goes with --address LIST or all: the addresses to poll"},
        {{"--check", "com1", "--address", "5", "--scan"},
         "--scan goes with --address LIST or all: the addresses to poll"},
        {{"--check", "com1", "com2", "--label", "SN 1"},
         "--label names one module: give one PORT and one address with it"},
        {{"--check", "com1", "--address", "all", "--label", "SN 1"},
         "--label names one module: give one PORT and one address with it"},
        {{"--check", "com1", "com2", "--csv", "f.csv"},
         "--csv writes the frames of one line: give one PORT after --check with it"},
        {{"--emulate", "com1", "com2"},
         "unexpected argument \"com2\": every value follows its option"},
        {{"--emulate", "com1", "--scan"}, "--scan is for --check PORT"},
        {{"--emulate", "com1", "--period", "500"}, "--period is for --check PORT"},
        {{"--emulate", "com1", "--control", ""},
         "give the control socket's path after --control, or - for standard input"},
        {{"--ports", "d", "--stats", "86401"},
         "--stats wants whole seconds from 1 to 86400: 86401"},
        {{"--emulate", "com1", "--temperature", "21.55"},
         "--temperature takes a reading with at most one decimal from -3276.8 to 3276.7 (the "
         "frame's 16 bits in tenths), a ramp FROM..TO/PERIOD or a walk CENTRE~SPREAD/STEP "
         "(20..30/10min, 40~5/1s; units ms, s, min, h): 21.55"},
        {{"--emulate", "com1", "--temperature", "-3276.9"},
         "--temperature takes a reading with at most one decimal from -3276.8 to 3276.7 (the "
         "frame's 16 bits in tenths), a ramp FROM..TO/PERIOD or a walk CENTRE~SPREAD/STEP "
         "(20..30/10min, 40~5/1s; units ms, s, min, h): -3276.9"},
        {{"--emulate", "com1", "--humidity", "3276.8"},
         "--humidity takes a reading with at most one decimal from -3276.8 to 3276.7 (the "
         "frame's 16 bits in tenths), a ramp FROM..TO/PERIOD or a walk CENTRE~SPREAD/STEP "
         "(20..30/10min, 40~5/1s; units ms, s, min, h): 3276.8"},
        {{"--emulate", "com1", "--humidity", "5,5"},
         "--humidity takes a reading with at most one decimal from -3276.8 to 3276.7 (the "
         "frame's 16 bits in tenths), a ramp FROM..TO/PERIOD or a walk CENTRE~SPREAD/STEP "
         "(20..30/10min, 40~5/1s; units ms, s, min, h): 5,5"},
        {{"--emulate", "com1", "--faults", "tester:drop=2"},
         "--emulate misbehaves in what it sends, the module's side: tester: rules are for the "
         "virtual line: tester:drop=2"},
        {{"--check", "com1", "--humidity-range", "50"},
         "--humidity-range takes MIN:MAX, MIN not above MAX: 50"},
        {{"--check", "com1", "--temperature-range", "1.25:3"},
         "--temperature-range takes MIN:MAX, MIN not above MAX: 1.25:3"},
        {{"--emulate", "com1", "--relays", "4"},
         "--relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): 4"},
        {{"--emulate", "com1", "--module", "20:temperature=1"},
         "--module 20:temperature=1: a module's address goes from 1 to 1F (hexadecimal), as in "
         "--module 5:temperature=22.5,humidity=40,relays=1"},
        {{"--emulate", "com1", "--module", "0"},
         "--module 0: a module's address goes from 1 to 1F (hexadecimal), as in --module "
         "5:temperature=22.5,humidity=40,relays=1"},
        {{"--emulate", "com1", "--module", "5:colour=red"},
         "--module 5:colour=red: unknown key \"colour\": a module takes temperature=T, "
         "humidity=H and relays=R after its address"},
        {{"--emulate", "com1", "--module", "5:"},
         "--module 5:: unknown key \"\": a module takes temperature=T, humidity=H and relays=R "
         "after its address"},
        {{"--emulate", "com1", "--module", "5:temperature"},
         "--module 5:temperature: temperature wants a value, as in temperature=22.5"},
        {{"--emulate", "com1", "--module", "5:relays=1,relays=2"},
         "--module 5:relays=1,relays=2: relays is given twice"},
        {{"--emulate", "com1", "--module", "5:relays=4"},
         "--module 5:relays=4: relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): 4"},
        {{"--emulate", "com1", "--module", "5:humidity=5.55"},
         "--module 5:humidity=5.55: humidity takes a reading with at most one decimal from "
         "-3276.8 to 3276.7 (the frame's 16 bits in tenths), a ramp FROM..TO/PERIOD or a walk "
         "CENTRE~SPREAD/STEP (20..30/10min, 40~5/1s; units ms, s, min, h): 5.55"},
        {{"--emulate", "com1", "--bus", "--address", "1,2"},
         "--bus gives one address a bus module's manners; a list is played as a bus already: "
         "--address 1,2"},
        {{"--check", "com1", "--bus"}, "--bus is for --emulate PORT"},
        {{"--check", "com1", "--module", "5"}, "--module is for --emulate PORT"},
        {{"--ports", "d", "--faults", "5:mute"},
         "--faults 5:mute: ADDR: rules are for the modules --emulate plays"},
        {{"--emulate", "com1", "--address", "1,2", "--faults", "9:mute"},
         "--faults 9:mute: no module is played at 09"},
        {{"--emulate", "com1", "--faults", "delay=5,5:mute"},
         "--faults delay=5,5:mute: no module is played at 05"},
        {{"--emulate", "com1", "--faults", "20:mute"},
         "--faults: 20:mute: a module's address goes from 1 to 1F (hexadecimal)"},
        {{"--emulate", "com1", "--module", "5:temperature=20..30/1s", "--seed", "3"},
         "--seed goes with --faults or a reading that walks (--temperature 40~5/1s)"},
        // What was typed is named on one line, with no escape code reaching the terminal.
        {{"--ports", "d", "--stats", "1\n\x1b[2J\t"},
         "--stats wants whole seconds from 1 to 86400: 1\\x0A\\x1B[2J\\x09"},
        {{"--ports", "d", "--faults", "drop=1%\r"},
         "--faults: drop=1%\\x0D: a rate is a share from 0 to 100 followed by % (25%) or a "
         "whole N for every Nth frame (3)"},
        {{"--ports", "d", "--bogus→\x07"}, "unknown option --bogus→\\x07"},
        {{"--ports", "d", "--drops", "0"}, "--drops wants a whole number of drops from 1 to 31: 0"},
        {{"--ports", "d", "--drops", "32"},
         "--drops wants a whole number of drops from 1 to 31: 32"},
        {{"--ports", "d", "--drops", "two"},
         "--drops wants a whole number of drops from 1 to 31: two"},
        {{"--ports", "d", "--drops"}, "--drops wants a value: --drops N"},
        {{"--listen", "com1", "--drops", "2"}, "--drops is for --ports DIR"},
        {{"--ports", "d", "--drops", "2", "--faults", "com5:drop=2"},
         "--faults names com5, but the line's drops are com2 to com3 (--drops 2)"},
        {{"--ports", "d", "--faults", "com3:drop=2"},
         "--faults names com3, but the line's drops are com2 alone (--drops 1)"},
        {{"--emulate", "com1", "--faults", "com3:mute"},
         "--emulate plays modules, not drops: comN: rules are for the drops of a virtual line: "
         "com3:mute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A fresh string for each row keeps a sentence left by the row before from passing for
        // this one's.
        std::string error;
        EXPECT_FALSE(Parse(c.args, error));
        EXPECT_EQ(error, c.error);
    }
}

// An address list is read as hexadecimal with or without 0x, and comes out in ascending order
// whatever the order typed: "1e-1f,3" gives 03, 1E, 1F. Ranges include both ends. An address named
// twice is refused, not merged, even when one naming is inside a range, as in "1-5,3". The word
// "all" is taken in small letters only.
TEST(LineArguments, AddressListsNameEachAddressOnce) {
    const struct {
        const char* text;
        std::vector<Byte> addresses; // empty: refused
        // This tells how the text was written, not how many addresses it gave: "4-4" yields one
        // address and is still a list, while "5" is not. The command line relies on the
        // difference, since --scan is refused with a plain address.
        bool isList;
        const char* error;
    } cases[] = {
        {"5", {0x05}, false, ""},
        {"0x1f", {0x1F}, false, ""},
        {"1,2,5-9", {0x01, 0x02, 0x05, 0x06, 0x07, 0x08, 0x09}, true, ""},
        {"1e-1f,3", {0x03, 0x1E, 0x1F}, true, ""},
        {"4-4", {0x04}, true, ""},
        {"0", {}, false, "addresses go from 1 to 1F (hexadecimal), as 1,2,5-9 or all: 0"},
        {"20", {}, false, "addresses go from 1 to 1F (hexadecimal), as 1,2,5-9 or all: 20"},
        {"1,,2", {}, false, "addresses go from 1 to 1F (hexadecimal), as 1,2,5-9 or all: 1,,2"},
        {"1,", {}, false, "addresses go from 1 to 1F (hexadecimal), as 1,2,5-9 or all: 1,"},
        {"3-", {}, false, "addresses go from 1 to 1F (hexadecimal), as 1,2,5-9 or all: 3-"},
        {"9-5", {}, false, "a range of addresses goes up, as 5-9: 9-5"},
        {"1-5,3", {}, false, "address 03 is given twice: 1-5,3"},
        {"ALL", {}, false, "addresses go from 1 to 1F (hexadecimal), as 1,2,5-9 or all: ALL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<AddressList> list = ParseAddressList(c.text, error);
        // A refused row ends here, before the optional is dereferenced below. A row whose
        // addresses were left out by mistake would be taken for a refusal, so every accepted text
        // must name at least one.
        if (c.addresses.empty()) {
            EXPECT_FALSE(list);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(list) << error;
        EXPECT_EQ(list->Addresses, c.addresses);
        EXPECT_EQ(list->IsList, c.isList);
    }
    std::string error;
    const std::optional<AddressList> all = ParseAddressList("all", error);
    ASSERT_TRUE(all);
    // 1F is 31, so in an ascending list without repeats this count and the two ends leave no room
    // for a gap.
    EXPECT_EQ(all->Addresses.size(), 31u);
    EXPECT_EQ(all->Addresses.front(), 0x01);
    EXPECT_EQ(all->Addresses.back(), 0x1F);
    // "all" counts as a list although it has neither a comma nor a dash, which is what lets --scan
    // go with it.
    EXPECT_TRUE(all->IsList);
}
