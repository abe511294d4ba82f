// A program run as a child process: started with its arguments and an environment of this
// process's own with some variables set, its standard output (and, when asked, its standard
// error) on pipes read a line at a time with a deadline, signalled, and waited for.
//
// It is started with posix_spawn, so nothing of ours runs in the child between fork and exec.
// Its end is watched through a pidfd, so waiting for it is waiting for an event, never a
// sleep-and-look loop. Every descriptor made here is close-on-exec: a second child must not
// inherit the first one's pipes, which would keep them open after the first had ended and hide
// its end from a reader. A child still running when its object goes is killed and reaped, so a
// failing test or an interrupted benchmark leaves no process behind.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmor::posix {

// What is left of the time until `deadline`, in whole milliseconds for poll(), never below 0.
int MillisLeft(std::chrono::steady_clock::time_point deadline);

// The read end of a pipe, taken a line at a time.
class LineReader {
public:
    LineReader() = default;
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader();
    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&& other) noexcept;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next whole line, without its newline; nothing when the deadline passes or the pipe
    // ends first (what came without a newline stays in Rest()).
    std::optional<std::string> Next(std::chrono::milliseconds within);
    // Reads until the writer closes the pipe; false if the deadline comes first.
    bool ReadToEnd(std::chrono::milliseconds within);
    // What was read and not yet taken as a line.
    const std::string& Rest() const { return held_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string held_;
    bool ended_ = false;
};

class ChildProcess {
public:
    // Variables set for the child on top of this process's environment.
    using Environment = std::map<std::string, std::string>;
    enum class Stderr { Inherit, Pipe };

    // Starts `program` (a path) with `args` after its name; throws std::system_error when it
    // cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const Environment& environment = {}, Stderr stderrTo = Stderr::Inherit);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // -1 once it has been reaped.
    pid_t Pid() const { return pid_; }
    LineReader& Out() { return out_; }
    // Empty (it never has a line) unless standard error was asked for on a pipe.
    LineReader& Err() { return err_; }

    void Signal(int signal);
    // Waits for the child to end and reaps it; its wait status, or nothing when the deadline
    // passes first (it is then still running).
    std::optional<int> Wait(std::chrono::milliseconds within);
    // Ends it: SIGTERM, then SIGKILL if it is still there after `grace`. Its wait status.
    int End(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    int reap();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = 0;
    LineReader out_;
    LineReader err_;
};

} // namespace velmor::posix
