// velmor-line: a virtual null-modem line for the bench. It opens two pseudo-terminals, links
// their device ends as com1 (the tester's side) and com2 (the emulator's side) in a port folder,
// and copies what either program writes to the other, printing each frame as it passes.
//
// One thread and one poll() over the two master ends and a signalfd: nothing runs while the
// line is quiet but the wake-ups the traffic decoder asks for to close a frame after a gap.
// The relay keeps each device end open itself, so a program closing its port never hangs up
// the line (the master would report EIO and POLLHUP for ever) and the next open finds it as it
// was. Because of that, bytes sent to a side nobody has open would wait there for the next
// program to open it; a real line loses them, and so does this one: what is still unread on a
// side a second after the last delivery to it is flushed and reported as lost.
//
// SIGINT, SIGTERM and SIGHUP end the line: the links are removed (only while they still point
// at this line's devices) and the program exits 0.
#include "line/TrafficDecoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t QueueLimit = 64 * 1024; // per side; past it the sending side waits
constexpr TrafficTime UnreadLimit = 1s;

struct Options {
    std::string ports;
    std::string log;
    bool quiet = false;
};

const char* const Usage =
    "usage: velmor-line --ports DIR [--quiet] [--log FILE]\n"
    "  Makes a virtual null-modem line: DIR/com1 for velmor-tester, DIR/com2 for\n"
    "  velmor-emulator, and prints every frame that passes. Ctrl-C ends it.\n"
    "  --ports DIR  the port folder to link com1 and com2 in (made when missing)\n"
    "  --quiet      print nothing but errors\n"
    "  --log FILE   also append the traffic to FILE\n";

void Fail(const std::string& what) {
    std::fprintf(stderr, "velmor-line: %s\n", what.c_str());
}

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The line's clock: local time of day when it started, carried on by the monotonic clock so
// that gaps are measured right whatever happens to the wall clock.
class LineClock {
public:
    LineClock() : start_(std::chrono::steady_clock::now()) {
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        tm local{};
        ::localtime_r(&wall.tv_sec, &local);
        startOfDay_ =
            std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
            std::chrono::seconds(local.tm_sec) +
            std::chrono::duration_cast<TrafficTime>(std::chrono::nanoseconds(wall.tv_nsec));
    }
    TrafficTime Now() const {
        return startOfDay_ +
               std::chrono::duration_cast<TrafficTime>(std::chrono::steady_clock::now() - start_);
    }

private:
    std::chrono::steady_clock::time_point start_;
    TrafficTime startOfDay_{};
};

class Output {
public:
    Output(bool quiet, int log) : toStdout_(!quiet), log_(log) {}
    void Lines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            const std::string text = line + '\n';
            // A reader that went away (a closed pipe) ends the printing, not the line.
            if (toStdout_ && !WriteAll(STDOUT_FILENO, text))
                toStdout_ = false;
            if (log_ >= 0 && !WriteAll(log_, text))
                log_ = -1;
        }
    }

private:
    static bool WriteAll(int fd, const std::string& text) {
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
    bool toStdout_;
    int log_;
};

struct Side {
    Side(int number, const char* role, TrafficDirection from)
        : Number(number), Role(role), From(from) {}
    int Number;
    const char* Role;
    TrafficDirection From; // the direction of what this side's program writes
    int Master = -1;
    int Slave = -1;
    std::string Device;
    std::string Link;
    bool Linked = false;
    std::vector<Byte> Pending;         // on its way to this side, not yet taken by the master
    std::optional<TrafficTime> Unread; // when to look whether what was delivered was read
};

bool OpenSide(Side& side) {
    if (::openpty(&side.Master, &side.Slave, nullptr, nullptr, nullptr) != 0) {
        Fail(Errno("openpty"));
        return false;
    }
    termios raw{};
    ::tcgetattr(side.Slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(side.Slave, TCSANOW, &raw);
    ::fcntl(side.Master, F_SETFL, ::fcntl(side.Master, F_GETFL) | O_NONBLOCK);
    ::fcntl(side.Master, F_SETFD, FD_CLOEXEC);
    ::fcntl(side.Slave, F_SETFD, FD_CLOEXEC);
    const char* name = ::ptsname(side.Master);
    if (name == nullptr) {
        Fail(Errno("ptsname"));
        return false;
    }
    side.Device = name;
    return true;
}

bool MakeFolder(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            Fail(Errno("cannot make " + part));
            return false;
        }
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        Fail(folder + " is not a folder");
        return false;
    }
    return true;
}

// Removes comN in the folder when it is a link whose device is gone.
bool RemoveDeadLink(int number, const std::string& folder) {
    const std::string link = folder + "/com" + std::to_string(number);
    struct stat status {};
    struct stat target {};
    if (::lstat(link.c_str(), &status) == 0 && S_ISLNK(status.st_mode) &&
        ::stat(link.c_str(), &target) != 0 && ::unlink(link.c_str()) != 0) {
        Fail(Errno("cannot remove the dead link " + link));
        return false;
    }
    return true;
}

// Links the side into the folder. A link left dangling by a line that was killed is replaced;
// anything else there (a link to a real adapter, say) is the user's and is left alone.
bool LinkSide(Side& side, const std::string& folder) {
    side.Link = folder + "/com" + std::to_string(side.Number);
    struct stat status {};
    if (::lstat(side.Link.c_str(), &status) == 0) {
        struct stat target {};
        if (!S_ISLNK(status.st_mode) || ::stat(side.Link.c_str(), &target) == 0) {
            Fail(side.Link + " exists already; remove it or give another port folder");
            return false;
        }
        ::unlink(side.Link.c_str());
    }
    if (::symlink(side.Device.c_str(), side.Link.c_str()) != 0) {
        Fail(Errno("cannot link " + side.Link));
        return false;
    }
    side.Linked = true;
    return true;
}

void UnlinkSide(Side& side) {
    if (!side.Linked)
        return;
    char target[4096];
    const ssize_t n = ::readlink(side.Link.c_str(), target, sizeof target - 1);
    if (n > 0 && side.Device == std::string(target, static_cast<std::size_t>(n)))
        ::unlink(side.Link.c_str());
    side.Linked = false;
}

void CloseSide(Side& side) {
    UnlinkSide(side);
    if (side.Master >= 0)
        ::close(side.Master);
    if (side.Slave >= 0)
        ::close(side.Slave);
    side.Master = side.Slave = -1;
}

// Hands what waits for this side to its master, as much as it takes now.
void Deliver(Side& side, TrafficTime now) {
    std::size_t done = 0;
    while (done < side.Pending.size()) {
        const ssize_t n =
            ::write(side.Master, side.Pending.data() + done, side.Pending.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done > 0) {
        side.Pending.erase(side.Pending.begin(),
                           side.Pending.begin() + static_cast<std::ptrdiff_t>(done));
        side.Unread = now + UnreadLimit;
    }
    if (!side.Pending.empty() && !side.Unread)
        side.Unread = now + UnreadLimit;
}

// What nobody read on this side for a second is lost, as on a line with no one listening.
void DropUnread(Side& side, TrafficDirection towards, TrafficTime now, Output& out) {
    side.Unread.reset();
    int waiting = 0;
    if (::ioctl(side.Slave, FIONREAD, &waiting) != 0 || waiting <= 0)
        return;
    ::tcflush(side.Slave, TCIFLUSH);
    const std::size_t lost = static_cast<std::size_t>(waiting) + side.Pending.size();
    side.Pending.clear();
    out.Lines(
        {TrafficLine(now, towards, "lost",
                     std::to_string(lost) + (lost == 1 ? " byte" : " bytes") +
                         "  not read on COM " + std::to_string(side.Number) + " within 1 s")});
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name, std::string& into) {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) {
                into = arg.substr(prefix.size());
                return true;
            }
            if (arg == name && i + 1 < argc) {
                into = argv[++i];
                return true;
            }
            return false;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            std::exit(0);
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (!value("--ports", options.ports) && !value("--log", options.log)) {
            Fail("unknown or incomplete option " + arg);
            return false;
        }
    }
    if (options.ports.empty()) {
        Fail("--ports DIR is required");
        return false;
    }
    while (options.ports.size() > 1 && options.ports.back() == '/')
        options.ports.pop_back();
    return true;
}

int RunLine(const Options& options) {
    // Signals arrive through a descriptor, so that the poll() that waits for bytes waits for
    // them too. They are set back to their defaults first: a shell starts background jobs with
    // SIGINT ignored, and POSIX leaves open whether an ignored signal is kept pending while it
    // is blocked or dropped at once (Linux keeps it).
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        ::signal(s, SIG_DFL);
        sigaddset(&ending, s);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals < 0) {
        Fail(Errno("signalfd"));
        return 1;
    }

    int log = -1;
    if (!options.log.empty()) {
        log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) {
            Fail(Errno("cannot open " + options.log));
            return 1;
        }
    }
    Output out(options.quiet, log);

    Side sides[2] = {{1, "tester", TrafficDirection::TesterToModule},
                     {2, "emulator", TrafficDirection::ModuleToTester}};
    const auto closeAll = [&] {
        for (Side& side : sides)
            CloseSide(side);
        if (log >= 0)
            ::close(log);
        ::close(signals);
    };
    // Dead links go before this line takes its devices: the kernel hands out freed numbers
    // again, and a link left by a killed line may name the very device just opened.
    if (!MakeFolder(options.ports) || !RemoveDeadLink(1, options.ports) ||
        !RemoveDeadLink(2, options.ports) || !OpenSide(sides[0]) || !OpenSide(sides[1]) ||
        !LinkSide(sides[0], options.ports) || !LinkSide(sides[1], options.ports)) {
        closeAll();
        return 1;
    }
    if (!options.quiet)
        std::fprintf(stderr, "velmor-line: COM 1 (tester) is %s, COM 2 (emulator) is %s, in %s\n",
                     sides[0].Device.c_str(), sides[1].Device.c_str(), options.ports.c_str());

    const LineClock clock;
    TrafficDecoder decoder;
    int status = 0;
    for (;;) {
        pollfd fds[3] = {{signals, POLLIN, 0}, {sides[0].Master, 0, 0}, {sides[1].Master, 0, 0}};
        for (int s = 0; s < 2; ++s) {
            const Side& other = sides[1 - s];
            // A side whose far end is full waits, rather than bytes being dropped in a flood.
            if (other.Pending.size() < QueueLimit)
                fds[1 + s].events |= POLLIN;
            if (!sides[s].Pending.empty())
                fds[1 + s].events |= POLLOUT;
        }
        std::optional<TrafficTime> wake = decoder.NextExpiry();
        for (const Side& side : sides)
            if (side.Unread && (!wake || *side.Unread < *wake))
                wake = side.Unread;
        int timeout = -1;
        if (wake) {
            const auto left = *wake - clock.Now();
            timeout = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
        }
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR)
                continue;
            Fail(Errno("poll"));
            status = 1;
            break;
        }
        if (fds[0].revents != 0)
            break;
        const TrafficTime now = clock.Now();
        for (int s = 0; s < 2; ++s) {
            Side& side = sides[s];
            Side& other = sides[1 - s];
            if (fds[1 + s].revents & (POLLIN | POLLERR | POLLHUP)) {
                Byte chunk[4096];
                const std::size_t room =
                    std::min(sizeof chunk, QueueLimit - std::min(QueueLimit, other.Pending.size()));
                const ssize_t n = ::read(side.Master, chunk, room);
                if (n > 0) {
                    // Passed on first and printed after, so that printing adds nothing to the
                    // time a reply takes.
                    other.Pending.insert(other.Pending.end(), chunk, chunk + n);
                    Deliver(other, now);
                    out.Lines(decoder.Feed(side.From, chunk, static_cast<std::size_t>(n), now));
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // Cannot happen while the relay holds the device end open; should it, a
                    // dead master would wake poll() at once for ever.
                    Fail(Errno(std::string("reading the ") + side.Role + " side"));
                    status = 1;
                    break;
                }
            }
            if (fds[1 + s].revents & POLLOUT)
                Deliver(side, now);
        }
        if (status != 0)
            break;
        for (int s = 0; s < 2; ++s)
            if (sides[s].Unread && *sides[s].Unread <= now)
                DropUnread(sides[s], sides[1 - s].From, now, out);
        out.Lines(decoder.Expire(now));
    }
    out.Lines(decoder.Finish());
    closeAll();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    return RunLine(options);
}
