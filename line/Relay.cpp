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
// The folder and the links are held through PortFolder, so that a line that died without its
// ending leaves nothing the next one must refuse. SIGINT, SIGTERM and SIGHUP end the line: the
// links are removed (only while they still point at this line's devices) and the program
// exits 0.
#include "line/LineSupport.h"
#include "line/PortFolder.h"
#include "platform/posix/Pty.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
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
    // The folder is claimed before this line takes its devices: the kernel hands out freed
    // numbers again, and a link left by a killed line may name the very device just opened.
    std::optional<PortFolder> folder = PortFolder::Claim(ports, 2);
    if (!folder || !OpenSide(sides[0]) || !OpenSide(sides[1]))
        return 1;
    for (const Side& side : sides)
        if (!folder->Link(side.Number, side.Line->SlavePath()))
            return 1;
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
    folder->Release();
    if (!failure.empty()) {
        Fail(failure);
        return 1;
    }
    return 0;
}

} // namespace velmor::line
