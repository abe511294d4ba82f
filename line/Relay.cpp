// The bench's virtual null-modem line. It opens two pseudo-terminals, links their device ends
// as com1 (the tester's side) and com2 (the emulator's side) in a port folder, and copies what
// either program writes to the other, printing each frame as it passes.
//
// One thread and one poll() over the two master ends, an inotify descriptor and a signalfd:
// nothing runs while the line is quiet but the wake-ups the traffic decoder asks for to close
// a frame after a gap. The relay keeps each device end open itself (the pseudo-terminal holds
// its slave), so a program closing its port never hangs up the line and the next open finds
// it as it was.
//
// Every byte the line takes from one side is either read by the other side's program or
// reported lost, as on a real line a byte sent to a port nobody has open is gone:
// - inotify tells when another program opens or closes a side's device (IN_OPEN and
//   IN_CLOSE_* work on device nodes). While nobody has a side open, what is on its way there
//   waits in the relay, and a second on it is reported lost.
// - A program that opens a port empties its input (so did the serial component this bench
//   stands in for). Bytes handed to a side just before that would vanish unseen, so a side
//   just opened gets nothing until its opener has emptied its input or, for a program that
//   does not, for OpenGrace. The masters are in packet mode (TIOCPKT): a slave emptying its
//   input shows on its master as a status byte with TIOCPKT_FLUSHREAD, in the reads the relay
//   makes anyway, so this costs no system call on the way of a reply.
// - What is still unread on an open side a second after the last delivery to it is flushed
//   and reported lost, as a port that nobody reads loses what arrives.
// What is left: a program that empties its input at some other time (its own close, say)
// throws away what it had not read by its own choice, which is not the line's to report.
//
// With faults on (Faults.h), what a side's program writes goes through that way's fault engine
// instead: the decoder sees it as written, each fault is a line of its own, and what the
// engine says to write later waits in the far side's schedule. With faults off nothing of it
// is on the way of a byte.
//
// What waits for a side is kept in runs that say what the bytes are (a frame as written, a
// damaged one, noise of the line's own), so that the summary counts what each side was sent
// and what was handed to it, as it was handed over; a reply dropped on its way is no answer
// for the tester's request (TrafficDecoder::Undelivered).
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
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace velmor::line {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t QueueLimit = FaultQueueLimit; // per side; past it the sending side waits
constexpr TrafficTime UnreadLimit = 1s;
// How long a side just opened waits for its opener to empty its input.
constexpr TrafficTime OpenGrace = 200ms;

// Bytes waiting for a side, of one kind: `Ends` when its last byte ends a frame.
struct Run {
    std::size_t Bytes;
    FaultWrite::Kind What;
    bool Ends;
    std::size_t Frames = 1; // that it ends: the drops' frames run together in a collision
};

struct Side {
    Side(int number, const char* role, TrafficDirection from)
        : Number(number), Role(role), From(from) {}
    int Number;
    const char* Role;
    TrafficDirection From; // the direction of what this side's program writes
    std::optional<posix::Pty> Line;
    int Watch = -1;         // the inotify watch on its device
    int Openers = 0;        // how many opens of its device by others are still open
    bool LastClose = false; // a close took Openers to 0: to be confirmed once the events are read
    bool Recounted = false; // Openers is what /proc showed, its opens perhaps still queued
    std::optional<TrafficTime> Hold;   // just opened: nothing is handed over until then
    std::optional<TrafficTime> Opened; // when the first opener came, for a second after
    std::size_t SinceOpen = 0;   // handed over after the grace, before the opener emptied its input
    bool OwnFlush = false;       // the next flush seen on the master is the relay's own
    std::vector<Byte> Pending;   // on its way to this side, not yet taken by the master
    std::deque<Run> Runs;        // what Pending holds, in runs
    WayCounts* Counts = nullptr; // what reached this side
    // Every byte handed to the master so far, and the runs handed, where each ended in that
    // count, as far back as its input can still hold unread: what the side's program never
    // read is taken back from the counts when it is lost.
    std::size_t HandedBytes = 0;
    std::deque<std::pair<std::size_t, Run>> Handed;
    std::optional<TrafficTime> Unread; // when to look whether what was sent was read
    std::optional<FaultyWay> Faults;   // on what this side's program writes
    std::optional<FaultyWay> Incoming; // a drop's: on what the tester writes, on its way here
    std::string Who;                   // a drop's "com3: " before its faults, when there are many
    std::deque<FaultWrite> Scheduled;  // on its way to this side, not due yet
    std::size_t ScheduledBytes = 0;
    int Master() const { return Line->Master(); }
    std::size_t Queued() const { return Pending.size() + ScheduledBytes; }
    bool Receiving() const { return Openers > 0 && !Hold; }
    std::string Name() const { return "COM " + std::to_string(Number); }
};

bool OpenSide(Side& side, int watches) {
    try {
        side.Line.emplace();
    } catch (const std::system_error& error) {
        Fail(error.what());
        return false;
    }
    int packet = 1;
    if (::ioctl(side.Master(), TIOCPKT, &packet) != 0) {
        Fail(Errno(std::string("packet mode on the ") + side.Role + " side"));
        return false;
    }
    side.Watch = ::inotify_add_watch(watches, side.Line->SlavePath().c_str(),
                                     IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (side.Watch < 0) {
        Fail(Errno("watching " + side.Line->SlavePath()));
        return false;
    }
    return true;
}

// Bytes on their way to this side.
void Queue(Side& side, const Byte* bytes, std::size_t count, FaultWrite::Kind what, bool ends,
           std::size_t frames = 1) {
    side.Pending.insert(side.Pending.end(), bytes, bytes + count);
    if (count > 0)
        side.Runs.push_back({count, what, ends, frames});
}

// `done` bytes of Pending reached the side: counted by what they are.
void Handed(Side& side, std::size_t done) {
    while (done > 0 && !side.Runs.empty()) {
        Run& run = side.Runs.front();
        const std::size_t n = std::min(done, run.Bytes);
        run.Bytes -= n;
        done -= n;
        side.HandedBytes += n;
        const Run piece{n, run.What, run.Ends && run.Bytes == 0};
        if (piece.What == FaultWrite::Kind::Noise) {
            side.Counts->NoiseArrived += n;
        } else if (piece.Ends) {
            ++(piece.What == FaultWrite::Kind::Damaged ? side.Counts->Damaged
                                                       : side.Counts->Delivered);
        }
        side.Handed.emplace_back(side.HandedBytes, piece);
        if (run.Bytes == 0)
            side.Runs.pop_front();
    }
    // A pseudo-terminal holds far less than this unread.
    while (!side.Handed.empty() && side.Handed.front().first + QueueLimit < side.HandedBytes)
        side.Handed.pop_front();
}

// The last `unread` bytes handed to the side were thrown away unread: the frames that ended
// among them and the noise among them did not reach its program after all.
void TakeBack(Side& side, std::size_t unread) {
    const std::size_t from = side.HandedBytes - std::min(unread, side.HandedBytes);
    while (!side.Handed.empty() && side.Handed.back().first > from) {
        const auto& [end, piece] = side.Handed.back();
        if (piece.What == FaultWrite::Kind::Noise) {
            side.Counts->NoiseArrived -= std::min(piece.Bytes, end - from);
        } else if (piece.Ends) {
            --(piece.What == FaultWrite::Kind::Damaged ? side.Counts->Damaged
                                                       : side.Counts->Delivered);
        }
        side.Handed.pop_back();
    }
    side.Handed.clear(); // the rest was read
}

// What a side's program has not read when the line ends never reaches it.
void Unread(Side& side) {
    int waiting = 0;
    if (::ioctl(side.Line->Slave(), FIONREAD, &waiting) == 0 && waiting > 0)
        TakeBack(side, static_cast<std::size_t>(waiting));
}

// Hands what waits for this side to its master, as much as it takes now.
void Deliver(Side& side, TrafficTime now) {
    std::size_t done = 0;
    while (side.Receiving() && done < side.Pending.size()) {
        const ssize_t n =
            ::write(side.Master(), side.Pending.data() + done, side.Pending.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done > 0) {
        Handed(side, done);
        side.Pending.erase(side.Pending.begin(),
                           side.Pending.begin() + static_cast<std::ptrdiff_t>(done));
        side.Unread = now + UnreadLimit;
        if (side.Opened)
            side.SinceOpen += done;
    }
    if (!side.Pending.empty() && !side.Unread)
        side.Unread = now + UnreadLimit;
}

// What nobody read on this side for a second is lost, as on a line with no one listening.
void DropUnread(Side& side, TrafficDirection towards, TrafficTime now, TrafficDecoder& decoder,
                Output& out) {
    side.Unread.reset();
    int waiting = 0;
    if (::ioctl(side.Line->Slave(), FIONREAD, &waiting) != 0 || waiting < 0)
        waiting = 0;
    if (waiting > 0) {
        ::tcflush(side.Line->Slave(), TCIFLUSH);
        side.OwnFlush = true;
    }
    TakeBack(side, static_cast<std::size_t>(waiting));
    const std::size_t lost = static_cast<std::size_t>(waiting) + side.Pending.size();
    side.Pending.clear();
    side.Runs.clear();
    if (lost == 0)
        return;
    out.Lines({decoder.Lost(now, towards, lost,
                            side.Openers == 0 ? side.Name() + " not open within 1 s"
                                              : "not read on " + side.Name() + " within 1 s")});
}

// Opens and closes of the sides' devices by other programs. inotify merges an event with the
// one before it when both are alike and still unread, so two programs opening a side at once (the
// port lists of two windows starting, say) can read as one open followed by two closes: a side
// whose count falls to none is taken for closed only once /proc shows no one else holding it.
// An open that /proc saw has its event queued by then: read after the look, it is taken as the
// side's first opener again, with the opener's grace, rather than counted twice.
void Watched(int watches, std::deque<Side>& sides, TrafficTime now) {
    const auto drain = [&] {
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(watches, events, sizeof events);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                for (Side& side : sides) {
                    if (event->mask & IN_Q_OVERFLOW) {
                        // Opens were missed: take the sides as open, as the line did before it
                        // watched them.
                        side.Openers = std::max(side.Openers, 1);
                        side.LastClose = side.Recounted = false;
                        side.Hold.reset();
                        continue;
                    }
                    if (event->wd != side.Watch)
                        continue;
                    if (event->mask & IN_OPEN) {
                        if (side.Recounted)
                            side.Openers = 0; // the holder the look found
                        if (side.Openers++ == 0) {
                            side.Hold = now + OpenGrace;
                            side.Opened = now;
                            side.SinceOpen = 0;
                        }
                        side.LastClose = side.Recounted = false;
                    } else if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) &&
                               side.Openers > 0 && --side.Openers == 0) {
                        side.LastClose = true;
                        side.Recounted = false;
                    }
                }
            }
        }
    };
    // A close read after a look (in the drain that follows it) is looked at in turn.
    for (drain();;) {
        bool looked = false;
        for (Side& side : sides) {
            if (!side.LastClose)
                continue;
            side.LastClose = false;
            struct stat device {};
            if (::stat(side.Line->SlavePath().c_str(), &device) == 0 &&
                OtherHolder(device.st_rdev)) {
                side.Openers = 1; // held still: an open merged with another
                side.Recounted = looked = true;
                continue;
            }
            side.Hold.reset();
            side.Opened.reset();
        }
        if (!looked)
            return;
        drain();
        for (Side& side : sides)
            side.Recounted = false;
    }
}

// The side's slave emptied its input: an opener getting ready, or what the relay handed over
// since the opener came vanished unread.
void Flushed(Side& side, TrafficDirection towards, TrafficTime now, TrafficDecoder& decoder,
             Output& out) {
    if (side.OwnFlush) {
        side.OwnFlush = false;
        return;
    }
    if (side.Hold) {
        side.Hold.reset();
        side.Opened.reset();
        Deliver(side, now);
        return;
    }
    if (side.Opened && now - *side.Opened <= UnreadLimit && side.SinceOpen > 0) {
        TakeBack(side, side.SinceOpen);
        out.Lines({decoder.Lost(now, towards, side.SinceOpen,
                                "emptied by the program opening " + side.Name())});
    }
    side.Opened.reset();
    side.SinceOpen = 0;
}

// What the fault engine made of bytes `from` one side: its lines, and its writes to `to`, now
// or when due.
void Inject(FaultOutcome outcome, const Side& from, Side& to, TrafficTime now,
            TrafficDecoder& decoder, Output& out, const std::string& who) {
    for (const std::string& note : outcome.Notes)
        out.Lines({decoder.Fault(now, from.From, who + note)});
    if (outcome.Dropped)
        decoder.Undelivered(from.From);
    for (FaultWrite& write : outcome.Writes) {
        to.ScheduledBytes += write.Bytes.size();
        to.Scheduled.push_back(std::move(write));
    }
}

// Hands over what the schedule holds for this side by `now`.
void DeliverDue(Side& side, TrafficTime now) {
    bool any = false;
    while (!side.Scheduled.empty() && side.Scheduled.front().At <= now) {
        const FaultWrite& write = side.Scheduled.front();
        Queue(side, write.Bytes.data(), write.Bytes.size(), write.What, write.Ends);
        side.ScheduledBytes -= write.Bytes.size();
        side.Scheduled.pop_front();
        any = true;
    }
    if (any)
        Deliver(side, now);
}

} // namespace

// How long a byte takes on the bus, at 38400 8N1: what two drops' writes must be within of
// each other to collide.
constexpr TrafficTime CharTime{10'000'000 / 38400};

// A multi-drop line's bus on its way to the tester: what the drops wrote, there until its
// bytes would have passed at the line's speed. Bytes of another drop that come meanwhile
// interleave with the rest of them, byte by byte, as on a bus with no arbitration.
struct Bus {
    std::vector<Byte> Bytes;
    std::vector<int> Drops; // their COM numbers, in the order they came
    TrafficTime Start{};    // when the first byte went out
    TrafficTime Due{};      // when the last would have passed
};

void OnBus(std::optional<Bus>& bus, int drop, const Byte* bytes, std::size_t count,
           TrafficTime now) {
    const TrafficTime takes = CharTime * static_cast<long>(count);
    if (!bus) {
        bus = Bus{{bytes, bytes + count}, {drop}, now, now + takes};
        return;
    }
    if (std::find(bus->Drops.begin(), bus->Drops.end(), drop) == bus->Drops.end())
        bus->Drops.push_back(drop);
    if (bus->Drops.size() == 1) { // the same drop going on
        bus->Bytes.insert(bus->Bytes.end(), bytes, bytes + count);
        bus->Due += takes;
        return;
    }
    // What has passed by now stays ahead; the rest takes turns with the newcomer.
    const auto passed = static_cast<std::size_t>((now - bus->Start) / CharTime);
    const std::size_t keep = std::min(passed, bus->Bytes.size());
    std::vector<Byte> merged(bus->Bytes.begin(), bus->Bytes.begin() + static_cast<long>(keep));
    std::size_t a = keep, b = 0;
    while (a < bus->Bytes.size() || b < count) {
        if (a < bus->Bytes.size())
            merged.push_back(bus->Bytes[a++]);
        if (b < count)
            merged.push_back(bytes[b++]);
    }
    bus->Bytes = std::move(merged);
    bus->Due = std::max(bus->Due, now + takes);
}

int RunRelay(const std::string& ports, const LineOptions& options, Output& out, int signalFd) {
    const bool quiet = options.Quiet;
    const int drops = options.Drops;
    const bool multi = drops > 1;
    // The tester's side first, then the drops: with one, the emulator's side of a null-modem
    // line.
    std::deque<Side> sides;
    sides.emplace_back(1, "tester", TrafficDirection::TesterToModule);
    for (int d = 1; d <= drops; ++d)
        sides.emplace_back(d + 1, multi ? "drop" : "emulator", TrafficDirection::ModuleToTester);
    Side& tester = sides.front();
    const std::size_t count = sides.size();
    // The folder is claimed before this line takes its devices: the kernel hands out freed
    // numbers again, and a link left by a killed line may name the very device just opened.
    std::optional<PortFolder> folder = PortFolder::Claim(ports, static_cast<int>(count));
    if (!folder)
        return 1;
    const int watches = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watches < 0) {
        Fail(Errno("inotify"));
        return 1;
    }
    // Watched before they are linked: no program can have found them yet.
    for (Side& side : sides) {
        if (!OpenSide(side, watches)) {
            ::close(watches);
            return 1;
        }
    }
    for (const Side& side : sides) {
        if (!folder->Link(side.Number, side.Line->SlavePath())) {
            ::close(watches);
            return 1;
        }
    }
    std::string where = "COM 1 (tester) is " + tester.Line->SlavePath();
    if (!multi) {
        where += ", COM 2 (emulator) is " + sides[1].Line->SlavePath();
    } else {
        where += ", drops";
        for (std::size_t s = 1; s < count; ++s)
            where += " COM " + std::to_string(sides[s].Number) + " " + sides[s].Line->SlavePath();
    }
    where += ", in " + ports;
    std::string faults;
    if (options.Faults) {
        faults = "faults " + options.FaultsText + ", seed " + std::to_string(options.Seed);
        for (std::size_t s = 1; s < count; ++s) {
            Side& drop = sides[s];
            const FaultRules rules = RulesFor(*options.Faults, drop.Number);
            // Each drop's own choices; the first drop's are those of a line with one.
            const int way = 2 * static_cast<int>(s - 1);
            if (rules.Requests.Any())
                drop.Incoming.emplace(rules.Requests, options.Seed, way);
            if (rules.Replies.Any())
                drop.Faults.emplace(rules.Replies, options.Seed, way + 1);
            if (multi)
                drop.Who = "com" + std::to_string(drop.Number) + ": ";
        }
    }
    if (!quiet) {
        std::fprintf(stderr, "velmor-line: %s\n", where.c_str());
        if (!faults.empty())
            std::fprintf(stderr, "velmor-line: %s\n", faults.c_str());
    }
    out.Header("virtual line: " + where + (faults.empty() ? "" : "  " + faults));
    out.Ready(where);

    const LineClock clock;
    TrafficDecoder decoder;
    decoder.CountWays();
    for (Side& side : sides) {
        side.Counts = &decoder.Way(&side == &tester ? TrafficDirection::ModuleToTester
                                                    : TrafficDirection::TesterToModule);
    }
    const bool anyFaults = std::any_of(
        sides.begin(), sides.end(), [](const Side& side) { return side.Faults || side.Incoming; });
    std::optional<Bus> bus; // a multi-drop line's
    const auto busBytes = [&bus] { return bus ? bus->Bytes.size() : std::size_t{0}; };
    LineLoop loop(signalFd, out, decoder, clock);
    std::vector<pollfd> fds(count + 1);
    std::string failure; // said after the summary, as the last line the user sees
    for (;;) {
        // What the tester writes waits while any drop is full; what a drop writes, while the
        // tester is: rather than bytes being dropped in a flood.
        std::size_t fullest = 0;
        for (std::size_t s = 1; s < count; ++s)
            fullest = std::max(fullest, sides[s].Queued());
        for (std::size_t s = 0; s < count; ++s) {
            const std::size_t far = s == 0 ? fullest : tester.Queued() + busBytes();
            fds[s] = {sides[s].Master(), POLLPRI, 0};
            if (far < QueueLimit)
                fds[s].events |= POLLIN;
            if (!sides[s].Pending.empty() && sides[s].Receiving())
                fds[s].events |= POLLOUT;
        }
        fds[count] = {watches, POLLIN, 0};
        // Wakes of the relay's own: what is due on a side, faults, the bus.
        std::optional<TrafficTime> wake;
        const auto soonest = [&wake](const std::optional<TrafficTime>& at) {
            if (at && (!wake || *at < *wake))
                wake = at;
        };
        for (const Side& side : sides) {
            soonest(side.Unread);
            soonest(side.Hold);
            if (!side.Scheduled.empty())
                soonest(side.Scheduled.front().At);
        }
        if (bus)
            soonest(bus->Due);
        if (anyFaults) {
            const TrafficTime before = clock.Now();
            for (Side& side : sides) {
                if (side.Faults)
                    soonest(side.Faults->NextNoise(before));
                if (side.Incoming)
                    soonest(side.Incoming->NextNoise(before));
            }
        }
        if (!loop.Wait(fds.data(), fds.size(), wake)) {
            failure = loop.Failure();
            break;
        }
        const TrafficTime now = loop.Now();
        // Opens first: bytes read in this same turn go to a side as it now is.
        if (fds[count].revents != 0)
            Watched(watches, sides, now);
        for (std::size_t s = 0; s < count; ++s) {
            Side& side = sides[s];
            const bool fromTester = s == 0;
            const TrafficDirection towards =
                fromTester ? TrafficDirection::ModuleToTester : TrafficDirection::TesterToModule;
            if (fds[s].revents & (POLLIN | POLLPRI | POLLERR | POLLHUP)) {
                // In packet mode each read starts with a status byte: TIOCPKT_DATA (0) before
                // the data, or alone, the slave's flushes.
                Byte chunk[4096 + 1];
                const std::size_t far = fromTester ? fullest : tester.Queued() + busBytes();
                const std::size_t room =
                    std::min(sizeof chunk - 1, QueueLimit - std::min(QueueLimit, far));
                const ssize_t n = ::read(side.Master(), chunk, room + 1);
                const Byte* bytes = chunk + 1;
                const std::size_t got = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
                if (n > 0 && chunk[0] != TIOCPKT_DATA) {
                    if (chunk[0] & TIOCPKT_FLUSHREAD)
                        Flushed(side, towards, now, decoder, out);
                } else if (got > 0 && fromTester) {
                    // To every drop, each through its own faults.
                    for (std::size_t d = 1; d < count; ++d) {
                        Side& drop = sides[d];
                        ++drop.Counts->Sent;
                        if (!drop.Incoming) {
                            // Passed on first and printed after, so that printing adds
                            // nothing to the time a reply takes.
                            Queue(drop, bytes, got, FaultWrite::Kind::Frame, true);
                            Deliver(drop, now);
                        }
                    }
                    out.Lines(decoder.Feed(side.From, bytes, got, now));
                    for (std::size_t d = 1; d < count; ++d) {
                        Side& drop = sides[d];
                        if (drop.Incoming) {
                            Inject(drop.Incoming->Frame(bytes, got, now, drop.Queued()), side, drop,
                                   now, decoder, out, drop.Who);
                            DeliverDue(drop, now);
                        }
                    }
                } else if (got > 0) {
                    ++tester.Counts->Sent;
                    const int drop = multi ? side.Number : 0;
                    if (side.Faults) {
                        out.Lines(decoder.Feed(side.From, bytes, got, now, drop));
                        Inject(side.Faults->Frame(bytes, got, now, tester.Queued()), side, tester,
                               now, decoder, out, side.Who);
                        DeliverDue(tester, now);
                    } else if (multi) {
                        OnBus(bus, side.Number, bytes, got, now);
                        out.Lines(decoder.Feed(side.From, bytes, got, now, drop));
                    } else {
                        Queue(tester, bytes, got, FaultWrite::Kind::Frame, true);
                        Deliver(tester, now);
                        out.Lines(decoder.Feed(side.From, bytes, got, now));
                    }
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // Cannot happen while the relay holds the device end open; should it, a
                    // dead master would wake poll() at once for ever.
                    failure = Errno(std::string("reading the ") + side.Role + " side");
                    break;
                }
            }
            if (fds[s].revents & POLLOUT)
                Deliver(side, now);
        }
        if (!failure.empty())
            break;
        if (bus && bus->Due <= now) {
            // The drops' writes, whole when one drop wrote, run together when several did.
            const bool collided = bus->Drops.size() > 1;
            if (collided)
                out.Lines({decoder.Collision(now, bus->Drops, bus->Bytes)});
            Queue(tester, bus->Bytes.data(), bus->Bytes.size(),
                  collided ? FaultWrite::Kind::Damaged : FaultWrite::Kind::Frame, true,
                  collided ? bus->Drops.size() : 1);
            bus.reset();
            Deliver(tester, now);
        }
        for (std::size_t s = 0; s < count; ++s) {
            Side& side = sides[s];
            if (side.Incoming) {
                Inject(side.Incoming->Noise(now, side.Queued()), tester, side, now, decoder, out,
                       side.Who);
            }
            if (side.Faults) {
                Inject(side.Faults->Noise(now, tester.Queued()), side, tester, now, decoder, out,
                       side.Who);
            }
        }
        for (std::size_t s = 0; s < count; ++s) {
            Side& side = sides[s];
            DeliverDue(side, now);
            if (side.Hold && *side.Hold <= now) {
                side.Hold.reset(); // an opener that does not empty its input
                Deliver(side, now);
            }
            if (side.Unread && *side.Unread <= now) {
                DropUnread(side,
                           s == 0 ? TrafficDirection::ModuleToTester
                                  : TrafficDirection::TesterToModule,
                           now, decoder, out);
            }
        }
        loop.EndTurn();
    }
    for (Side& side : sides)
        Unread(side);
    out.Finish(decoder, clock);
    folder->Release();
    ::close(watches);
    if (!failure.empty()) {
        Fail(failure);
        return 1;
    }
    return 0;
}

} // namespace velmor::line
