#include "platform/posix/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace velmor::posix {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `fd` to become readable; false when the deadline passes first.
bool Readable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        const int n = ::poll(&wait, 1, MillisLeft(deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

LineReader::~LineReader() {
    if (fd_ >= 0)
        ::close(fd_);
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::move(other.held_)), ended_(other.ended_) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::move(other.held_);
        ended_ = other.ended_;
    }
    return *this;
}

std::optional<std::string> LineReader::Next(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        const auto end = held_.find('\n');
        if (end != std::string::npos) {
            std::string line = held_.substr(0, end);
            held_.erase(0, end + 1);
            return line;
        }
        if (ended_ || !fill(deadline))
            return std::nullopt;
    }
}

bool LineReader::ReadToEnd(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (!ended_) {
        if (!fill(deadline))
            return false;
    }
    return true;
}

bool LineReader::fill(Clock::time_point deadline) {
    if (fd_ < 0) {
        ended_ = true;
        return true;
    }
    if (!Readable(fd_, deadline))
        return false;
    char chunk[4096];
    ssize_t n;
    do {
        n = ::read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        ended_ = true;
    } else {
        held_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Environment& environment, Stderr stderrTo) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!environment.count(entry.substr(0, entry.find('='))))
            envText.push_back(entry);
    }
    for (const auto& [name, value] : environment)
        envText.push_back(name + "=" + value);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool pipeErr = stderrTo == Stderr::Pipe;
    if (::pipe2(out, O_CLOEXEC) != 0 || (pipeErr && ::pipe2(err, O_CLOEXEC) != 0)) {
        const int error = errno;
        for (int fd : {out[0], out[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        throw std::system_error(error, std::generic_category(), "pipe2");
    }
    // dup2 onto 1 and 2 clears close-on-exec on those two only: the child keeps its ends of
    // the pipes and nothing else of ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (pipeErr)
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int failed =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the write ends go at once, so a pipe ends when the child (and whatever it
    // hands its output to) ends.
    ::close(out[1]);
    out_ = LineReader(out[0]);
    if (pipeErr) {
        ::close(err[1]);
        err_ = LineReader(err[0]);
    }
    if (failed != 0) {
        pid_ = -1;
        throw std::system_error(failed, std::generic_category(), "cannot start " + program);
    }
    // By the system call: the C wrapper of glibc 2.36 (Debian 12) is declared without C
    // linkage and cannot be linked from C++.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        const int error = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
}

ChildProcess::~ChildProcess() {
    Signal(SIGKILL);
    reap();
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

void ChildProcess::Signal(int signal) {
    // Only while it has not been reaped: after that its pid may be another process's.
    if (pid_ > 0)
        ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds within) {
    // The pidfd turns readable when the child ends.
    if (pid_ > 0 && !Readable(pidfd_, Clock::now() + within))
        return std::nullopt;
    return reap();
}

int ChildProcess::End(std::chrono::milliseconds grace) {
    Signal(SIGTERM);
    if (const std::optional<int> status = Wait(grace))
        return *status;
    Signal(SIGKILL); // cannot be caught or ignored: the end follows at once
    return reap();
}

int ChildProcess::reap() {
    if (pid_ > 0) {
        pid_t reaped;
        do {
            reaped = ::waitpid(pid_, &status_, 0);
        } while (reaped < 0 && errno == EINTR);
        pid_ = -1;
    }
    return status_;
}

int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace velmor::posix
