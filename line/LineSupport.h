// What velmor-line's two ways of running share: the relay between two pseudo-terminals
// (Relay.cpp) and the listener on a real serial line (Listener.cpp). Both wait in one poll()
// over their devices and a signalfd, print through Output, and end by printing what the
// decoder still holds and the summary line.
#pragma once

#include "line/TrafficDecoder.h"

#include <chrono>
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
class Output {
public:
    Output(bool quiet, int log) : toStdout_(!quiet), log_(log) {}
    void Lines(const std::vector<std::string>& lines);
    // What the decoder still holds, then the summary: the line has ended.
    void Finish(TrafficDecoder& decoder, const LineClock& clock);

private:
    bool toStdout_;
    int log_;
};

// A descriptor that turns readable when SIGINT, SIGTERM or SIGHUP arrives; -1 on failure (said).
int EndingSignals();

// N for "comN" or "COMN" (any number), nothing for anything else: a device path.
std::optional<int> ComNumber(const std::string& port);

// The two ways of running: each returns the program's exit status.
int RunRelay(const std::string& ports, bool quiet, Output& out, int endingFd);
int RunListener(const std::string& port, bool quiet, Output& out, int endingFd);

} // namespace velmor::line
