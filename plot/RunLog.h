// A run of the module's line as velmor-plot reads it back: what velmor-line wrote with --log
// (its traffic, one frame a line, with or without --date) or with --csv (one row a frame). The
// kind of file is told by its first line: the CSV's header row, or anything else for a log.
//
// Of each frame it keeps what the picture shows: when (seconds since the run's first line),
// which module (address), the readings of a status, the time of a reply, and the events that
// tell of trouble: noise, bytes lost, requests left without a reply, faults the line injected.
// Of a log it passes over what is not traffic (the header, the summaries, a check's steps, a
// listener's "gone" and "back"). A file whose first line is none of velmor-line's, a CSV row
// that does not have the header's columns, a quote out of place or a time that is none make
// the whole file wrong, said with its line number, so that a file of something else is never
// drawn as an empty run. Lines of a log that are none of velmor-line's further on (written into
// it by hand, say) are passed over and counted, so that one stray line does not lose a run.
//
// Plain C++: text in, events out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmor::plot {

enum class EventKind { Request, Status, Ack, NoReply, Noise, Lost, Fault };

struct RunEvent {
    double Seconds = 0; // since the run's first record
    EventKind Kind = EventKind::Request;
    std::optional<int> Address;
    std::optional<double> Humidity;    // a status's, in % as the line writes it (50.0)
    std::optional<double> Temperature; // a status's, in °C
    std::optional<double> ReplyMs;     // a reply's time since its request
};

struct Run {
    // The first record's time as the file gives it ("12:00:02.101", "2026-03-01T12:00:02.101").
    std::string Start;
    // The first record's time of day, in seconds: the axis says clock times.
    double StartOfDay = 0;
    std::vector<RunEvent> Events;
    // Lines of a log passed over as none of velmor-line's, and the first of them.
    std::size_t Strange = 0;
    std::size_t FirstStrange = 0;
};

// The run in `text`, or nothing with `error` saying why ("line 3: ...").
std::optional<Run> ReadRun(const std::string& text, std::string& error);

// One row of CSV from `text` at `at` (RFC 4180: quoted fields may hold commas, doubled quotes
// and line ends), `at` moved past its line end. Nothing, with `error`, for a quote out of place.
std::optional<std::vector<std::string>> CsvRowAt(const std::string& text, std::size_t& at,
                                                 std::string& error);

} // namespace velmor::plot
