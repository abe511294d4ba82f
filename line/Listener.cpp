// The listener: velmor-line on a real serial line, read-only. It prints the frames it hears as
// the relay prints those it carries; a listener hears both ways on one wire, so the decoder
// tells each frame's direction by its header.
//
// The port is found and probed by the programs' own rules (platform/serial/PortMap.h): comN is
// the link in the port folder or else the default family under the device root, the system
// console and every terminal (/dev/tty, any session's controlling terminal) are never opened,
// and an absent port or one in use is refused (the probe opens nothing but a character device,
// read-only, to look at it). The device is then opened read-only, non-blocking and without
// taking a controlling terminal, and locked as the programs lock a port they open. A listener
// reads from the same queue as any other program that has the device open, so one that another
// process holds open without a lock is refused too, naming the holder: listening beside a
// program takes a tap of its own on the line. Otherwise the device is set raw at 38400 8N1.
// Nothing is ever written to it and no modem control line is set; the kernel alone raises DTR
// and RTS when a serial port is opened, as for any program.
//
// It runs until a signal ends it (exit 0) or the device goes away: a pseudo-terminal whose
// master closed reads end of file and polls POLLHUP, a USB adapter pulled out fails its reads
// with EIO, ENXIO or ENODEV. Then it prints the summary, says so on standard error and exits 1;
// or, told to reconnect, it says so in a line, looks for the same path ten times a second
// (found and probed afresh, so a link such as /dev/serial/by-id/... may lead elsewhere now),
// and goes on once it can open it, with a line for the gap. A device that is back but held
// open by another process is said in a line, once for each holder, and waited out.
#include "line/LineSupport.h"
#include "line/ListenerRead.h"
#include "platform/posix/Pty.h"
#include "platform/serial/PortMap.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor::line {

namespace {

// Why a port that the probe found is not used, after its name.
std::string Refusal(const PortProbe& probe) {
    switch (probe.State) {
    case PortState::Absent:
        break; // said by WhyAbsent, which looks at the path
    case PortState::InUse:
        if (probe.SessionTerminal) {
            return " is a terminal (/dev/tty or a session's controlling terminal); a listener "
                   "never opens it";
        }
        return " is in use by another program";
    case PortState::SystemConsole:
        return " is this machine's system console; a listener never opens it";
    case PortState::NoPermission:
        return ": permission denied (a serial port wants your user in the dialout group)";
    case PortState::Free:
        break;
    }
    return {};
}

// Why a listener must not read the device numbered `device` beside another process that has it
// open, when one has; nothing else.
std::optional<std::string> HolderRefusal(const std::string& name, dev_t device) {
    const std::optional<std::string> holder = OtherHolder(device);
    if (!holder)
        return std::nullopt;
    return name + " is open in " + *holder +
           ": a listener would take bytes that program waits for; listen on a tap of its own";
}

// The listened device, found, probed, opened and set up; -1 with `why` when it cannot be, and
// `held` set when another process has it open, `absent` when nothing that could be a serial
// line is there.
int OpenListened(const std::string& port, std::string& name, std::string& why, bool& held,
                 bool& absent) {
    held = false;
    absent = false;
    const std::optional<int> number = ComNumber(port);
    name = port;
    PortProbe probe;
    if (number) {
        probe = PortMap::FromEnvironment().Probe(*number);
        name = "COM " + std::to_string(*number) + " (" +
               QFile::encodeName(probe.Device).toStdString() + ")";
    } else {
        probe = ProbePath(QFile::decodeName(port.c_str()));
    }
    const std::string device = QFile::encodeName(probe.Device).toStdString();
    if (probe.State == PortState::Absent) {
        absent = true;
        why = name + " is not a serial port: " + WhyAbsent(device);
        return -1;
    }
    if (probe.State != PortState::Free) {
        why = name + Refusal(probe);
        return -1;
    }
    // A device another process holds is refused before the listener opens it, so that its lock
    // never stands in the holder's way, not even while the listener waits for its device and
    // looks again and again.
    struct stat status {};
    if (::stat(device.c_str(), &status) == 0) {
        if (std::optional<std::string> refused = HolderRefusal(name, status.st_rdev)) {
            held = true;
            why = *refused;
            return -1;
        }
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
        probe.State = PortState::InUse;
        why = name + Refusal(probe);
        return -1;
    }
    // A program that has the device open without locking it reads from the same queue: every
    // byte the listener took would be one it waits for. Asked again once the lock holds, for a
    // program that came after the first look, and before the line is set up, so that the
    // holder's settings are left as they are.
    if (::fstat(fd, &status) == 0) {
        if (std::optional<std::string> refused = HolderRefusal(name, status.st_rdev)) {
            ::close(fd);
            held = true;
            why = *refused;
            return -1;
        }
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

} // namespace

int RunListener(const std::string& port, const LineOptions& options, Output& out, int signalFd) {
    std::string name, why;
    bool held = false, absent = false;
    int fd = OpenListened(port, name, why, held, absent);
    // --wait: a port that is not there yet (a line still making its links) is looked for again.
    const auto until = std::chrono::steady_clock::now() + options.Wait;
    while (fd < 0 && absent && std::chrono::steady_clock::now() < until &&
           PauseUnlessSignalled(signalFd, LookAgainMs))
        fd = OpenListened(port, name, why, held, absent);
    if (fd < 0) {
        Fail(why);
        return 1;
    }
    if (!options.Quiet)
        std::fprintf(stderr, "velmor-line: listening on %s, 38400 8N1, read-only\n", name.c_str());
    out.Header("listener: " + name + ", 38400 8N1, read-only" +
               (options.Reconnect ? ", waits for its device" : ""));
    out.Ready("listening on " + name);

    const LineClock clock;
    TrafficDecoder decoder;
    std::string gone;  // why the device went away, said after the summary
    bool away = false; // the device went, and the listener waits for it
    TrafficTime awaySince{};
    std::string heldSaid; // the holder last said while waiting, so that it is said once
    LineLoop loop(signalFd, out, decoder, clock);
    while (gone.empty()) {
        pollfd device = {fd, POLLIN, 0};
        if (!loop.Wait(&device, away ? 0 : 1, {}, away ? LookAgainMs : -1)) {
            gone = loop.Failure();
            break;
        }
        const TrafficTime now = loop.Now();
        if (away) {
            // The same path again, a link included: whatever it leads to now. Back but held
            // by another program is said, and waited out as an absence is.
            std::string refused;
            fd = OpenListened(port, name, refused, held, absent);
            if (held && refused != heldSaid) {
                out.Lines({TrafficLine(now, TrafficDirection::EitherWay, "held",
                                       refused + "; waiting for it")});
            }
            heldSaid = held ? refused : std::string();
            if (fd >= 0) {
                out.Lines(
                    {TrafficLine(now, TrafficDirection::EitherWay, "back",
                                 name + " is back after " + MillisecondsText(now - awaySince))});
                away = false;
            }
            loop.EndTurn();
            continue;
        }
        const ListenerWake woke = ListenerRead(fd, device.revents, decoder, now);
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
        loop.EndTurn();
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
