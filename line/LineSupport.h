// What velmor-line's ways of running share. Every mode prints through Output (the terminal,
// the log, dates, the periodic summary) and says its errors through Fail. The relay between
// two pseudo-terminals (Relay.cpp) and the listener on a real serial line (Listener.cpp) also
// share their loop's turn (LineLoop): one poll() over their devices and a signalfd, and at the
// end what the decoder still holds and the summary line. SIGUSR1, and --stats every so often,
// print the summary so far without ending anything.
//
// The line often runs as root in folders other users can write, so every file it writes (the
// log, the csv, the check's report) is opened through OpenForWriting alone: never through a
// link, never a FIFO (which would block the open) or a device. A log or a csv that stops taking
// lines says so once and the run ends with status 1.
#pragma once

#include "line/Faults.h"
#include "line/Printable.h"
#include "line/TrafficDecoder.h"
#include "protocol/SerialLine.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velmor::line {

// "velmor-line: what" on standard error.
void Fail(const std::string& what);
// Writes all of `text` to `fd`, through interruptions; false (errno set) when it cannot.
bool WriteAll(int fd, const std::string& text);
// "what: the error of the last call".
std::string Errno(const std::string& what);
// What the link at `path` names, as written in it; empty when it is no link.
std::string ReadLink(const std::string& path);
// The same for the link `name` in the folder open as `folder`.
std::string ReadLinkAt(int folder, const std::string& name);
// What stands at a path, by its mode, for a message: "a folder", "a file", "a link", "a FIFO",
// "a device", "a socket".
std::string KindText(unsigned mode);

// Opens `name` (in the folder open as `at`, or AT_FDCWD) for writing, with `flags` added:
// O_APPEND | O_CREAT to add to a log, O_CREAT | O_EXCL for a new file; mode 0644 less the
// umask. Whatever stands there and is not a regular file is refused without being opened; the
// open itself neither follows a link nor waits for a FIFO's reader, and fstat() refuses what
// it opened when that is not a regular file either (a swap between the look and the open).
// The descriptor blocks as usual. -1 when it cannot, with `why` ("it is a FIFO, not a regular
// file", "No such file or directory").
int OpenForWriting(int at, const std::string& name, int flags, std::string& why);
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

// The traffic's lines, to standard output (unless quiet) and to the log (when there is one);
// with a CSV file, the records of the lines of the decoder it follows, one row a line, as the
// lines go out (the lines that are no frame's, a listener's "gone" say, have none).
// With dates, each line's time of day becomes the full local date and time, ISO 8601
// ("2026-03-01T12:00:02.101"). With a period, the summary so far is printed every so often.
// The first write the log refuses (a full disk) is said once on standard error, "the log FILE
// ends here: REASON", and the log is written no more; the terminal goes on. So for the CSV: "the
// csv FILE ends here: REASON".
class Output {
public:
    Output(bool quiet, int log, bool dates = false, std::optional<TrafficTime> statsEvery = {},
           std::string logName = {})
        : quiet_(quiet), toStdout_(!quiet), log_{log, std::move(logName), "log"}, dates_(dates),
          statsEvery_(statsEvery) {}
    // Writes the records to `csv` from now on (added to what it holds; the header row first
    // when it is empty).
    void Csv(int csv, std::string csvName);
    // The decoder whose lines this prints: with a CSV, it keeps their records, for the rows.
    void Follow(TrafficDecoder& decoder);
    // Asked to print nothing but errors.
    bool Quiet() const { return quiet_; }
    // --ready: one line "ready: WHAT" on standard output once the mode is ready (the links
    // made, the port open), even when quiet, so that a script can wait for it.
    void AskReady() { ready_ = true; }
    void Ready(const std::string& what);
    void Lines(const std::vector<std::string>& lines);
    // The records of `lines` to the CSV alone: traffic that is not printed (a check's).
    void CsvOnly(const std::vector<std::string>& lines);
    // Lines that carry no time of their own (a check's steps): with dates, each starts with the
    // full local date and time of now.
    void Untimed(const std::vector<std::string>& lines);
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
    // A write to the log or the CSV failed: the run must not end with status 0.
    bool WriteFailed() const { return log_.Failed || csv_.Failed; }

private:
    // A file the output adds to: the first write it refuses is said once ("the log FILE ends
    // here: REASON"), and it is written no more.
    struct File {
        int Fd = -1;
        std::string Name;
        const char* What; // "log", "csv"
        bool Failed = false;
        void Write(const std::string& text);
    };
    std::string dated(const std::string& line) const;
    void toCsvRows();
    bool quiet_;
    bool ready_ = false;
    bool toStdout_;
    bool stdoutGone_ = false;
    File log_;
    File csv_{-1, {}, "csv"};
    TrafficDecoder* followed_ = nullptr;
    bool dates_;
    std::optional<TrafficTime> statsEvery_;
    std::optional<TrafficTime> nextStats_;
};

// A serial line whose traffic goes to the CSV alone, as it passes: what a check sends and
// receives (its printed lines are its steps). What the decoder still holds goes at Finish().
class CsvTap : public SerialLine {
public:
    CsvTap(SerialLine& line, Output& out) : line_(line), out_(out) { out.Follow(decoder_); }
    void ReadBytes(void* destination, int count) override;
    void WriteBytes(const void* data, int count) override;
    void Finish() { out_.CsvOnly(decoder_.Finish()); }

private:
    SerialLine& line_;
    Output& out_;
    LineClock clock_;
    TrafficDecoder decoder_;
};

// One turn of a line's event loop, the same for the relay and the listener: a wait in poll()
// over the ending signals and the caller's descriptors until the first of the caller's wake,
// the decoder's next close of a quiet frame and the next periodic summary; SIGUSR1 prints the
// summary so far. After the caller has handled what is ready, EndTurn() closes what went quiet
// and prints the periodic summary when due.
class LineLoop {
public:
    LineLoop(int signalFd, Output& out, TrafficDecoder& decoder, const LineClock& clock)
        : signalFd_(signalFd), out_(out), decoder_(decoder), clock_(clock) {
        out.Follow(decoder);
    }
    // Waits, at most `mostMs` when that is not negative, and sets the descriptors' revents (none
    // after an interrupted wait). False when the line is to end: a signal that ends it, or a
    // wait that failed (Failure() says why).
    bool Wait(pollfd* fds, std::size_t count, std::optional<TrafficTime> wake = {},
              int mostMs = -1);
    // The time the last wait ended.
    TrafficTime Now() const { return now_; }
    void EndTurn();
    const std::string& Failure() const { return failure_; }

private:
    int signalFd_;
    Output& out_;
    TrafficDecoder& decoder_;
    const LineClock& clock_;
    TrafficTime now_{};
    std::string failure_;
};

// A pause of `ms` between two looks for a port that is not there yet (--wait), cut short by an
// ending signal, which is left pending for whoever reads it next: false when one came.
bool PauseUnlessSignalled(int signalFd, int ms);
// How often a port waited for is looked for again.
inline constexpr int LookAgainMs = 100;

// What velmor-line was asked for, beyond its mode and port.
struct LineOptions {
    bool Quiet = false;
    std::optional<FaultRules> Faults; // the relay's
    int Drops = 1;                    // the relay's drops: com2 ... com(Drops + 1)
    std::uint64_t Seed = 0;
    std::string FaultsText;
    bool Reconnect = false;            // the listener's
    std::chrono::milliseconds Wait{0}; // how long the listener waits for an absent port
};

// A descriptor that turns readable when SIGINT, SIGTERM, SIGHUP or SIGUSR1 arrives; -1 on
// failure (said).
int EndingSignals();
// What arrived on that descriptor: true when it ends the line, false for SIGUSR1 (or nothing).
bool LineEnds(int signalFd);
// The same, with the signal that ends the line (SIGINT, SIGTERM, SIGHUP), 0 for SIGUSR1 or
// nothing.
int EndingSignal(int signalFd);

// N for "comN" or "COMN" (any number), nothing for anything else: a device path.
std::optional<int> ComNumber(const std::string& port);

// The two ways of running: each returns the program's exit status.
int RunRelay(const std::string& ports, const LineOptions& options, Output& out, int signalFd);
int RunListener(const std::string& port, const LineOptions& options, Output& out, int signalFd);

// Another process that has the device numbered `device` open, told from its descriptors in
// /proc/PID/fd: each is stat()ed, which follows it to the node without opening anything. Its pid
// and, escaped, its name (/proc/PID/comm, which any program sets as it likes); nothing when none
// does. This process is left out: its own descriptors are not another's.
std::optional<std::string> OtherHolder(dev_t device);

} // namespace velmor::line
