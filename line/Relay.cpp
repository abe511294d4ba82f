// The bench's virtual null-modem line. It opens two pseudo-terminals, links their device ends
// as com1 (the tester's side) and com2 (the emulator's side) in a port folder, and copies what
// either program writes to the other, printing each frame as it passes.
//
// One thread and one poll() over the two master ends and a signalfd: nothing runs while the
// line is quiet but the wake-ups the traffic decoder asks for to close a frame after a gap.
// The relay keeps each device end open itself (the pseudo-terminal holds its slave), so a
// program closing its port never hangs up the line and the next open finds it as it was.
// Because of that, bytes sent to a side nobody has open would wait there for the next program
// to open it; a real line loses them, and so does this one: what is still unread on a side a
// second after the last delivery to it is flushed and reported as lost.
//
// SIGINT, SIGTERM and SIGHUP end the line: the links are removed (only while they still point
// at this line's devices) and the program exits 0.
#include "line/LineSupport.h"
#include "platform/posix/Pty.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace velmor::line {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t QueueLimit = 64 * 1024; // per side; past it the sending side waits
constexpr TrafficTime UnreadLimit = 1s;

struct Side {
    Side(int number, const char* role, TrafficDirection from)
        : Number(number), Role(role), From(from) {}
    int Number;
    const char* Role;
    TrafficDirection From; // the direction of what this side's program writes
    std::optional<posix::Pty> Line;
    std::string Link;
    bool Linked = false;
    std::vector<Byte> Pending;         // on its way to this side, not yet taken by the master
    std::optional<TrafficTime> Unread; // when to look whether what was delivered was read
    int Master() const { return Line->Master(); }
};

bool OpenSide(Side& side) {
    try {
        side.Line.emplace();
        return true;
    } catch (const std::system_error& error) {
        Fail(error.what());
        return false;
    }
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
    if (::symlink(side.Line->SlavePath().c_str(), side.Link.c_str()) != 0) {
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
    if (n > 0 && side.Line->SlavePath() == std::string(target, static_cast<std::size_t>(n)))
        ::unlink(side.Link.c_str());
    side.Linked = false;
}

// Hands what waits for this side to its master, as much as it takes now.
void Deliver(Side& side, TrafficTime now) {
    std::size_t done = 0;
    while (done < side.Pending.size()) {
        const ssize_t n =
            ::write(side.Master(), side.Pending.data() + done, side.Pending.size() - done);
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
void DropUnread(Side& side, TrafficDirection towards, TrafficTime now, TrafficDecoder& decoder,
                Output& out) {
    side.Unread.reset();
    int waiting = 0;
    if (::ioctl(side.Line->Slave(), FIONREAD, &waiting) != 0 || waiting <= 0)
        return;
    ::tcflush(side.Line->Slave(), TCIFLUSH);
    const std::size_t lost = static_cast<std::size_t>(waiting) + side.Pending.size();
    side.Pending.clear();
    out.Lines({decoder.Lost(now, towards, lost,
                            "not read on COM " + std::to_string(side.Number) + " within 1 s")});
}

} // namespace

int RunRelay(const std::string& ports, bool quiet, Output& out, int endingFd) {
    Side sides[2] = {{1, "tester", TrafficDirection::TesterToModule},
                     {2, "emulator", TrafficDirection::ModuleToTester}};
    // Dead links go before this line takes its devices: the kernel hands out freed numbers
    // again, and a link left by a killed line may name the very device just opened.
    if (!MakeFolder(ports) || !RemoveDeadLink(1, ports) || !RemoveDeadLink(2, ports) ||
        !OpenSide(sides[0]) || !OpenSide(sides[1]) || !LinkSide(sides[0], ports) ||
        !LinkSide(sides[1], ports)) {
        for (Side& side : sides)
            UnlinkSide(side);
        return 1;
    }
    if (!quiet)
        std::fprintf(stderr, "velmor-line: COM 1 (tester) is %s, COM 2 (emulator) is %s, in %s\n",
                     sides[0].Line->SlavePath().c_str(), sides[1].Line->SlavePath().c_str(),
                     ports.c_str());

    const LineClock clock;
    TrafficDecoder decoder;
    std::string failure; // said after the summary, as the last line the user sees
    while (failure.empty()) {
        pollfd fds[3] = {
            {endingFd, POLLIN, 0}, {sides[0].Master(), 0, 0}, {sides[1].Master(), 0, 0}};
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
        if (::poll(fds, 3, clock.TimeoutUntil(wake)) < 0) {
            if (errno != EINTR)
                failure = Errno("poll");
            continue;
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
                const ssize_t n = ::read(side.Master(), chunk, room);
                if (n > 0) {
                    // Passed on first and printed after, so that printing adds nothing to the
                    // time a reply takes.
                    other.Pending.insert(other.Pending.end(), chunk, chunk + n);
                    Deliver(other, now);
                    out.Lines(decoder.Feed(side.From, chunk, static_cast<std::size_t>(n), now));
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // Cannot happen while the relay holds the device end open; should it, a
                    // dead master would wake poll() at once for ever.
                    failure = Errno(std::string("reading the ") + side.Role + " side");
                    break;
                }
            }
            if (fds[1 + s].revents & POLLOUT)
                Deliver(side, now);
        }
        if (!failure.empty())
            break;
        for (int s = 0; s < 2; ++s)
            if (sides[s].Unread && *sides[s].Unread <= now)
                DropUnread(sides[s], sides[1 - s].From, now, decoder, out);
        out.Lines(decoder.Expire(now));
    }
    out.Finish(decoder, clock);
    for (Side& side : sides)
        UnlinkSide(side);
    if (!failure.empty()) {
        Fail(failure);
        return 1;
    }
    return 0;
}

} // namespace velmor::line
