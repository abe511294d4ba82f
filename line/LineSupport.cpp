#include "line/LineSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor::line {

namespace {

std::string& LastSaid() {
    static std::string said;
    return said;
}

// The length of the UTF-8 sequence at `at` when it is a whole, valid one and no C1 control
// character; 0 otherwise.
std::size_t PrintableSequence(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                                                              : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        (code >= 0x80 && code <= 0x9F))
        return 0;
    return length;
}

} // namespace

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO; // nothing taken and no reason given: it cannot take more
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Fail(const std::string& what) {
    LastSaid() = what;
    std::fprintf(stderr, "velmor-line: %s\n", what.c_str());
}

const std::string& LastFailure() {
    return LastSaid();
}

std::string Errno(const std::string& what) {
    return what + ": " + std::generic_category().message(errno);
}

std::string ReadLink(const std::string& path) {
    return ReadLinkAt(AT_FDCWD, path);
}

std::string ReadLinkAt(int folder, const std::string& name) {
    char target[4096];
    const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string Printable(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += text[at++];
            continue;
        }
        if (const std::size_t length = c >= 0x80 ? PrintableSequence(text, at) : 0) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        char escaped[8] = "\\\\";
        if (c != '\\')
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
        ++at;
    }
    return out;
}

std::string KindText(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a folder";
    case S_IFREG:
        return "a file";
    case S_IFLNK:
        return "a link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a file";
    }
}

int OpenForWriting(int at, const std::string& name, int flags, std::string& why) {
    const auto refuse = [&](const struct stat& status) {
        why = "it is " + KindText(status.st_mode) + ", not a regular file";
        return -1;
    };
    // Looked at first, so that a device is never opened (opening one may already act on it).
    struct stat status {};
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
        return refuse(status);
    // O_NONBLOCK: a FIFO put in its place meanwhile makes the open fail or succeed at once
    // rather than wait for a reader (with the ending signals blocked, for ever).
    const int fd = ::openat(
        at, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        const int error = errno;
        if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode))
            return refuse(status);
        errno = error;
        why = std::generic_category().message(errno);
        return -1;
    }
    if (::fstat(fd, &status) != 0) {
        why = std::generic_category().message(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return refuse(status);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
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
        toLog(text);
    }
}

void Output::toLog(const std::string& text) {
    if (log_ < 0 || WriteAll(log_, text))
        return;
    Fail("the log " + logName_ + " ends here: " + std::generic_category().message(errno));
    log_ = -1;
    logFailed_ = true;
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
    toLog(std::string("# velmor-line " VELMOR_VERSION "  ") + when + "  " + what + '\n');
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
