// velmor-plot: a run read back from what velmor-line writes (its log and its csv, made here by
// the line's own decoder, so the two halves are tried together), wrong files refused with the
// line that is wrong, and the picture checked by its parts: the SVG parsed back element by
// element, the PNG by its size and its colours. The program itself runs as a user runs it.
#include "line/TrafficDecoder.h"
#include "platform/posix/ChildProcess.h"
#include "plot/RunLog.h"
#include "plot/RunPlot.h"
#include "tests/support/TestSupport.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::plot;
using namespace velmor::testing;

namespace {

// At(0) is 12:00:00.000 and At(19500) is 12:00:19.500. Starting at noon keeps the whole run, about
// 21 seconds, inside one day, which the csv needs because its rows all get the same date put
// before the clock time.
TrafficTime At(int ms) {
    return std::chrono::hours(12) + std::chrono::milliseconds(ms);
}

// One run, as the line's log and as its csv: two modules polled in turn, 01 with a rising
// temperature, 1F hotter and damper; faults, noise, lost bytes and two polls left unanswered.
struct Fixture {
    std::string Log;
    std::string Csv = TrafficCsvHeader;
    // Counted by hand while the run is fed, not asked of the decoder, so the tests have a figure
    // of their own to hold the reader and the picture against. They end as 12 statuses of module
    // 01, 5 of 1F, 3 faults, 2 noises, 1 loss and 2 missing replies. A change to the run has to
    // keep them in step.
    int Status01 = 0, Status1F = 0, Faults = 0, Noise = 0, Lost = 0, NoReply = 0;

    Fixture() {
        TrafficDecoder decoder;
        // Asked for before the first byte is fed, as the csv is built from nothing but the records
        // that TakeRecords hands over.
        decoder.KeepRecords();
        Log = "# velmor-line 1.0.0  2026-03-01T12:00:00+0100  virtual line: COM 1 (tester) is "
              "/dev/pts/3, COM 2 (emulator) is /dev/pts/4, in /tmp/ports\n";
        // Everything the decoder says goes through here. The argument is worked out first, so by
        // the time the body runs the records of that same call are waiting; taking them each time
        // keeps the csv in the order of the log. The log lines carry a clock time only, the csv
        // rows a date as well, and the tests rely on that difference.
        const auto out = [&](const std::vector<std::string>& lines) {
            for (const std::string& line : lines)
                Log += line + "\n";
            for (const TrafficRecord& record : decoder.TakeRecords())
                Csv += TrafficCsvRow("2026-03-01T" + TrafficClockText(record.At), record);
        };
        const auto feed = [&](TrafficDirection from, Bytes bytes, int ms) {
            out(decoder.Feed(from, bytes.data(), bytes.size(), At(ms)));
        };
        // Builds a sealed nine-byte status. Readings are whole tenths, high byte first: humidity
        // 400 goes in as 01 90 and reads back as 40.0. The relay byte stays 0. SealFrame has to
        // come last, since the checksum depends on the bytes set before it.
        const auto status = [](Byte address, int humidity, int temperature) {
            Bytes frame = {0xDC, 0xBA, address, 0, 0, 0, 0, 0, 0};
            PutBigEndian16(&frame[HumidityOffset], static_cast<std::uint32_t>(humidity));
            PutBigEndian16(&frame[TemperatureOffset], static_cast<std::uint32_t>(temperature));
            SealFrame(frame.data(), frame.size());
            return frame;
        };
        for (int i = 0; i < 19; ++i) {
            const int ms = i * 1000;
            // Two polls of 01, then one of 1F: i = 0 and 1 go to 01, i = 2 to 1F. Of the 19 polls
            // 13 are for 01 and 6 for 1F; the trouble below takes one from each, which leaves 12
            // and 5 statuses.
            const Byte address = i % 3 == 2 ? 0x1F : 0x01;
            Bytes poll = {0xAB, 0xCD, address, PollCommand, 0};
            SealFrame(poll.data(), poll.size());
            feed(TrafficDirection::TesterToModule, poll, ms);
            // Poll 7 is for module 01 and poll 8 for 1F, so each module has one gap. The fault
            // stands where the reply would have been, 1 ms after the poll.
            if (i == 7 || i == 8) { // a burst of trouble
                out({decoder.Fault(At(ms + 1), TrafficDirection::ModuleToTester,
                                   "dropped  DC BA 01 01 F4 00 FA 00 7A")});
                ++Faults;
                continue; // the poll goes unanswered
            }
            if (address == 0x01) {
                // The delay runs through 2, 3, 4 and 5 ms, so the reply times of 01 are not a flat
                // line. For i = 6 the status comes at 6004 ms with humidity 40.6 and temperature
                // 23.0.
                feed(TrafficDirection::ModuleToTester, status(address, 400 + i, 200 + 5 * i),
                     ms + 2 + i % 4);
                ++Status01;
            } else {
                feed(TrafficDirection::ModuleToTester, status(address, 700, 300 - i), ms + 5);
                ++Status1F;
            }
        }
        NoReply = 2; // 7 and 8, each said at the next poll
        // Three bytes but a single noise: the count is of records, not of bytes.
        feed(TrafficDirection::ModuleToTester, Hex("12 34 AB"), 19500); // noise
        out(decoder.Expire(At(19600)));
        out({decoder.Fault(At(19700), TrafficDirection::TesterToModule, "corrupted byte 3")});
        ++Faults;
        out({decoder.Lost(At(20000), TrafficDirection::TesterToModule, 5,
                          "not read on COM 2 within 1 s")});
        ++Lost;
        // A poll of module 01 whose last byte is one too high, 89 where 88 is right, so it is
        // noise and not a request. It is also the latest record of the run, which is why the
        // reader has to put the last event at 20.5 seconds.
        feed(TrafficDirection::TesterToModule, Hex("AB CD 01 FF 89"), 20500); // noise
        Noise = 2;
        // What Finish still gives has to reach both texts, so it goes through out. The summary is
        // added to the log alone, which makes it one of the lines the reader must pass over for
        // the two runs to come out equal.
        out(decoder.Finish());
        Log += decoder.Summary(At(21000)) + "\n";
    }
};

// One event as text that can be compared and read in a failure. Rounding to whole milliseconds,
// tenths and microseconds keeps tiny floating-point differences from counting. The kind is the
// number of its enumerator, so a new order in EventKind changes the expected texts of LogCases.
// The address is decimal: 1F shows as 31. A value the event lacks is left out, so a reading that
// is missing differs from one of zero.
std::string Described(const RunEvent& e) {
    std::string text = std::to_string(static_cast<int>(e.Kind)) + " at " +
                       std::to_string(std::lround(e.Seconds * 1000)) + " ms";
    if (e.Address)
        text += " addr " + std::to_string(*e.Address);
    if (e.Humidity)
        text += " h " + std::to_string(std::lround(*e.Humidity * 10));
    if (e.Temperature)
        text += " t " + std::to_string(std::lround(*e.Temperature * 10));
    if (e.ReplyMs)
        text += " in " + std::to_string(std::lround(*e.ReplyMs * 1000)) + " us";
    return text;
}

// Covers the events only. The start of the run and the count of strange lines are not in it and
// need checks of their own.
std::vector<std::string> Described(const plot::Run& run) {
    std::vector<std::string> all;
    for (const RunEvent& e : run.Events)
        all.push_back(Described(e));
    return all;
}

int CountOf(const plot::Run& run, EventKind kind) {
    return static_cast<int>(std::count_if(run.Events.begin(), run.Events.end(),
                                          [kind](const RunEvent& e) { return e.Kind == kind; }));
}

// Equal texts alone would also pass if both readers dropped the same record, so the kinds are
// counted against the fixture as well: 12 + 5 statuses, 3 faults and so on. The start is kept as
// each text writes it, with the date only from the csv, while StartOfDay is seconds since
// midnight, here 43200.
TEST(RunLog, TheLogAndTheCsvOfOneRunReadTheSame) {
    const Fixture fixture;
    std::string error;
    const std::optional<plot::Run> fromLog = ReadRun(fixture.Log, error);
    ASSERT_TRUE(fromLog) << error;
    const std::optional<plot::Run> fromCsv = ReadRun(fixture.Csv, error);
    ASSERT_TRUE(fromCsv) << error;
    EXPECT_EQ(Described(*fromLog), Described(*fromCsv));
    EXPECT_EQ(fromLog->Start, "12:00:00.000");
    EXPECT_EQ(fromCsv->Start, "2026-03-01T12:00:00.000");
    EXPECT_DOUBLE_EQ(fromCsv->StartOfDay, 12 * 3600.0);
    EXPECT_EQ(CountOf(*fromCsv, EventKind::Status), fixture.Status01 + fixture.Status1F);
    EXPECT_EQ(CountOf(*fromCsv, EventKind::Fault), fixture.Faults);
    EXPECT_EQ(CountOf(*fromCsv, EventKind::Noise), fixture.Noise);
    EXPECT_EQ(CountOf(*fromCsv, EventKind::Lost), fixture.Lost);
    EXPECT_EQ(CountOf(*fromCsv, EventKind::NoReply), fixture.NoReply);
    EXPECT_DOUBLE_EQ(fromCsv->Events.back().Seconds, 20.5);
}

struct LogCase {
    const char* name;
    std::string text;
    std::vector<std::string> events; // as Described gives them
};

// GoogleTest finds this by the type of its argument and prints the case by name; without it a
// failure would show the bytes of the struct.
void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

class RunLogLines : public ::testing::TestWithParam<LogCase> {};

TEST_P(RunLogLines, GiveTheirEvents) {
    std::string error;
    const std::optional<plot::Run> run = ReadRun(GetParam().text, error);
    ASSERT_TRUE(run) << error;
    EXPECT_EQ(Described(*run), GetParam().events);
}

// Times count from the first traffic record, not from the header: the ack at 12:00:02.101 is at 0
// ms although its header says 12:00:00. Without dates, a clock that steps back means the next day,
// so 23:59:59.900 to 00:00:00.100 is 200 ms. With dates, 23:59:59.500 to 00:00:00.250 is 750 ms,
// and the "gone" line between them gives no event. In the csv case one quoted field holds doubled
// quotes, a comma and a line end, and must still be one field of one row.
const LogCase LogCases[] = {
    {"a status's readings, below zero too, and its reply time",
     "12:00:02.103  module → tester  status     addr 1F  humidity 0.5  temperature -10.5  "
     "relays 00  in 2.5 ms  DC BA 1F 00 05 FF 97 00 C3\n",
     {"1 at 0 ms addr 31 h 5 t -105 in 2500 us"}},
    {"with --date; what is not traffic passed over",
     "# velmor-line 1.0.0  2026-03-01T23:59:59+0100  listener: COM 3\n"
     "2026-03-01T23:59:59.500  tester → module  poll       addr 01  AB CD 01 FF 88\n"
     "2026-03-01T23:59:59.600  on the line      gone       COM 3 (/dev/ttyUSB0) went away\n"
     "2026-03-02T00:00:00.250  module → tester  no reply   addr 01  750 ms since the poll  AB "
     "CD 01 FF 88\n"
     "2026-03-02T00:00:01.000  summary  requests 1  replies 0\n",
     {"0 at 0 ms addr 1", "3 at 750 ms addr 1"}},
    {"without dates, past midnight",
     "23:59:59.900  on the line      noise      1 byte  no header  12\n"
     "00:00:00.100  tester → module  fault      dropped  AB CD 01 FF 88\n"
     "00:00:01.100  tester → module  lost       5 bytes  not read on COM 2 within 1 s\n",
     {"4 at 0 ms", "6 at 200 ms", "5 at 1200 ms"}},
    {"a check's log: steps and verdict passed over, CRLF line ends too",
     "# velmor-line 1.0.0  2026-03-01T12:00:00+0100  checking module 01\r\n"
     "PASS  answers a poll      0.004 s  sent AB CD 01 FF 88  received DC BA 01 01 F4 00 FA 00 "
     "7A\r\n"
     "so far  module 01 on COM 1: 1 of 6 steps judged\r\n"
     "12:00:02.101  module → tester  ack        addr 01  relays 01  no request  DC BA 01 01 68\r\n"
     "FAIL  verdict             module 01 on COM 1: failed at relay 1 on\r\n",
     {"2 at 0 ms addr 1"}},
    {"csv: quoted fields with commas, quotes and line ends",
     "time,direction,kind,address,humidity,temperature,relays,reply_ms,reason,fault,bytes\r\n"
     "2026-03-01T12:00:00.000,module to tester,fault,,,,,,,\"a \"\"b\"\",\r\nc\",\r\n"
     "2026-03-01T12:00:00.010,module to tester,noise,,,,,,\"checksum 89, expected 88\",,AB\r\n"
     "2026-03-01T12:00:01.000,module to tester,status,02,50.0,-0.5,00,1.25,,,DC\r\n",
     {"6 at 0 ms", "4 at 10 ms", "1 at 1000 ms addr 2 h 500 t -5 in 1250 us"}},
    {"a multi-drop line's frames from its drops",
     "12:00:02.103  com3 → tester    status     addr 03  humidity 50.0  temperature 25.0  "
     "relays 00  in 2.5 ms  DC BA 03 01 F4 00 FA 00 7C\n"
     "12:00:02.200  com12 → tester   noise      1 byte  no header  12\n",
     {"1 at 0 ms addr 3 h 500 t 250 in 2500 us", "4 at 97 ms"}},
};

// GoogleTest takes only letters, digits and underscores in a test name, so each other byte becomes
// an underscore. The index in front keeps names apart even when cutting at 40 characters makes
// them alike. The third case is called 2_without_dates__past_midnight.
INSTANTIATE_TEST_SUITE_P(Table, RunLogLines, ::testing::ValuesIn(LogCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

TEST(RunLog, StrayLinesInALogArePassedOverAndCounted) {
    std::string error;
    const std::optional<plot::Run> run =
        ReadRun("# velmor-line 1.0.0  2026-03-01T12:00:00+0100  virtual line\n"
                "a note typed in by hand\n"
                "12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88\n"
                "and another\n",
                error);
    ASSERT_TRUE(run) << error;
    EXPECT_EQ(run->Events.size(), 1u);
    EXPECT_EQ(run->Strange, 2u);
    EXPECT_EQ(run->FirstStrange, 2u);
}

TEST(RunLog, AFileOfSomethingElseIsRefusedWithTheLineAtFault) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "no frames in it"},
        {"# velmor-line 1.0.0  header alone\n", "no frames in it"},
        {"root:x:0:0:root:/root:/bin/bash\n", "line 1: not a line of velmor-line's log: root:x:0"},
        {"#!/bin/sh\necho hello\n", "line 2: not a line of velmor-line's log: echo hello"},
        {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "binary data, not velmor-line's log or csv"},
        {"time,kind\r\n", "line 1: the header row lacks a column of velmor-line's csv"},
        {std::string(TrafficCsvHeader) + "2026-03-01T12:00:00.000,tester to module\r\n",
         "row 2 has 2 fields, the header 11"},
        {std::string(TrafficCsvHeader) + "2026-03-01T12:00:00.000,a\"b,poll,,,,,,,,\r\n",
         "row 2: a quote out of place in a field"},
        {std::string(TrafficCsvHeader) + "2026-03-01T12:00:00.000,\"open,poll,,,,,,,,\r\n",
         "row 2: a quoted field that never ends"},
        {std::string(TrafficCsvHeader) + "yesterday,tester to module,poll,01,,,,,,,\r\n",
         "row 2: not a time: yesterday"},
    };
    for (const auto& [text, said] : cases) {
        SCOPED_TRACE(said);
        std::string error;
        EXPECT_FALSE(ReadRun(text, error));
        // Asks only that the error begins with the text, so a message may go on, for instance with
        // more of the line it quotes: root:x:0 is enough for the passwd line.
        EXPECT_EQ(error.rfind(said, 0), 0u) << error;
    }
}

// velmor-plot, run to its end, where no display is: the platform a window program would ask
// for, and nothing for it to reach.
struct Ran {
    // Stays -1 unless the program ended by itself. A crash or a run that does not end in time
    // therefore matches none of the expected statuses, which are 0, 1 and 2.
    int Status = -1;
    std::string Out, Err;
};

Ran RunPlot(const std::vector<std::string>& args) {
    posix::ChildProcess child(
        VELMOR_PLOT_PROGRAM, args,
        {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
        posix::ChildProcess::Stderr::Pipe);
    Ran ran;
    // Standard output ends when the program closes it, as a rule by exiting, so this wait of up to
    // 60 seconds is the one that covers the drawing. The two shorter ones after it are for what is
    // left to collect.
    child.Out().ReadToEnd(std::chrono::seconds(60));
    child.Err().ReadToEnd(std::chrono::seconds(5));
    ran.Out = child.Out().Rest();
    ran.Err = child.Err().Rest();
    const std::optional<int> status = child.Wait(std::chrono::seconds(5));
    // The exit code means something only after a normal exit; for a program killed by a signal it
    // must not be read.
    if (status && WIFEXITED(*status))
        ran.Status = WEXITSTATUS(*status);
    return ran;
}

void Write(const std::string& path, const std::string& text) {
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before the program is started on it. Binary mode keeps the line ends as the test
    // wrote them.
    std::ofstream(path, std::ios::binary) << text;
}

// What the SVG is made of: for each kind of element, the colour it is drawn in (its group's
// stroke or fill, as the SVG generator writes them) and, for a polyline, its points.
struct SvgParts {
    std::map<std::string, std::vector<int>> PolylinePoints; // stroke colour: each one's points
    std::map<std::string, int> Marks;                       // fill colour: paths drawn filled
    std::vector<std::string> Texts;
    std::string Title;
    bool WellFormed = false;
    std::string Error;
};

// Walks the file once, from token to token, and keeps a stack of paints, because the colours stand
// on the groups and not on the shapes inside them. A file that cannot be opened leaves WellFormed
// false.
SvgParts ReadSvg(const QString& path) {
    SvgParts parts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        parts.Error = "no file";
        return parts;
    }
    QXmlStreamReader xml(&file);
    struct Paint {
        QString stroke, fill;
    };
    // The bottom entry stands for the picture outside all groups. It is never popped in
    // well-formed XML, so stack.back() has something to give even for a shape that is in no group.
    std::vector<Paint> stack{{QStringLiteral("none"), QStringLiteral("none")}};
    // Brings colours to one spelling, #rrggbb in small letters, whether the file gives digits or a
    // name such as red. QColor::name() gives the same form, and the tests look the colours up by
    // it.
    const auto name = [](const QString& colour) {
        return colour.startsWith(QLatin1Char('#')) ? colour.toLower().toStdString()
                                                   : QColor(colour).name().toStdString();
    };
    bool inTitle = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            // Only groups push a paint, so only the end of a group may pop one; popping at another
            // element's end would give later shapes the wrong colour.
            if (xml.name() == QStringLiteral("g"))
                stack.pop_back();
            inTitle = false;
            continue;
        }
        if (token == QXmlStreamReader::Characters && inTitle)
            parts.Title += xml.text().toString().toStdString();
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        if (xml.name() == QStringLiteral("g")) {
            // A group starts from the paint of the group around it and replaces just what it
            // states itself, so one that sets only a fill keeps the outer stroke.
            Paint paint = stack.back();
            if (a.hasAttribute(QStringLiteral("stroke")))
                paint.stroke = a.value(QStringLiteral("stroke")).toString();
            if (a.hasAttribute(QStringLiteral("fill")))
                paint.fill = a.value(QStringLiteral("fill")).toString();
            stack.push_back(paint);
        } else if (xml.name() == QStringLiteral("title")) {
            inTitle = true;
        } else if (xml.name() == QStringLiteral("polyline")) {
            // Points are parted by spaces. Empty parts are skipped because a space at the end of
            // the list would otherwise count as one point more.
            const QStringList points = a.value(QStringLiteral("points"))
                                           .toString()
                                           .split(QLatin1Char(' '), Qt::SkipEmptyParts);
            parts.PolylinePoints[name(stack.back().stroke)].push_back(
                static_cast<int>(points.size()));
        } else if (xml.name() == QStringLiteral("path") &&
                   stack.back().fill != QStringLiteral("none")) {
            // One filled path is one mark. The exact counts in the test hold only while a mark is
            // drawn as a single path and nothing else, such as a legend sample, is a filled path
            // in the same colour.
            ++parts.Marks[name(stack.back().fill)];
        } else if (xml.name() == QStringLiteral("text")) {
            // Reads on past the element's own end tag, so the loop does not see that end. That
            // does no harm to the stack, which follows groups only. An element nested in the text
            // would be reported as an error and show in WellFormed.
            parts.Texts.push_back(xml.readElementText().toStdString());
        }
    }
    // The loop also ends at the first error, so reaching its end proves nothing; a file cut short
    // is told from a whole one only here.
    parts.WellFormed = !xml.hasError();
    parts.Error = xml.errorString().toStdString();
    return parts;
}

bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class Plot : public ::testing::Test {
protected:
    // Must stay above base, which is made from its path: members are initialised in the order they
    // are declared. GoogleTest makes a new object for each test, so each has its own folder,
    // removed with it.
    QTemporaryDir dir;
    std::string base = dir.path().toStdString();
    Fixture fixture;
};

// Draws the same run from its log and from its csv and asks the same of both pictures. The title
// has characters that XML must escape, so getting it back unchanged tries the escaping too.
TEST_F(Plot, TheSvgHasAnAxisALinePerReadingSeriesAndAMarkPerEvent) {
    for (const char* kind : {"log", "csv"}) {
        SCOPED_TRACE(kind);
        const std::string input = base + "/run." + kind;
        Write(input, kind == std::string("log") ? fixture.Log : fixture.Csv);
        const std::string svg = base + "/run-" + kind + ".svg";
        const Ran ran = RunPlot({input, "--svg", svg, "--title", "soak <1> & \"2\""});
        ASSERT_EQ(ran.Status, 0) << ran.Err;
        EXPECT_EQ(ran.Out, "");
        const SvgParts parts = ReadSvg(QString::fromStdString(svg));
        ASSERT_TRUE(parts.WellFormed) << parts.Error;
        EXPECT_EQ(parts.Title, "soak <1> & \"2\"");
        // The bands and the time axis: its ticks at whole clock steps from the first record.
        for (const char* label : {"temperature °C", "humidity %", "reply time ms", "faults",
                                  "noise", "lost", "no reply", "time of day", "12:00:00",
                                  "12:00:10", "12:00:20", "module 01", "module 1F"})
            EXPECT_TRUE(Has(parts.Texts, label)) << label;
        // Each module's colour: its legend's short line, its temperature and its humidity
        // through every status, its reply times through every reply.
        const std::map<std::string, std::vector<int>> lines = parts.PolylinePoints;
        // The order in which the lines are drawn is left open by sorting their lengths. Module 01
        // has to give 2, 12, 12, 12 and module 1F 2, 5, 5, 5, the 2 being the legend's line. As
        // each 12 is a single polyline, a series runs on across its unanswered poll and is not
        // broken there. A colour that is not in the picture gives an empty list and a plain
        // failure.
        const auto of = [&](QColor colour) {
            const auto found = lines.find(colour.name().toStdString());
            std::vector<int> points = found == lines.end() ? std::vector<int>() : found->second;
            std::sort(points.begin(), points.end());
            return points;
        };
        EXPECT_EQ(of(SeriesColour(0)),
                  (std::vector<int>{2, fixture.Status01, fixture.Status01, fixture.Status01}));
        EXPECT_EQ(of(SeriesColour(1)),
                  (std::vector<int>{2, fixture.Status1F, fixture.Status1F, fixture.Status1F}));
        // A mark at each event, in its row's colour.
        const auto marks = [&](QColor colour) {
            const auto found = parts.Marks.find(colour.name().toStdString());
            return found == parts.Marks.end() ? 0 : found->second;
        };
        EXPECT_EQ(marks(FaultColour()), fixture.Faults);
        EXPECT_EQ(marks(NoiseColour()), fixture.Noise);
        EXPECT_EQ(marks(LostColour()), fixture.Lost);
        EXPECT_EQ(marks(NoReplyColour()), fixture.NoReply);
    }
}

TEST_F(Plot, ThePngIsOfThePicturesSizeAndShowsTheSeriesAndTheMarks) {
    const std::string input = base + "/run.csv", png = base + "/run.png";
    Write(input, fixture.Csv);
    // The file is joined to the option by an equals sign here, where the SVG test gives it as an
    // argument of its own, so both ways are tried.
    const Ran ran = RunPlot({input, "--png=" + png});
    ASSERT_EQ(ran.Status, 0) << ran.Err;
    const QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), PictureSize);
    std::map<QRgb, int> colours;
    for (int y = 0; y < image.height(); ++y) {
        // The mask drops the alpha byte, so that pixels are compared by red, green and blue alone.
        for (int x = 0; x < image.width(); ++x)
            ++colours[image.pixel(x, y) & 0xFFFFFF];
    }
    EXPECT_GT(colours[QColor(Qt::white).rgb() & 0xFFFFFF], image.width() * image.height() / 2)
        << "a white ground";
    for (const QColor& colour : {SeriesColour(0), SeriesColour(1), FaultColour(), NoiseColour(),
                                 LostColour(), NoReplyColour()}) {
        // Only pixels of exactly this colour count; those blended with the ground at a smooth edge
        // do not, hence a low bound. A colour that is absent reads as 0 from the map and fails.
        EXPECT_GT(colours[colour.rgb() & 0xFFFFFF], 20) << colour.name().toStdString();
    }
}

TEST_F(Plot, WrongArgumentsGiveStatus2AndWrongFilesStatus1WithoutWritingAnything) {
    const std::string input = base + "/run.csv", out = base + "/out.svg";
    Write(input, fixture.Csv);
    const std::string fifo = base + "/fifo", link = base + "/link.svg", victim = base + "/victim",
                      other = base + "/other.txt";
    // Opening a FIFO to read waits for a writer, and none comes here, so the program has to look
    // at what kind of file it is before it opens it in the ordinary way.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Write(victim, "precious\n");
    // The link leads to a file with known text. Refusing the link is half of the check; the other
    // half, after the loop, is that the text behind it is still there.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    Write(other, "hello\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string said; // the first line on standard error
    } cases[] = {
        {"nothing", {}, 2, "velmor-plot: give the log or csv to draw"},
        {"no output", {input}, 2, "velmor-plot: give --svg FILE, --png FILE or both"},
        {"a value missing", {input, "--svg"}, 2, "velmor-plot: --svg wants a value"},
        {"an empty file name", {input, "--png="}, 2, "velmor-plot: give the file after --png"},
        {"twice", {input, "--svg", out, "--svg", out}, 2, "velmor-plot: --svg is given twice"},
        {"unknown", {input, "--svg", out, "--size", "3"}, 2, "velmor-plot: unknown option --size"},
        {"two inputs",
         {input, input, "--svg", out},
         2,
         "velmor-plot: one input only: " + input + " and " + input},
        {"no such input",
         {base + "/none", "--svg", out},
         1,
         "velmor-plot: cannot read " + base + "/none: No such file or directory"},
        {"a FIFO",
         {fifo, "--svg", out},
         1,
         "velmor-plot: cannot read " + fifo + ": it is a FIFO, not a regular file"},
        {"a folder",
         {base, "--svg", out},
         1,
         "velmor-plot: cannot read " + base + ": it is a folder, not a regular file"},
        {"some other file",
         {other, "--svg", out},
         1,
         "velmor-plot: " + other +
             " is no log or csv of velmor-line: line 1: not a line of velmor-line's log: hello"},
        {"an output through a link",
         {input, "--svg", link},
         1,
         "velmor-plot: cannot write " + link + ": it is a link, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = RunPlot(c.args);
        EXPECT_EQ(ran.Status, c.status) << ran.Err;
        // Only the first line is compared, since wrong arguments also get the usage on standard
        // error after the message.
        EXPECT_EQ(ran.Err.substr(0, ran.Err.find('\n')), c.said);
        // Wrong arguments also get the usage on standard error after the message, which is why
        // only the first line was compared above.
        if (c.status == 2) {
            EXPECT_NE(ran.Err.find("usage: velmor-plot INPUT"), std::string::npos) << ran.Err;
        }
        struct stat status {};
        // lstat has to fail, meaning that nothing has that name. Unlike stat it would also notice
        // a link that leads nowhere.
        EXPECT_NE(::lstat(out.c_str(), &status), 0) << "written after all";
    }
    std::ifstream kept(victim);
    // The extra parentheses around the first argument keep this from being read as the declaration
    // of a function.
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious\n");
    // A log with a line typed into it is still drawn, and the line is said.
    const std::string noted = base + "/noted.log", png = base + "/noted.png";
    // A single poll and no reply: the run has no length in time and no readings, and a picture
    // must still come of it.
    Write(noted, "12:00:00.000  tester → module  poll       addr 01  AB CD 01 FF 88\nmy note\n");
    const Ran drawn = RunPlot({noted, "--png", png});
    EXPECT_EQ(drawn.Status, 0);
    EXPECT_EQ(drawn.Err, "velmor-plot: " + noted +
                             ": passed over 1 line that velmor-line did not write, from line 2\n");
    EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull());
    // Help that was asked for is a success, so the usage goes to standard output with status 0,
    // not to standard error as it does after wrong arguments.
    const Ran help = RunPlot({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_EQ(help.Out.rfind("usage: velmor-plot INPUT", 0), 0u) << help.Out;
}

} // namespace
