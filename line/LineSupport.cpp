/*
 * Gives the line's modes their common ground: checked opening of files, a clock, the printing of
 * decoded traffic, and signals that arrive through a descriptor. Bytes go into a TrafficDecoder.
 * The lines it yields pass through Output to standard output and the log, while its records become
 * CSV rows. EndingSignals() comes first, since LineLoop::Wait() polls its descriptor beside the
 * caller's. Each turn is then Wait(), the caller's own handling, and EndTurn(), which works with
 * the time Wait() stored. Output::Finish() closes the run with what the decoder still holds and
 * the summary.
 */
#include "line/LineSupport.h"

#include "line/Printable.h"
#include "platform/serial/PortMap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace velmor::line {

// Part of the text may already be written when this returns false. An empty text succeeds without
// a call to write().
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Checked before the other failures: an interrupted write took nothing, so the same bytes
        // are offered again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO; // nothing taken and no reason given: it cannot take more
        if (n <= 0)
            return false;
        // write() may take fewer bytes than it was given, so the next round starts after those it
        // took.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Fail(const std::string& what) {
    // Messages name paths, arguments and what other programs wrote: one line, no escape codes.
    std::fprintf(stderr, "velmor-line: %s\n", Printable(what).c_str());
}

// Reads errno as it stands, so call it before anything else that can fail and change it.
std::string Errno(const std::string& what) {
    return what + ": " + std::generic_category().message(errno);
}

std::string ReadLink(const std::string& path) {
    return ReadLinkAt(AT_FDCWD, path);
}

// readlinkat() adds no terminating zero, so the string is built from the returned length. A target
// longer than 4095 bytes comes back cut to that length.
std::string ReadLinkAt(int folder, const std::string& name) {
    char target[4096];
    const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string KindText(unsigned mode) {
    // The mask leaves the type bits alone: a mode of 0100644 becomes 0100000, a regular file,
    // whatever its permissions.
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
    // Sets the reason and returns -1, so that a refusal is a single return at each check below.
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
        // Kept because the second look below may overwrite errno. That look turns the bare error
        // O_NOFOLLOW gives for a link into "it is a link, not a regular file".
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
    // The look by name says nothing certain about what was opened after it; fstat() on the
    // descriptor does, as no swap of the name can change what it refers to.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return refuse(status);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Follows the path step by step: nothing there, a broken link, the wrong kind of file, a console
// or terminal by number, and last a device that has to be opened to be told.
std::string WhyAbsent(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return "there is nothing at that path";
    std::string it = "it is ";
    if (S_ISLNK(status.st_mode)) {
        // stat() follows the link and overwrites `status`, so the checks after this block judge
        // the target and not the link itself.
        if (::stat(path.c_str(), &status) != 0) {
            const int why = errno;
            if (why == ELOOP)
                return "it is a link that leads round in a loop";
            const std::string to = ReadLink(path);
            // ReadLink() makes a system call of its own, so the error of stat() is put back for
            // Errno() to read.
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
    // Decided from the device number before the open below, so that a console or terminal is named
    // without being opened.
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
    // O_NOCTTY keeps the device from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier signal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The bracket opened in the text is closed after Errno() has added the reason: "(opening it
    // fails: REASON)".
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

// Does not wrap at midnight: a clock started at 23:59:50 reads 24:00:10 twenty seconds later, so
// times can be compared and subtracted across days.
TrafficTime LineClock::Now() const {
    return startOfDay_ +
           std::chrono::duration_cast<TrafficTime>(std::chrono::steady_clock::now() - start_);
}

int LineClock::TimeoutUntil(std::optional<TrafficTime> at) const {
    if (!at)
        return -1;
    // In microseconds: 1500 left gives (1500 + 999) / 1000 = 2 ms, where plain division would give
    // 1 and wake too soon.
    const auto left = *at - Now();
    // Rounded up: a wake a little early would find nothing due and poll again at once.
    return left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
}

// Each line goes to the log whether or not standard output still takes it. The CSV rows come from
// the followed decoder's records, not from the text of `lines`.
void Output::Lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::string text = (dates_ ? dated(line) : line) + '\n';
        // A reader that went away (a closed pipe) ends the printing, not the line.
        if (toStdout_ && !WriteAll(STDOUT_FILENO, text)) {
            toStdout_ = false;
            stdoutGone_ = true;
        }
        log_.Write(text);
    }
    toCsvRows();
}

void Output::toCsvRows() {
    if (!followed_ || csv_.Fd < 0)
        return;
    for (const TrafficRecord& record : followed_->TakeRecords())
        csv_.Write(TrafficCsvRow(dated(TrafficClockText(record.At)), record));
}

// The argument is not used: producing it, by a call to the decoder's Feed() or Finish(), is what
// leaves the records that are collected here.
void Output::CsvOnly(const std::vector<std::string>&) {
    toCsvRows();
}

void Output::Csv(int csv, std::string csvName) {
    csv_.Fd = csv;
    csv_.Name = std::move(csvName);
    // Rows are added to what a file holds, as a log's lines are: one header row, at its top.
    struct stat status {};
    if (::fstat(csv_.Fd, &status) == 0 && status.st_size == 0)
        csv_.Write(TrafficCsvHeader);
    // Csv() and Follow() may come in either order: whichever is second finds the other's part in
    // place and turns the records on.
    if (followed_)
        followed_->KeepRecords();
}

void Output::Follow(TrafficDecoder& decoder) {
    followed_ = &decoder;
    if (csv_.Fd >= 0)
        decoder.KeepRecords();
}

// Written straight to standard output, past Lines(), so that neither quiet nor dates affect it and
// it stays out of the log.
void Output::Ready(const std::string& what) {
    if (ready_)
        WriteAll(STDOUT_FILENO, "ready: " + what + '\n');
}

void Output::Untimed(const std::vector<std::string>& lines) {
    if (!dates_) {
        Lines(lines);
        return;
    }
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    tm local{};
    ::localtime_r(&wall.tv_sec, &local);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d  ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(wall.tv_nsec / 1'000'000) % 1000);
    std::vector<std::string> stamped;
    stamped.reserve(lines.size());
    for (const std::string& line : lines)
        stamped.push_back(stamp + line);
    // Lines() passes these through dated() too, which leaves them as they are: a stamp begins with
    // the year, so there is no ':' at the third character.
    Lines(stamped);
}

void Output::File::Write(const std::string& text) {
    if (Fd < 0 || WriteAll(Fd, text))
        return;
    Fail(std::string("the ") + What + " " + Name +
         " ends here: " + std::generic_category().message(errno));
    // A negative Fd makes later writes return at once, so the message is given a single time,
    // while Failed stays set for WriteFailed().
    Fd = -1;
    Failed = true;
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
    // The hour of slack keeps today's date on a line slightly ahead of the wall clock, which may
    // be set back while LineClock runs on. Just after midnight, at 00:00:01, a line of 23:59:59 is
    // 86399 against 1 + 3600 = 3601, so it gets yesterday's date.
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
    if (log_.Fd < 0)
        return;
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &local);
    log_.Write(std::string("# velmor-line " VELMOR_VERSION "  ") + when + "  " + what + '\n');
}

void Output::Summary(const TrafficDecoder& decoder, TrafficTime now) {
    Lines({decoder.Summary(now)});
}

// The first call starts the period, and Stats() prints nothing until that has happened. Later
// calls return the time already set.
std::optional<TrafficTime> Output::NextStats(TrafficTime now) {
    if (statsEvery_ && !nextStats_)
        nextStats_ = now + *statsEvery_;
    return nextStats_;
}

void Output::Stats(const TrafficDecoder& decoder, TrafficTime now) {
    if (!nextStats_ || *nextStats_ > now)
        return;
    Summary(decoder, now);
    // Counted from now and not from the missed time, so a late turn causes no run of summaries:
    // with a period of 10 s, one due at 20 s but printed at 23 s is followed by one at 33 s.
    nextStats_ = now + *statsEvery_;
}

void Output::Finish(TrafficDecoder& decoder, const LineClock& clock) {
    Lines(decoder.Finish());
    const std::string summary = decoder.Summary(clock.Now());
    Lines({summary});
    // Tested after the summary was printed, as that very write may be the one that found the
    // reader gone. A quiet run never sets the flag, so it sends nothing here.
    if (stdoutGone_)
        WriteAll(STDERR_FILENO, (dates_ ? dated(summary) : summary) + '\n');
}

void CsvTap::ReadBytes(void* destination, int count) {
    // The read comes first because the buffer holds the bytes only once it returns; if it throws,
    // nothing is recorded.
    line_.ReadBytes(destination, count);
    out_.CsvOnly(decoder_.Feed(TrafficDirection::ModuleToTester,
                               static_cast<const Byte*>(destination),
                               static_cast<std::size_t>(count), clock_.Now()));
}

void CsvTap::WriteBytes(const void* data, int count) {
    // Recorded before it is sent, so the time is that of the attempt, and a write that throws
    // still has its bytes in the decoder.
    out_.CsvOnly(decoder_.Feed(TrafficDirection::TesterToModule, static_cast<const Byte*>(data),
                               static_cast<std::size_t>(count), clock_.Now()));
    line_.WriteBytes(data, count);
}

bool LineLoop::Wait(pollfd* fds, std::size_t count, std::optional<TrafficTime> wake, int mostMs) {
    // Lowers `wake` to the given time when that is earlier or when there is no wake yet; an empty
    // time changes nothing.
    const auto soonest = [&wake](const std::optional<TrafficTime>& at) {
        if (at && (!wake || *at < *wake))
            wake = at;
    };
    soonest(decoder_.NextExpiry());
    soonest(out_.NextStats(clock_.Now()));
    int timeout = clock_.TimeoutUntil(wake);
    // A negative timeout means no limit, so it has to give way to `mostMs` as well: with a limit
    // of 100, -1 becomes 100 and 40 stays 40.
    if (mostMs >= 0 && (timeout < 0 || timeout > mostMs))
        timeout = mostMs;
    constexpr std::size_t Most = 33; // a multi-drop line: 32 sides and its watches
    // The signal descriptor takes slot 0, so the caller's descriptor i is at i + 1, both here and
    // when the results are copied back.
    pollfd all[Most + 1] = {{signalFd_, POLLIN, 0}};
    count = std::min(count, Most);
    std::copy(fds, fds + count, all + 1);
    const int ready = ::poll(all, static_cast<nfds_t>(count + 1), timeout);
    now_ = clock_.Now();
    if (ready < 0) {
        // After a failed poll() the results mean nothing; they are cleared so that the caller does
        // not act on those of an earlier turn.
        for (std::size_t i = 0; i < count; ++i)
            fds[i].revents = 0;
        if (errno == EINTR)
            return true;
        failure_ = Errno("poll");
        return false;
    }
    for (std::size_t i = 0; i < count; ++i)
        fds[i].revents = all[i + 1].revents;
    if (all[0].revents != 0) {
        // This reads the signal away, so it is asked once a turn. An ending signal leaves
        // Failure() empty, which tells it from a failed wait.
        if (LineEnds(signalFd_))
            return false;
        out_.Summary(decoder_, now_);
    }
    return true;
}

void LineLoop::EndTurn() {
    out_.Lines(decoder_.Expire(now_));
    out_.Stats(decoder_, now_);
}

bool PauseUnlessSignalled(int signalFd, int ms) {
    pollfd signal{signalFd, POLLIN, 0};
    // Nothing is read, so the signal stays for the next reader. SIGUSR1 cuts the pause short too,
    // and the caller has to read the descriptor to learn which it was. A poll() that fails counts
    // as no signal.
    return ::poll(&signal, 1, ms) <= 0;
}

// Call this before starting any thread: the mask is set for the calling thread and inherited by
// those it creates later, and a thread without it could still be ended by one of these signals.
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

// Takes one pending signal. The descriptor blocks when none is pending, so call this after poll()
// has reported it readable.
int EndingSignal(int signalFd) {
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return info.ssi_signo == SIGUSR1 ? 0 : static_cast<int>(info.ssi_signo);
}

bool LineEnds(int signalFd) {
    return EndingSignal(signalFd) != 0;
}

std::optional<std::string> OtherHolder(dev_t device) {
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return std::nullopt;
    const std::string self = std::to_string(::getpid());
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(processes)) {
        // Process folders are named by number; the first character is enough to pass over the
        // other entries of /proc.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || entry->d_name == self)
            continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        DIR* descriptors = ::opendir((process + "/fd").c_str());
        if (!descriptors)
            continue; // gone meanwhile, or not ours to see
        bool holds = false;
        while (const dirent* fd = ::readdir(descriptors)) {
            struct stat status {};
            // Without AT_SYMLINK_NOFOLLOW the look goes through the descriptor's link to the
            // device itself. Comparing device numbers finds the holder even if it opened the
            // device by another path.
            if (fd->d_name[0] != '.' &&
                ::fstatat(::dirfd(descriptors), fd->d_name, &status, 0) == 0 &&
                S_ISCHR(status.st_mode) && status.st_rdev == device) {
                holds = true;
                break;
            }
        }
        ::closedir(descriptors);
        if (!holds)
            continue;
        std::string name;
        if (std::FILE* comm = std::fopen((process + "/comm").c_str(), "re")) {
            char text[64] = {};
            if (std::fgets(text, sizeof text, comm))
                name = text;
            std::fclose(comm);
        }
        // The kernel ends the name with a newline. If the name could not be read, it stays empty
        // and the holder is still reported, with empty brackets.
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        found = "process " + std::string(entry->d_name) + " (" + Printable(name) + ")";
        break;
    }
    ::closedir(processes);
    return found;
}

} // namespace velmor::line
