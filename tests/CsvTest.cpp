// The traffic as records, for the line's CSV: the decoder keeps one beside each line it makes,
// with the fields the line shows, and each record becomes one RFC 4180 row. Driven by a table
// of reads, each with the rows it must give, read as a program would read them.
#include "line/TrafficDecoder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {

// The three directions a table entry can carry. With E the reader does not know who spoke, so the
// decoder takes the direction from the header: AB CD comes out as tester to module, DC BA as
// module to tester, and bytes with neither stay "on the line".
constexpr auto T = TrafficDirection::TesterToModule;
constexpr auto M = TrafficDirection::ModuleToTester;
constexpr auto E = TrafficDirection::EitherWay;

// Counts from noon, so the expected rows can be read straight from the table: At(2101) prints as
// 12:00:02.101.
TrafficTime At(int ms) {
    return std::chrono::hours(12) + std::chrono::milliseconds(ms);
}

// The row's time as the Output gives it, from the record's own time.
std::string When(const TrafficRecord& record) {
    // TrafficCsvRow writes the time text it is handed and does not format the record's own, so the
    // D here must turn up at the head of each expected row.
    return "D" + TrafficClockText(record.At);
}

// Picks the decoder call a read makes. Finish uses neither the direction, the time nor the bytes
// of its entry.
enum class Do { Feed, Finish, Lost, Fault };

struct Read {
    Do what;
    TrafficDirection from;
    int ms;
    std::string bytes; // hexadecimal; for Lost its count, then why; for Fault what it did
};

struct CsvCase {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::string> rows; // every row the reads give, in order
};

// Numbers in the rows follow from the bytes. 01 F4 is 500 tenths, shown as 50.0; FF 9C is signed,
// -100 tenths, shown as -10.0. A frame's bytes add up to 0 modulo 256, which is why 89 in place of
// 88 turns a poll into noise. The reply time is the gap between reads: 2103 - 2101 gives 2. An
// unanswered request gives its row when the next request arrives, with that later time but the
// bytes of the first.
const std::vector<CsvCase> Cases = {
    {"a poll and its status: address, readings, relays and the reply time",
     {{Do::Feed, T, 2101, "AB CD 01 FF 88"}, {Do::Feed, M, 2103, "DC BA 01 01 F4 00 FA 00 7A"}},
     {"D12:00:02.101,tester to module,poll,01,,,,,,,AB CD 01 FF 88\r\n",
      "D12:00:02.103,module to tester,status,01,50.0,25.0,00,2,,,DC BA 01 01 F4 00 FA 00 7A\r\n"}},
    {"a command sets its relays; an acknowledgement of another state says what was asked",
     {{Do::Feed, T, 0, "AB CD 1F 03 66"}, {Do::Feed, M, 1, "DC BA 1F 01 4A"}},
     {"D12:00:00.000,tester to module,command,1F,,,03,,,,AB CD 1F 03 66\r\n",
      "D12:00:00.001,module to tester,ack,1F,,,01,1,asked relays 03,,DC BA 1F 01 4A\r\n"}},
    {"readings below zero and under one, to the microsecond",
     {{Do::Feed, T, 0, "AB CD 01 FF 88"}, {Do::Feed, M, 0, "DC BA 01 00 09 FF 9C 00 C5"}},
     {"D12:00:00.000,tester to module,poll,01,,,,,,,AB CD 01 FF 88\r\n",
      "D12:00:00.000,module to tester,status,01,0.9,-10.0,00,0,,,DC BA 01 00 09 FF 9C 00 C5\r\n"}},
    {"every flag of a reply in its reason: another address, the wrong length",
     {{Do::Feed, T, 0, "AB CD 01 01 86"}, {Do::Feed, M, 4, "DC BA 02 01 F4 00 FA 00 79"}},
     {"D12:00:00.000,tester to module,command,01,,,01,,,,AB CD 01 01 86\r\n",
      "D12:00:00.004,module to tester,status,02,50.0,25.0,00,4,asked addr 01; wrong length "
      "for a command,,DC BA 02 01 F4 00 FA 00 79\r\n"}},
    {"a reply no request asked for has no time",
     {{Do::Feed, M, 0, "DC BA 01 00 69"}, {Do::Finish, T, 0, ""}},
     {"D12:00:00.000,module to tester,ack,01,,,00,,no request,,DC BA 01 00 69\r\n"}},
    {"a request that went unanswered, the bytes of that request",
     {{Do::Feed, T, 0, "AB CD 01 FF 88"}, {Do::Feed, T, 2100, "AB CD 02 FF 87"}},
     {"D12:00:00.000,tester to module,poll,01,,,,,,,AB CD 01 FF 88\r\n",
      "D12:00:02.100,module to tester,no reply,01,,,,,2100 ms since the poll,,AB CD 01 FF 88\r\n",
      "D12:00:02.100,tester to module,poll,02,,,,,,,AB CD 02 FF 87\r\n"}},
    {"noise: its reason quoted where it holds a comma",
     {{Do::Feed, T, 0, "AB CD 01 FF 89 12"}, {Do::Finish, T, 0, ""}},
     {"D12:00:00.000,tester to module,noise,,,,,,\"checksum 89, expected 88\",,AB CD 01 FF 89\r\n",
      "D12:00:00.000,tester to module,noise,,,,,,no header,,12\r\n"}},
    {"heard both ways: frames go the way their header says, noise is on the line",
     {{Do::Feed, E, 0, "12 AB CD 01 FF 88 DC BA 01 01 F4 00 FA 00 7A"}},
     {"D12:00:00.000,on the line,noise,,,,,,no header,,12\r\n",
      "D12:00:00.000,tester to module,poll,01,,,,,,,AB CD 01 FF 88\r\n",
      "D12:00:00.000,module to tester,status,01,50.0,25.0,00,0,,,DC BA 01 01 F4 00 FA 00 7A\r\n"}},
    {"bytes lost, with how many and why",
     {{Do::Lost, T, 9000, "not read on COM 2 within 1 s"}},
     {"D12:00:09.000,tester to module,lost,,,,,,5 bytes  not read on COM 2 within 1 s,,\r\n"}},
    {"a fault as its engine tells it: quotes doubled, a line end kept inside the quotes",
     {{Do::Fault, M, 10, "delayed \"by hand\",\r\nthen sent  DC BA 01 00 69"}},
     {"D12:00:00.010,module to tester,fault,,,,,,,\"delayed \"\"by hand\"\",\r\nthen sent  DC BA "
      "01 00 69\",\r\n"}},
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of CsvCase. A
// failure then shows the case's name instead of a dump of the object.
void PrintTo(const CsvCase& c, std::ostream* out) {
    *out << c.name;
}

// The parameterized tests run as Frames/TrafficCsv, so the plain TEST cases below can share the
// name without clashing over the fixture class.
class TrafficCsv : public ::testing::TestWithParam<CsvCase> {};

TEST_P(TrafficCsv, EachLineGivesOneRowOfItsFields) {
    TrafficDecoder decoder;
    // Has to come before the first read: a decoder not asked to keep records hands back none.
    decoder.KeepRecords();
    std::vector<std::string> rows;
    std::size_t lines = 0;
    for (const Read& read : GetParam().reads) {
        std::vector<std::string> made;
        if (read.what == Do::Feed) {
            const Bytes bytes = Hex(read.bytes.c_str());
            made = decoder.Feed(read.from, bytes.data(), bytes.size(), At(read.ms));
        } else if (read.what == Do::Finish) {
            made = decoder.Finish();
        } else if (read.what == Do::Lost) {
            // The count is fixed at 5 here, which is where "5 bytes" in the expected row comes
            // from; the entry's text gives only the reason. Lost and Fault return a single line,
            // wrapped so that the checks below treat all calls alike.
            made = {decoder.Lost(At(read.ms), read.from, 5, read.bytes)};
        } else {
            made = {decoder.Fault(At(read.ms), read.from, read.bytes)};
        }
        lines += made.size();
        // A record for each line made, taken as the lines go out.
        const std::vector<TrafficRecord> records = decoder.TakeRecords();
        EXPECT_EQ(records.size(), made.size());
        // Bounded by both sizes because the check above reports a mismatch without stopping the
        // test.
        for (std::size_t i = 0; i < records.size() && i < made.size(); ++i) {
            // The first 12 characters of a line are its clock, as in 12:00:02.101.
            EXPECT_EQ(made[i].substr(0, 12), TrafficClockText(records[i].At)) << made[i];
            // The spaces around the kind make it match as a column of its own, not as part of a
            // longer word.
            EXPECT_NE(made[i].find("  " + records[i].Kind + " "), std::string::npos) << made[i];
            rows.push_back(TrafficCsvRow(When(records[i]), records[i]));
        }
    }
    EXPECT_EQ(rows, GetParam().rows);
    EXPECT_EQ(lines, GetParam().rows.size());
    // Taking the records must also empty the store, or a row would be written again on the next
    // take.
    EXPECT_TRUE(decoder.TakeRecords().empty()) << "taken twice";
}

// GoogleTest wants unique names made of letters, digits and underscores. The index keeps them
// unique even when two names agree in their first 40 characters; the first case becomes
// 0_a_poll_and_its_status__address__readings.
INSTANTIATE_TEST_SUITE_P(Frames, TrafficCsv, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CsvCase>& info) {
                             std::string name;
                             // isalnum is undefined for negative values, which a plain char can
                             // hold, hence the cast.
                             for (const char c : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

TEST(TrafficCsv, HeaderNamesTheColumnsOfEveryRow) {
    EXPECT_STREQ(TrafficCsvHeader,
                 "time,direction,kind,address,humidity,temperature,relays,reply_ms,reason,fault,"
                 "bytes\r\n");
    // A record left at its defaults has the direction EitherWay, so "on the line" is the one field
    // with text.
    TrafficRecord empty;
    // Ten commas and CRLF: as many fields as the header has, whatever is empty.
    EXPECT_EQ(TrafficCsvRow("", empty), ",on the line,,,,,,,,,\r\n");
}

// A comma, a quote, a line feed or a carriage return forces quoting; semicolons and non-ASCII text
// do not. A lone quote is doubled and then wrapped, which makes four.
TEST(TrafficCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"a return\r", "\"a return\r\""},
        {"→ and ; stay", "→ and ; stay"},
    };
    for (const auto& [text, field] : cases)
        EXPECT_EQ(CsvField(text), field) << text;
}

TEST(TrafficCsv, RecordsAreKeptOnlyWhenAskedAndTheTextIsTheSameEitherWay) {
    const Bytes poll = Hex("AB CD 01 FF 88"), status = Hex("DC BA 01 01 F4 00 FA 00 7A");
    // Both decoders get identical reads, so any difference in their lines could come only from
    // keeping records.
    TrafficDecoder plain, keeping;
    keeping.KeepRecords();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(plain.Feed(T, poll.data(), poll.size(), At(i * 100)),
                  keeping.Feed(T, poll.data(), poll.size(), At(i * 100)));
        EXPECT_EQ(plain.Feed(M, status.data(), status.size(), At(i * 100 + 2)),
                  keeping.Feed(M, status.data(), status.size(), At(i * 100 + 2)));
    }
    EXPECT_TRUE(plain.TakeRecords().empty());
    // Records pile up until taken: three rounds of a poll and a status make six.
    EXPECT_EQ(keeping.TakeRecords().size(), 6u);
}

} // namespace
