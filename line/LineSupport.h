// What velmor-line's two ways of running share: the relay between two pseudo-terminals
// (Relay.cpp) and the listener on a real serial line (Listener.cpp). Both wait in one poll()
// over their devices and a signalfd, print through Output, and end by printing what the
// decoder still holds and the summary line. SIGUSR1, and --stats every so often, print the
// summary so far without ending anything.
#pragma once

#include "line/Faults.h"
#include "line/TrafficDecoder.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::line {

// "velmor-line: what" on standard error.
void Fail(const std::string& what);
// "what: the error of the last call".
std::string Errno(const std::string& what);
// What the link at `path` names, as written in it; empty when it is no link.
std::string ReadLink(const std::string& path);
// `text` safe to print on a terminal: a byte outside printable ASCII, and a backslash, as \xNN.
std::string Escaped(const std::string& text);
// What stands at a path that is no serial port, after "is not a serial port: ", so that a user
// can tell a mistyped link from an adapter that is unplugged: "there is nothing at that path",
// "it is a regular file", "it is a link to /dev/null, a device that is not a terminal", ... Only
// a character device is opened to look at it, read-only, as the probe does, and never one that
// its number says is a console or a terminal.
std::string WhyAbsent(const std::string& path);

// The line's clock: local time of day when it started, carried on by the monotonic clock so
// that gaps are measured right whatever happens to the wall clock.
class LineClock {
public:
    LineClock();
    TrafficTime Now() const;
    // poll()'s timeout to wake at `at`: -1 (no wake) without one, 0 when it has passed.
    int TimeoutUntil(std::optional<TrafficTime> at) const;

private:
    std::chrono::steady_clock::time_point start_;
    TrafficTime startOfDay_{};
};

// The traffic's lines, to standard output (unless quiet) and to the log (when there is one).
// With dates, each line's time of day becomes the full local date and time, ISO 8601
// ("2026-03-01T12:00:02.101"). With a period, the summary so far is printed every so often.
class Output {
public:
    Output(bool quiet, int log, bool dates = false, std::optional<TrafficTime> statsEvery = {})
        : toStdout_(!quiet), log_(log), dates_(dates), statsEvery_(statsEvery) {}
    void Lines(const std::vector<std::string>& lines);
    // The log's first line (to the log alone): "# velmor-line 1.2.0  2026-03-01T12:00:00+0100
    // " and `what` (the mode and the ports).
    void Header(const std::string& what);
    // The summary so far, printed when asked (SIGUSR1) or when the period is due.
    void Summary(const TrafficDecoder& decoder, TrafficTime now);
    bool Periodic() const { return statsEvery_.has_value(); }
    std::optional<TrafficTime> NextStats(TrafficTime now);
    void Stats(const TrafficDecoder& decoder, TrafficTime now);
    // What the decoder still holds, then the summary: the line has ended. A summary that
    // standard output no longer takes (its reader went away) goes to standard error.
    void Finish(TrafficDecoder& decoder, const LineClock& clock);

private:
    std::string dated(const std::string& line) const;
    bool toStdout_;
    bool stdoutGone_ = false;
    int log_;
    bool dates_;
    std::optional<TrafficTime> statsEvery_;
    std::optional<TrafficTime> nextStats_;
};

// What velmor-line was asked for, beyond its mode and port.
struct LineOptions {
    bool Quiet = false;
    std::optional<FaultRules> Faults; // the relay's
    std::uint64_t Seed = 0;
    std::string FaultsText;
    bool Reconnect = false; // the listener's
};

// A descriptor that turns readable when SIGINT, SIGTERM, SIGHUP or SIGUSR1 arrives; -1 on
// failure (said).
int EndingSignals();
// What arrived on that descriptor: true when it ends the line, false for SIGUSR1 (or nothing).
bool LineEnds(int signalFd);

// N for "comN" or "COMN" (any number), nothing for anything else: a device path.
std::optional<int> ComNumber(const std::string& port);

// The two ways of running: each returns the program's exit status.
int RunRelay(const std::string& ports, const LineOptions& options, Output& out, int signalFd);
int RunListener(const std::string& port, const LineOptions& options, Output& out, int signalFd);

} // namespace velmor::line
