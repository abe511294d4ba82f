#include "line/LineSupport.h"

#include "platform/serial/PortMap.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace velmor::line {

namespace {

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void Fail(const std::string& what) {
    std::fprintf(stderr, "velmor-line: %s\n", what.c_str());
}

std::string Errno(const std::string& what) {
    return what + ": " + std::generic_category().message(errno);
}

std::string ReadLink(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string Escaped(const std::string& text) {
    std::string safe;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || byte == '\\') {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            safe += code;
        } else {
            safe += c;
        }
    }
    return safe;
}

std::string WhyAbsent(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return "there is nothing at that path";
    std::string it = "it is ";
    if (S_ISLNK(status.st_mode)) {
        if (::stat(path.c_str(), &status) != 0) {
            const int why = errno;
            if (why == ELOOP)
                return "it is a link that leads round in a loop";
            const std::string to = ReadLink(path);
            errno = why;
            return why == ENOENT ? "it is a link to " + to + ", which does not exist"
                                 : Errno("it is a link to " + to + ", which cannot be reached");
        }
        char resolved[PATH_MAX];
        it = "it is a link to " + std::string(::realpath(path.c_str(), resolved) ? resolved : "?") +
             ", ";
    }
    if (S_ISDIR(status.st_mode))
        return it + "a folder";
    if (S_ISREG(status.st_mode))
        return it + "a regular file";
    if (!S_ISCHR(status.st_mode))
        return it + "not a character device";
    SharedProbeFacts facts;
    switch (RoleOfDevice(major(status.st_rdev), minor(status.st_rdev), facts)) {
    case TerminalRole::NoTerminal:
        return it + "/dev/tty, and this process has no controlling terminal";
    case TerminalRole::SystemConsole:
        return it + "the system console";
    case TerminalRole::Terminal:
        return it + "a terminal";
    case TerminalRole::None:
        break;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Errno(it + "a device with no hardware behind it (opening it fails") + ")";
    const bool terminal = ::isatty(fd);
    ::close(fd);
    return it + (terminal ? "a serial port node with no UART behind it"
                          : "a device that is not a terminal");
}

LineClock::LineClock() : start_(std::chrono::steady_clock::now()) {
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    tm local{};
    ::localtime_r(&wall.tv_sec, &local);
    startOfDay_ = std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
                  std::chrono::seconds(local.tm_sec) +
                  std::chrono::duration_cast<TrafficTime>(std::chrono::nanoseconds(wall.tv_nsec));
}

TrafficTime LineClock::Now() const {
    return startOfDay_ +
           std::chrono::duration_cast<TrafficTime>(std::chrono::steady_clock::now() - start_);
}

int LineClock::TimeoutUntil(std::optional<TrafficTime> at) const {
    if (!at)
        return -1;
    const auto left = *at - Now();
    // Rounded up: a wake a little early would find nothing due and poll again at once.
    return left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
}

void Output::Lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::string text = (dates_ ? dated(line) : line) + '\n';
        // A reader that went away (a closed pipe) ends the printing, not the line.
        if (toStdout_ && !WriteAll(STDOUT_FILENO, text)) {
            toStdout_ = false;
            stdoutGone_ = true;
        }
        if (log_ >= 0 && !WriteAll(log_, text))
            log_ = -1;
    }
}

std::string Output::dated(const std::string& line) const {
    // The line's time of day is a moment ago: when it is later than now, it was yesterday's.
    const int h = std::atoi(line.c_str()), m = std::atoi(line.c_str() + 3),
              sec = std::atoi(line.c_str() + 6);
    if (line.size() < 12 || line[2] != ':' || line[5] != ':' || line[8] != '.')
        return line;
    time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    if (h * 3600 + m * 60 + sec > local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + 3600) {
        now -= time_t{24} * 3600;
        ::localtime_r(&now, &local);
    }
    char date[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return date + line;
}

void Output::Header(const std::string& what) {
    if (log_ < 0)
        return;
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &local);
    if (!WriteAll(log_,
                  std::string("# velmor-line " VELMOR_VERSION "  ") + when + "  " + what + '\n'))
        log_ = -1;
}

void Output::Summary(const TrafficDecoder& decoder, TrafficTime now) {
    Lines({decoder.Summary(now)});
}

std::optional<TrafficTime> Output::NextStats(TrafficTime now) {
    if (statsEvery_ && !nextStats_)
        nextStats_ = now + *statsEvery_;
    return nextStats_;
}

void Output::Stats(const TrafficDecoder& decoder, TrafficTime now) {
    if (!nextStats_ || *nextStats_ > now)
        return;
    Summary(decoder, now);
    nextStats_ = now + *statsEvery_;
}

void Output::Finish(TrafficDecoder& decoder, const LineClock& clock) {
    Lines(decoder.Finish());
    const std::string summary = decoder.Summary(clock.Now());
    Lines({summary});
    if (stdoutGone_)
        WriteAll(STDERR_FILENO, (dates_ ? dated(summary) : summary) + '\n');
}

int EndingSignals() {
    // Signals arrive through a descriptor, so that the poll() that waits for bytes waits for
    // them too. They are set back to their defaults first: a shell starts background jobs with
    // SIGINT ignored, and POSIX leaves open whether an ignored signal is kept pending while it
    // is blocked or dropped at once (Linux keeps it).
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        ::signal(s, SIG_DFL);
        sigaddset(&ending, s);
    }
    // A reader of the output that goes away must not end the line (see Output).
    ::signal(SIGPIPE, SIG_IGN);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int endingFd = ::signalfd(-1, &ending, SFD_CLOEXEC);
    if (endingFd < 0)
        Fail(Errno("signalfd"));
    return endingFd;
}

bool LineEnds(int signalFd) {
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return false;
    return info.ssi_signo != SIGUSR1;
}

} // namespace velmor::line
