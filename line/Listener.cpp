// The listener: velmor-line on a real serial line, read-only. It prints the frames it hears as
// the relay prints those it carries; a listener hears both ways on one wire, so the decoder
// tells each frame's direction by its header.
//
// The port is found and probed by the programs' own rules (platform/serial/PortMap.h): comN is
// the link in the port folder or else the default family under the device root, an active
// system console is never opened, and an absent port or one in use is refused (the probe opens
// nothing but a character device, read-only, to look at it). The device is then opened
// read-only, non-blocking and without taking a controlling terminal, locked as the programs
// lock a port they open, and set raw at 38400 8N1. Nothing is ever written to it and no modem
// control line is set; the kernel alone raises DTR and RTS when a serial port is opened, as
// for any program.
//
// It runs until a signal ends it (exit 0) or the device goes away: a pseudo-terminal whose
// master closed reads end of file and polls POLLHUP, a USB adapter pulled out fails its reads
// with EIO, ENXIO or ENODEV. Then it prints the summary, says so on standard error and exits 1;
// or, told to reconnect, it says so in a line, looks for the same path ten times a second
// (found and probed afresh, so a link such as /dev/serial/by-id/... may lead elsewhere now),
// and goes on once it can open it, with a line for the gap.
#include "line/LineSupport.h"
#include "line/ListenerRead.h"
#include "platform/posix/Pty.h"
#include "platform/serial/PortMap.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor::line {

namespace {

// Why a port that the probe found is not used, after its name.
std::string Refusal(PortState state) {
    switch (state) {
    case PortState::Absent:
        break; // said by WhyAbsent, which looks at the path
    case PortState::InUse:
        return " is in use by another program";
    case PortState::NoPermission:
        return ": permission denied (a serial port wants your user in the dialout group)";
    case PortState::SystemConsole:
        return " is this machine's system console; a listener never opens it";
    case PortState::Free:
        break;
    }
    return {};
}

// What is at a path the probe found absent, after "is not a serial port: ", so that a user
// can tell a mistyped link from an adapter that is unplugged. Only a character device is
// opened to look at it, read-only, as the probe does.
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Errno(it + "a device with no hardware behind it (opening it fails") + ")";
    const bool terminal = ::isatty(fd);
    ::close(fd);
    return it + (terminal ? "a serial port node with no UART behind it"
                          : "a device that is not a terminal");
}

// The listened device, found, probed, opened and set up; -1 with `why` when it cannot be.
int OpenListened(const std::string& port, std::string& name, std::string& why) {
    const std::optional<int> number = ComNumber(port);
    name = port;
    std::string device = port;
    PortState state;
    if (number) {
        const PortProbe probe = PortMap::FromEnvironment().Probe(*number);
        device = QFile::encodeName(probe.Device).toStdString();
        name = "COM " + std::to_string(*number) + " (" + device + ")";
        state = probe.State;
    } else {
        state = ProbeDevice(QFile::decodeName(port.c_str())).State;
    }
    if (state == PortState::Absent) {
        why = name + " is not a serial port: " + WhyAbsent(device);
        return -1;
    }
    if (state != PortState::Free) {
        why = name + Refusal(state);
        return -1;
    }

    // Read-only: a listener has nothing to say on the line. O_NONBLOCK: an open that waits for
    // a carrier would hang on a line without one, and reads must never stall the wait for
    // signals. O_NOCTTY: the port must not become this process's controlling terminal.
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = Errno("cannot open " + name);
        return -1;
    }
    // The probe's own lock went when it closed; this one holds while the listener reads, so a
    // program does not open the port and share its bytes with the listener unknowingly.
    if (!LockOpenDevice(fd)) {
        ::close(fd);
        why = name + Refusal(PortState::InUse);
        return -1;
    }
    try {
        posix::SetRawLine(fd, B38400);
    } catch (const std::system_error& error) {
        ::close(fd);
        why = "cannot set up " + name + ": " + error.what();
        return -1;
    }
    return fd;
}

// How often a listener waiting for its device looks for it again.
constexpr int LookAgainMs = 100;

} // namespace

int RunListener(const std::string& port, const LineOptions& options, Output& out, int signalFd) {
    std::string name, why;
    int fd = OpenListened(port, name, why);
    if (fd < 0) {
        Fail(why);
        return 1;
    }
    if (!options.Quiet)
        std::fprintf(stderr, "velmor-line: listening on %s, 38400 8N1, read-only\n", name.c_str());
    out.Header("listener: " + name + ", 38400 8N1, read-only" +
               (options.Reconnect ? ", waits for its device" : ""));

    const LineClock clock;
    TrafficDecoder decoder;
    std::string gone;  // why the device went away, said after the summary
    bool away = false; // the device went, and the listener waits for it
    TrafficTime awaySince{};
    while (gone.empty()) {
        std::optional<TrafficTime> wake = decoder.NextExpiry();
        if (const std::optional<TrafficTime> stats = out.NextStats(clock.Now());
            stats && (!wake || *stats < *wake))
            wake = stats;
        int timeout = clock.TimeoutUntil(wake);
        if (away && (timeout < 0 || timeout > LookAgainMs))
            timeout = LookAgainMs;
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, away ? 1 : 2, timeout) < 0) {
            if (errno != EINTR)
                gone = Errno("poll");
            continue;
        }
        const TrafficTime now = clock.Now();
        if (fds[0].revents != 0) {
            if (LineEnds(signalFd))
                break;
            out.Summary(decoder, now);
        }
        if (away) {
            // The same path again, a link included: whatever it leads to now.
            std::string ignored;
            fd = OpenListened(port, name, ignored);
            if (fd >= 0) {
                out.Lines(
                    {TrafficLine(now, TrafficDirection::EitherWay, "back",
                                 name + " is back after " + MillisecondsText(now - awaySince))});
                away = false;
            }
            out.Lines(decoder.Expire(now));
            out.Stats(decoder, now);
            continue;
        }
        const ListenerWake woke = ListenerRead(fd, fds[1].revents, decoder, now);
        out.Lines(woke.Lines);
        if (!woke.Gone.empty() && options.Reconnect) {
            ::close(fd);
            fd = -1;
            away = true;
            awaySince = now;
            out.Lines({TrafficLine(now, TrafficDirection::EitherWay, "gone",
                                   name + " went away: " + woke.Gone + "; waiting for it")});
        } else {
            gone = woke.Gone;
        }
        out.Stats(decoder, now);
    }
    out.Finish(decoder, clock);
    if (fd >= 0)
        ::close(fd);
    if (!gone.empty()) {
        Fail(name + " went away: " + gone);
        return 1;
    }
    return 0;
}

} // namespace velmor::line
