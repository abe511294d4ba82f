/*
 * Turns the text of a recorded run into a Run of timed events, or into an error message that
 * rejects the whole text. ReadRun looks at how the text begins and hands it to ReadCsv or ReadLog.
 * Both recognise a record's time with StampAt and its kind with KindOf, then pass the stamps in
 * file order to a Timeline of their own, which makes them seconds since the first kept record.
 * CsvRowAt splits rows for ReadCsv and keeps its place in the text in the caller's `at`.
 */
#include "plot/RunLog.h"

#include <charconv>
#include <cstddef>

namespace velmor::plot {

namespace {

constexpr double Day = 86400;

// "50.0", "-0.5", "2.103": the line writes numbers the same whatever the locale, and so they
// are read (from_chars ignores the locale that the windowing library sets).
std::optional<double> Number(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it can't use, so `at != end` is what refuses "50.0x"
    // or "12 ms": the number has to fill the whole text.
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

// One or two characters in base 16 without a prefix: "1F" gives 31, while "0x1F" is refused for
// its length. An empty CSV cell comes out as no address.
std::optional<int> HexByte(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value, 16);
    if (text.empty() || text.size() > 2 || error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

bool Digits(const std::string& text, std::size_t at, std::size_t count) {
    // The bounds test comes before the loop, so callers may ask about positions past the end and
    // simply get false.
    if (at + count > text.size())
        return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// Callers test the same characters with Digits first, so stoi meets nothing but digits, four at
// most, and can neither throw nor overflow.
int Whole(const std::string& text, std::size_t at, std::size_t count) {
    return std::stoi(text.substr(at, count));
}

// "12:00:02.101" at `at`: seconds of the day.
std::optional<double> ClockAt(const std::string& text, std::size_t at) {
    // The order matters: the length test stands before the first direct index, so text[at + 2] and
    // the later ones stay inside the text. "12:00:02.101" gives 12 * 3600 + 0 + 2 + 0.101 =
    // 43202.101.
    if (!Digits(text, at, 2) || text.size() < at + 12 || text[at + 2] != ':' ||
        !Digits(text, at + 3, 2) || text[at + 5] != ':' || !Digits(text, at + 6, 2) ||
        text[at + 8] != '.' || !Digits(text, at + 9, 3))
        return std::nullopt;
    return Whole(text, at, 2) * 3600.0 + Whole(text, at + 3, 2) * 60.0 + Whole(text, at + 6, 2) +
           Whole(text, at + 9, 3) / 1000.0;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long DaysFromCivil(long y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down by 399 first to land in the
    // right 400-year era.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives 0, 1 April (153 + 2) / 5 = 31, 1 January
    // 1532 / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// A record's time: "2026-03-01T12:00:02.101" (its length 23) or "12:00:02.101" (12).
struct Stamp {
    // Empty for a bare clock time, which tells Timeline to count the midnights itself.
    std::optional<long> day; // with a date
    double ofDay = 0;
    std::size_t length = 0;
};

// Tries the dated form first; a bare clock can't be mistaken for it, since its third character is
// a colon and not a digit. Text after the stamp is accepted, so the caller compares `length` with
// what it expects to follow. A good date with a bad clock gives nothing.
std::optional<Stamp> StampAt(const std::string& text, std::size_t at = 0) {
    if (Digits(text, at, 4) && text.size() >= at + 23 && text[at + 4] == '-' &&
        Digits(text, at + 5, 2) && text[at + 7] == '-' && Digits(text, at + 8, 2) &&
        text[at + 10] == 'T') {
        const std::optional<double> clock = ClockAt(text, at + 11);
        if (!clock)
            return std::nullopt;
        return Stamp{DaysFromCivil(Whole(text, at, 4),
                                   static_cast<unsigned>(Whole(text, at + 5, 2)),
                                   static_cast<unsigned>(Whole(text, at + 8, 2))),
                     *clock, 23};
    }
    const std::optional<double> clock = ClockAt(text, at);
    if (!clock)
        return std::nullopt;
    return Stamp{std::nullopt, *clock, 12};
}

// The match is exact, so padding or other letter case makes a kind unknown. Both readers skip a
// record of unknown kind instead of failing.
std::optional<EventKind> KindOf(const std::string& kind) {
    static const std::pair<const char*, EventKind> kinds[] = {
        {"poll", EventKind::Request},     {"command", EventKind::Request},
        {"status", EventKind::Status},    {"ack", EventKind::Ack},
        {"no reply", EventKind::NoReply}, {"noise", EventKind::Noise},
        {"lost", EventKind::Lost},        {"fault", EventKind::Fault},
    };
    for (const auto& [name, value] : kinds) {
        if (kind == name)
            return value;
    }
    return std::nullopt; // a listener's "held", "gone", "back": no frame
}

// Seconds since the run's first record, from stamps in the order of the file: a log without
// dates goes past midnight when its clock goes back by more than half a day.
class Timeline {
public:
    // Has to be called once for each kept record, in file order, as it remembers the last time and
    // the midnights passed. The first call fixes the zero and also sets the run's StartOfDay.
    double Seconds(const Stamp& stamp, Run& run) {
        double at = stamp.ofDay;
        if (stamp.day) {
            at += static_cast<double>(*stamp.day) * Day;
        } else {
            // After 23:59:50 (86390) a stamp of 00:00:10 is below 86390 - 43200, so a day is added
            // and the record lies 20 s later. A clock that slips back by a second stays on the
            // same day.
            if (last_ && stamp.ofDay + days_ * Day < *last_ - Day / 2)
                ++days_;
            at += days_ * Day;
        }
        if (!first_) {
            first_ = at;
            run.StartOfDay = stamp.ofDay;
        }
        last_ = at;
        return at - *first_;
    }

private:
    std::optional<double> first_;
    std::optional<double> last_;
    double days_ = 0;
};

std::vector<std::string> SplitFields(const std::string& rest) {
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t end = rest.find("  ", at);
        fields.push_back(rest.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos)
            break;
        at = end + 2;
        // Eats the rest of a wider gap; otherwise column padding would yield empty fields or
        // fields with a leading space.
        while (at < rest.size() && rest[at] == ' ')
            ++at;
    }
    return fields;
}

std::string LineError(std::size_t number, const std::string& what) {
    return "line " + std::to_string(number) + ": " + what;
}

// What a log shows besides the traffic, with no time of its own: the header, a check's steps
// and its progress.
bool KnownUntimed(const std::string& line) {
    for (const char* start : {"#", "PASS  ", "FAIL  ", "SKIP  ", "so far  "}) {
        // With a start position of 0, rfind can match nowhere but at the beginning of the line,
        // which makes it a prefix test.
        if (line.rfind(start, 0) == 0)
            return true;
    }
    return false;
}

// Goes line by line: untimed lines are passed over or counted as strange, timed lines that aren't
// traffic are skipped, and the rest become events. The run may come back without events; ReadRun
// turns that into an error.
std::optional<Run> ReadLog(const std::string& text, std::string& error) {
    Run run;
    Timeline timeline;
    std::size_t number = 0;
    bool known = false; // a line of velmor-line's met: the file is a log
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // A last line without a line end is still read; `at` then goes past the size and ends the
        // loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::optional<Stamp> stamp = StampAt(line);
        // Two spaces have to follow the stamp. The stamp's length never exceeds the line's, so
        // compare can't throw here even when the line ends right after it.
        if (!stamp || line.compare(stamp->length, 2, "  ") != 0) {
            // A check's step or progress line also marks the file as a log, while a blank line or
            // a foreign comment leaves `known` as it was.
            if (line.empty() || KnownUntimed(line)) {
                // Any comment passes, but only the line's own header tells a log.
                known |= line.rfind("# velmor-line ", 0) == 0 || (!line.empty() && line[0] != '#');
                continue;
            }
            // Until something has shown the file to be a log, an unknown line rejects it;
            // afterwards the same line is merely counted.
            if (!known) {
                error = LineError(number, "not a line of velmor-line's log: " + line.substr(0, 60));
                return std::nullopt;
            }
            if (run.Strange++ == 0)
                run.FirstStrange = number;
            continue;
        }
        known = true;
        std::size_t p = stamp->length + 2;
        // The trailing spaces are part of the match and bring `p` to the kind's column. Lengths
        // are counted in bytes, as the arrow takes more than one.
        static const char* const directions[] = {"tester → module  ", "module → tester  ",
                                                 "on the line      "};
        bool traffic = false;
        for (const char* direction : directions) {
            if (line.compare(p, std::char_traits<char>::length(direction), direction) == 0) {
                p += std::char_traits<char>::length(direction);
                traffic = true;
                break;
            }
        }
        // A multi-drop line's frame from a drop: "com3 → tester" and spaces to the column.
        if (!traffic && line.compare(p, 3, "com") == 0) {
            std::size_t q = p + 3;
            while (q < line.size() && line[q] >= '0' && line[q] <= '9')
                ++q;
            const std::string arrow = " → tester  ";
            // At least one digit has to follow "com". If nothing but spaces comes after the arrow,
            // `p` is npos and the line isn't traffic.
            if (q > p + 3 && line.compare(q, arrow.size(), arrow) == 0) {
                p = line.find_first_not_of(' ', q + arrow.size());
                traffic = p != std::string::npos;
            }
        }
        if (!traffic)
            continue; // a summary, a dated step of a check
        // The kind ends at a double space, so "no reply" with its single space stays whole.
        const std::size_t kindEnd = line.find("  ", p);
        const std::string kindText =
            line.substr(p, kindEnd == std::string::npos ? kindEnd : kindEnd - p);
        const std::optional<EventKind> kind = KindOf(kindText);
        if (!kind)
            continue;
        RunEvent event;
        event.Kind = *kind;
        // Reached just for lines that become events, so a summary or a listener's note neither
        // sets the run's zero nor moves the clock.
        event.Seconds = timeline.Seconds(*stamp, run);
        if (run.Start.empty())
            run.Start = line.substr(0, stamp->length);
        if (kindEnd != std::string::npos) {
            std::size_t restAt = kindEnd;
            while (restAt < line.size() && line[restAt] == ' ')
                ++restAt;
            // Each field is a name, one space and a value. Unknown names are ignored, and a value
            // that can't be read leaves its optional empty while the event is kept.
            for (const std::string& field : SplitFields(line.substr(restAt))) {
                const std::size_t space = field.find(' ');
                if (space == std::string::npos)
                    continue;
                const std::string name = field.substr(0, space), value = field.substr(space + 1);
                if (name == "addr") {
                    event.Address = HexByte(value);
                } else if (name == "humidity") {
                    event.Humidity = Number(value);
                } else if (name == "temperature") {
                    event.Temperature = Number(value);
                } else if (name == "in" && value.size() > 3 &&
                           value.compare(value.size() - 3, 3, " ms") == 0) {
                    event.ReplyMs = Number(value.substr(0, value.size() - 3));
                }
            }
        }
        run.Events.push_back(event);
    }
    return run;
}

std::optional<Run> ReadCsv(const std::string& text, std::string& error) {
    std::size_t at = 0;
    const std::optional<std::vector<std::string>> header = CsvRowAt(text, at, error);
    if (!header)
        return std::nullopt;
    // Columns are found by name, so extra ones do no harm; of two with the same name the first
    // counts.
    const auto column = [&](const char* name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < header->size(); ++i) {
            if ((*header)[i] == name)
                return i;
        }
        return std::nullopt;
    };
    const auto time = column("time"), kind = column("kind"), address = column("address"),
               humidity = column("humidity"), temperature = column("temperature"),
               reply = column("reply_ms");
    if (!time || !kind || !address || !humidity || !temperature || !reply) {
        error = "line 1: the header row lacks a column of velmor-line's csv (time, kind, address, "
                "humidity, temperature, reply_ms)";
        return std::nullopt;
    }
    Run run;
    Timeline timeline;
    // Counts rows, the header being row 1. A quoted field may hold line ends, so this can differ
    // from the line number in an editor, and the messages say "row".
    for (std::size_t number = 2; at < text.size(); ++number) {
        std::optional<std::vector<std::string>> row = CsvRowAt(text, at, error);
        if (!row) {
            error = "row " + std::to_string(number) + ": " + error;
            return std::nullopt;
        }
        if (row->size() == 1 && row->front().empty())
            continue; // a blank line
        if (row->size() != header->size()) {
            error = "row " + std::to_string(number) + " has " + std::to_string(row->size()) +
                    " fields, the header " + std::to_string(header->size());
            return std::nullopt;
        }
        const std::string& when = (*row)[*time];
        const std::optional<Stamp> stamp = StampAt(when);
        // The stamp has to fill the cell. This comes before the kind is looked at, so a bad time
        // rejects the file even in a row that would be skipped.
        if (!stamp || stamp->length != when.size()) {
            error = "row " + std::to_string(number) + ": not a time: " + when.substr(0, 40);
            return std::nullopt;
        }
        const std::optional<EventKind> what = KindOf((*row)[*kind]);
        if (!what)
            continue;
        RunEvent event;
        event.Kind = *what;
        event.Seconds = timeline.Seconds(*stamp, run);
        if (run.Start.empty())
            run.Start = when;
        // An empty cell gives an empty optional, so a record needn't have a value in these
        // columns.
        event.Address = HexByte((*row)[*address]);
        event.Humidity = Number((*row)[*humidity]);
        event.Temperature = Number((*row)[*temperature]);
        event.ReplyMs = Number((*row)[*reply]);
        run.Events.push_back(event);
    }
    return run;
}

} // namespace

// Reads one character at a time with two flags: `quoted` inside quotes, `closed` after the closing
// quote, when just a comma or a line end may follow. So "a""b" in quotes gives a"b, but text after
// a closing quote is an error. At the end of the text it would return one empty field, so callers
// looping over rows test `at` first.
std::optional<std::vector<std::string>> CsvRowAt(const std::string& text, std::size_t& at,
                                                 std::string& error) {
    std::vector<std::string> fields(1);
    bool quoted = false, closed = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (at + 1 < text.size() && text[at + 1] == '"') {
                fields.back() += '"';
                ++at;
            } else {
                quoted = false;
                closed = true;
            }
            continue;
        }
        if (c == ',') {
            fields.emplace_back();
            closed = false;
        } else if (c == '\n' || (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n')) {
            // Steps over both characters of a CRLF. A carriage return with no newline after it
            // doesn't end the row.
            at += c == '\r' ? 2 : 1;
            return fields;
        } else if (c == '"' && fields.back().empty() && !closed) {
            quoted = true;
        } else if (c == '"' || closed) {
            error = "a quote out of place in a field";
            return std::nullopt;
        } else {
            fields.back() += c;
        }
    }
    if (quoted) {
        error = "a quoted field that never ends";
        return std::nullopt;
    }
    return fields;
}

std::optional<Run> ReadRun(const std::string& text, std::string& error) {
    if (text.find('\0') != std::string::npos) {
        error = "binary data, not velmor-line's log or csv";
        return std::nullopt;
    }
    // The first five characters decide the reader, so a CSV's time column has to come first. Empty
    // text goes to ReadLog, which returns an empty run, and ends as "no frames in it".
    std::optional<Run> run =
        text.rfind("time,", 0) == 0 ? ReadCsv(text, error) : ReadLog(text, error);
    if (run && run->Events.empty()) {
        error = "no frames in it";
        return std::nullopt;
    }
    return run;
}

} // namespace velmor::plot
