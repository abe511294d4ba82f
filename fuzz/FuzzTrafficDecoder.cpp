// fuzz_traffic_decoder: the line's traffic decoder, fed as the relay feeds it or through the
// listener's own read step. The first byte of an input picks the way: even, the relay's (bytes
// read from the tester's side or the module's, and bytes it drops unread, told as lost); odd,
// the listener's (one wire heard both ways, its bytes written into a pipe that stands for the
// device and read by the listener's wake, whatever has arrived by then). Its next bits pick the
// gap; the second byte the time of day the line starts at, midnight's turn among them.
//
// The rest is a script: bytes made on either side (raw, whole frames, frames that are both an
// acknowledgement and a status, floods), handed over in pieces of any size, clock advances on
// either side of the gap (and to the very time the decoder asks to be woken), wakes and
// losses. A model kept beside the decoder reads back every line it prints, without caring how
// readings are written (only a line's time, direction, kind and bytes), and checks:
// - every byte made is in exactly one line, in the order it was read: a frame, noise, or lost;
// - each line is timed by its first byte, has the direction the rules give it, lies within one
//   burst (a gap always cuts), and a frame is whole, sealed and of the kind its bytes say;
// - nothing is held past its gap, NextExpiry names the earliest close, what is held stays
//   small, and a frame that can only be one frame is shown at once;
// - no whole frame is ever shown as noise; an acknowledgement is never shown where its burst
//   holds a status after anything but a set-state command, nor a status after one;
// - at the end, after the final flush, the counts and the summary line agree with the lines.
#include "fuzz/FuzzCheck.h"

#include "line/ListenerRead.h"
#include "line/TrafficDecoder.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

using namespace velmor;
using namespace velmor::fuzz;
using namespace std::chrono_literals;

namespace {

constexpr auto T = TrafficDirection::TesterToModule;
constexpr auto M = TrafficDirection::ModuleToTester;
constexpr auto E = TrafficDirection::EitherWay;

// More bytes only make a run slower; this many are more than one of the listener's reads.
constexpr std::size_t MadeLimit = 4096 + 512;
// Noise lines of 32 bytes, and less than a status frame's worth waiting for its end.
constexpr std::size_t HeldLimit = 32 + StatusFrameLength - 1;

int Index(TrafficDirection d) {
    return static_cast<int>(d);
}

enum class Kind { Poll, Command, Status, Ack, Noise, Lost };
constexpr std::array<const char*, 6> KindNames = {"poll", "command", "status",
                                                  "ack",  "noise",   "lost"};
enum class Expect { Unknown, Status, Ack };

bool FrameAt(const Bytes& b, std::size_t p, const Byte (&header)[2], std::size_t length) {
    return p + length <= b.size() && b[p] == header[0] && b[p + 1] == header[1] &&
           ChecksumHolds(b.data() + p, length);
}
bool RequestAt(const Bytes& b, std::size_t p) {
    return FrameAt(b, p, RequestHeader, RequestFrameLength);
}
bool AckAt(const Bytes& b, std::size_t p) {
    return FrameAt(b, p, ReplyHeader, AckFrameLength);
}
bool StatusAt(const Bytes& b, std::size_t p) {
    return FrameAt(b, p, ReplyHeader, StatusFrameLength);
}

// Whether a reply header (or its first byte, last) starts before `p` too close to the end of
// `held` for a whole status.
bool MayBeStatusBefore(const Bytes& held, std::size_t p) {
    const std::size_t from =
        held.size() > StatusFrameLength - 1 ? held.size() - (StatusFrameLength - 1) : 0;
    for (std::size_t q = from; q < p; ++q)
        if (held[q] == ReplyHeader[0] && (q + 1 == held.size() || held[q + 1] == ReplyHeader[1]))
            return true;
    return false;
}

// What was read on one way: each byte with its time and burst, and what took it.
struct Stream {
    Bytes bytes;
    std::vector<TrafficTime> times;
    std::vector<int> bursts;
    std::vector<bool> noise;
    std::size_t taken = 0; // bytes already in a line, from the front
};

// One line of a frame or of noise, as read back.
struct Shown {
    Kind kind;
    int stream;
    std::size_t start, length;
    Expect expect; // what the last request shown made the next reply
};

// What follows a line's time, up to what its kind says: one for each direction and kind.
constexpr std::size_t ClockWidth = 12; // "12:00:02.101"
struct Head {
    TrafficDirection way;
    Kind kind;
    std::string text;
};
const std::vector<Head>& Heads() {
    static const std::vector<Head> heads = [] {
        std::vector<Head> all;
        for (const TrafficDirection d : {T, M, E})
            for (std::size_t k = 0; k < KindNames.size(); ++k)
                all.push_back(
                    {d, static_cast<Kind>(k),
                     TrafficLine(TrafficTime(0), d, KindNames[k], "").substr(ClockWidth)});
        return all;
    }();
    return heads;
}

std::size_t Number(const std::string& text, std::size_t at) {
    FUZZ_CHECK(at < text.size() && text[at] >= '0' && text[at] <= '9');
    return std::strtoul(text.c_str() + at, nullptr, 10);
}

// A summary field's value: "  name N".
std::size_t Field(const std::string& summary, const std::string& name) {
    const std::string key = "  " + name + " ";
    const std::size_t at = summary.find(key);
    FUZZ_CHECK(at != std::string::npos);
    return Number(summary, at + key.size());
}

struct Bench {
    TrafficTime gap;
    bool listener;
    TrafficDecoder decoder{gap};
    TrafficTime now;
    Bytes made[2]; // made on each side and not yet handed over (the listener uses the first)
    std::size_t madeCount = 0;
    Stream streams[3];
    std::vector<Shown> shown;
    Expect expect = Expect::Unknown;
    std::optional<Bytes> unanswered; // the last request shown, until a reply is shown
    bool noReplyShown = false;       // a "no reply" line, which the next request must follow
    std::size_t requests = 0, replies = 0, acknowledged = 0, unansweredCount = 0, noiseBytes = 0,
                lostBytes = 0, frameBytes = 0;
    Expect moduleExpect = Expect::Unknown; // as it stood when the module's side was last decoded
    int pipeFds[2] = {-1, -1};
    Bytes written; // all that went into the pipe, and how far the wakes have read it
    std::size_t readOut = 0, inPipe = 0;

    Bench(TrafficTime gap, bool listener, TrafficTime start)
        : gap(gap), listener(listener), now(start) {
        if (listener)
            FUZZ_CHECK(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0);
    }
    ~Bench() {
        for (int fd : pipeFds)
            if (fd >= 0)
                ::close(fd);
    }

    void Make(TrafficDirection side, const Bytes& bytes) {
        const std::size_t n = std::min(bytes.size(), MadeLimit - madeCount);
        Bytes& out = made[listener ? 0 : Index(side)];
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        madeCount += n;
    }

    // Bytes read on `from` at `now`, as the model keeps them.
    void Read(TrafficDirection from, const Byte* bytes, std::size_t count) {
        Stream& s = streams[Index(from)];
        for (std::size_t i = 0; i < count; ++i) {
            const bool cut = s.times.empty() || now - s.times.back() > gap;
            s.bursts.push_back(s.bursts.empty() ? 0 : s.bursts.back() + (cut ? 1 : 0));
            s.bytes.push_back(bytes[i]);
            s.times.push_back(now);
            s.noise.push_back(false);
        }
    }

    // Takes the next `length` bytes of the stream for a line, checking its time and burst.
    std::size_t Take(const std::string& line, int stream, std::size_t length, bool noise) {
        Stream& s = streams[stream];
        FUZZ_CHECK(length > 0 && s.taken + length <= s.bytes.size());
        const std::size_t start = s.taken;
        FUZZ_CHECK(line.compare(0, ClockWidth, TrafficClockText(s.times[start])) == 0);
        FUZZ_CHECK(s.bursts[start] == s.bursts[start + length - 1]); // a gap always cuts
        // The line ends with the bytes it stands for.
        const std::string hex = HexBytesText(s.bytes.data() + start, length);
        FUZZ_CHECK(line.size() >= hex.size() + 2 &&
                   line.compare(line.size() - hex.size() - 2, hex.size() + 2, "  " + hex) == 0);
        for (std::size_t i = start; i < start + length; ++i)
            s.noise[i] = noise;
        s.taken += length;
        return start;
    }

    void Line(const std::string& line) {
        // A request that no reply followed, told just before the next request, ends with its
        // bytes.
        static const std::string noReply =
            TrafficLine(TrafficTime(0), M, "no reply", "").substr(ClockWidth);
        if (line.compare(ClockWidth, noReply.size(), noReply) == 0) {
            FUZZ_CHECK(unanswered && !noReplyShown);
            const std::string hex = "  " + HexBytesText(unanswered->data(), RequestFrameLength);
            FUZZ_CHECK(line.size() > hex.size() &&
                       line.compare(line.size() - hex.size(), hex.size(), hex) == 0);
            noReplyShown = true;
            return;
        }
        // Time, direction and kind; what follows is the kind's own.
        std::optional<TrafficDirection> way;
        std::optional<Kind> kind;
        std::size_t restAt = 0;
        for (const Head& head : Heads())
            if (line.size() >= ClockWidth + head.text.size() &&
                line.compare(ClockWidth, head.text.size(), head.text) == 0) {
                FUZZ_CHECK(!kind); // one reading only
                way = head.way;
                kind = head.kind;
                restAt = ClockWidth + head.text.size();
            }
        FUZZ_CHECK(kind && *kind != Kind::Lost); // losses come only from Lost()
        const bool request = *kind == Kind::Poll || *kind == Kind::Command;
        // Heard both ways, a frame goes the way its header says and noise is on the line.
        const TrafficDirection expectedWay = !listener              ? *way
                                             : *kind == Kind::Noise ? E
                                             : request              ? T
                                                                    : M;
        FUZZ_CHECK(*way == expectedWay);
        const int stream = Index(listener ? E : *way);
        if (!listener) // each side carries its own kind of frame
            FUZZ_CHECK(*kind == Kind::Noise || request == (*way == T));

        if (*kind == Kind::Noise) {
            FUZZ_CHECK(!noReplyShown);
            const std::size_t n = Number(line, restAt);
            FUZZ_CHECK(n >= 1 && n <= 32); // a flood scrolls
            const std::size_t start = Take(line, stream, n, true);
            shown.push_back({Kind::Noise, stream, start, n, expect});
            noiseBytes += n;
            return;
        }
        FUZZ_CHECK(noReplyShown == (request && unanswered.has_value()));
        noReplyShown = false;
        // A reply says when it follows no request.
        if (!request)
            FUZZ_CHECK((line.find("  no request  ") != std::string::npos) == !unanswered);
        const std::size_t length = *kind == Kind::Status ? StatusFrameLength : RequestFrameLength;
        const std::size_t start = Take(line, stream, length, false);
        const Bytes& b = streams[stream].bytes;
        const Bytes frame(b.begin() + static_cast<std::ptrdiff_t>(start),
                          b.begin() + static_cast<std::ptrdiff_t>(start + length));
        frameBytes += length;
        shown.push_back({*kind, stream, start, length, expect});
        switch (*kind) {
        case Kind::Poll:
        case Kind::Command:
            FUZZ_CHECK(RequestAt(frame, 0));
            FUZZ_CHECK((frame[CommandOffset] == PollCommand) == (*kind == Kind::Poll));
            ++requests;
            if (unanswered)
                ++unansweredCount;
            unanswered = frame;
            expect = *kind == Kind::Poll ? Expect::Status : Expect::Ack;
            return;
        case Kind::Status:
            FUZZ_CHECK(StatusAt(frame, 0));
            // After a set-state command, what passes as an acknowledgement is one.
            FUZZ_CHECK(!(expect == Expect::Ack && AckAt(frame, 0)));
            break;
        default:
            FUZZ_CHECK(AckAt(frame, 0));
            if (unanswered && (*unanswered)[CommandOffset] != PollCommand &&
                (*unanswered)[CommandOffset] == frame[AckStateOffset])
                ++acknowledged;
            break;
        }
        ++replies;
        unanswered.reset();
    }

    void Lines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            Line(line);
    }

    // What must hold after each call that the loops make at `now`.
    void Settled() {
        std::optional<TrafficTime> next;
        for (int i = 0; i < 3; ++i) {
            const Stream& s = streams[i];
            const std::size_t held = s.bytes.size() - s.taken;
            FUZZ_CHECK(held <= HeldLimit);
            if (held == 0)
                continue;
            FUZZ_CHECK(now - s.times.back() <= gap); // closed once quiet past the gap
            const TrafficTime at = s.times.back() + gap + 1us;
            if (!next || at < *next)
                next = at;
            // A side read apart carries one kind of frame: a whole one still held there should
            // have been shown at once.
            const Bytes rest(s.bytes.begin() + static_cast<std::ptrdiff_t>(s.taken), s.bytes.end());
            for (std::size_t p = 0; p < rest.size(); ++p) {
                if (i == Index(T))
                    FUZZ_CHECK(!RequestAt(rest, p));
                if (i == Index(M)) {
                    FUZZ_CHECK(!StatusAt(rest, p));
                    // After a set-state command an acknowledgement waits only behind the
                    // start of a reply that may still be a status.
                    if (moduleExpect == Expect::Ack && AckAt(rest, p))
                        FUZZ_CHECK(MayBeStatusBefore(rest, p));
                }
            }
        }
        FUZZ_CHECK(decoder.NextExpiry() == next);
    }

    // The relay's read of one side, or a chunk arriving on the listener's wire.
    void Deliver(TrafficDirection side, std::size_t count) {
        Bytes& out = made[listener ? 0 : Index(side)];
        count = std::min(count, out.size());
        if (count == 0)
            return;
        if (listener) {
            FUZZ_CHECK(::write(pipeFds[1], out.data(), count) == static_cast<ssize_t>(count));
            written.insert(written.end(), out.begin(),
                           out.begin() + static_cast<std::ptrdiff_t>(count));
            inPipe += count;
        } else {
            Read(side, out.data(), count);
            Lines(decoder.Feed(side, out.data(), count, now));
            if (side == M)
                moduleExpect = expect;
            Settled();
        }
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
    }

    // The relay drops what nobody read on the way to one side.
    void Lose(TrafficDirection towards, std::size_t count) {
        Bytes& out = made[Index(towards)];
        count = std::min(count, out.size());
        if (count == 0)
            return;
        const std::string why = "not read within 1 s";
        const std::string line = decoder.Lost(now, towards, count, why);
        FUZZ_CHECK(line.compare(0, ClockWidth, TrafficClockText(now)) == 0);
        const std::string head = TrafficLine(now, towards, "lost", "");
        FUZZ_CHECK(line.compare(0, head.size(), head) == 0);
        FUZZ_CHECK(Number(line, head.size()) == count);
        FUZZ_CHECK(line.size() > why.size() &&
                   line.compare(line.size() - why.size(), why.size(), why) == 0);
        lostBytes += count;
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
    }

    // A pass of the loop: the listener's wake (what poll() says of the pipe), or the relay's
    // closing of what went quiet.
    std::string Wake() {
        if (!listener) {
            Lines(decoder.Expire(now));
            Settled();
            return {};
        }
        pollfd fd = {pipeFds[0], POLLIN, 0};
        int ready;
        do // libFuzzer's own timer signal may cut into it
            ready = ::poll(&fd, 1, 0);
        while (ready < 0 && errno == EINTR);
        FUZZ_CHECK(ready >= 0);
        const line::ListenerWake wake = line::ListenerRead(pipeFds[0], fd.revents, decoder, now);
        if (fd.revents & POLLIN) {
            // A read takes what has arrived, up to the listener's chunk.
            const std::size_t n = std::min<std::size_t>(inPipe, 4096);
            Read(E, written.data() + readOut, n);
            readOut += n;
            inPipe -= n;
        }
        Lines(wake.Lines);
        Settled();
        if (!wake.Gone.empty())
            FUZZ_CHECK(inPipe == 0); // nothing is left unread when the device goes
        return wake.Gone;
    }

    // Hands over what is left, closes the line and checks the whole of it.
    void End() {
        if (listener) {
            Deliver(E, made[0].size());
            ::close(pipeFds[1]);
            pipeFds[1] = -1;
            std::string gone;
            for (int wakes = 0; gone.empty(); ++wakes) {
                FUZZ_CHECK(wakes <= static_cast<int>(MadeLimit / 4096) + 1);
                gone = Wake();
            }
            FUZZ_CHECK(gone == "it hung up");
        } else {
            Deliver(T, made[0].size());
            Deliver(M, made[1].size());
        }
        Lines(decoder.Finish());
        FUZZ_CHECK(decoder.NextExpiry() == std::nullopt);
        if (unanswered)
            ++unansweredCount;

        std::size_t read = 0;
        for (int i = 0; i < 3; ++i) {
            const Stream& s = streams[i];
            FUZZ_CHECK(s.taken == s.bytes.size()); // every byte read is in a line
            read += s.bytes.size();
            // No whole frame is shown as noise.
            for (std::size_t p = 0; p < s.bytes.size(); ++p) {
                const auto noiseRun = [&](std::size_t length) {
                    if (p + length > s.bytes.size() || s.bursts[p] != s.bursts[p + length - 1])
                        return false;
                    for (std::size_t q = p; q < p + length; ++q)
                        if (!s.noise[q])
                            return false;
                    return true;
                };
                if (i != Index(M))
                    FUZZ_CHECK(!(RequestAt(s.bytes, p) && noiseRun(RequestFrameLength)));
                if (i != Index(T)) {
                    FUZZ_CHECK(!(AckAt(s.bytes, p) && noiseRun(AckFrameLength)));
                    FUZZ_CHECK(!(StatusAt(s.bytes, p) && noiseRun(StatusFrameLength)));
                }
            }
        }
        // Only a set-state command lets an acknowledgement be shown before a status could be
        // whole: elsewhere a status its burst holds is shown as one.
        for (const Shown& line : shown) {
            if (line.kind != Kind::Ack || line.expect == Expect::Ack)
                continue;
            const Stream& s = streams[line.stream];
            const std::size_t last = line.start + StatusFrameLength - 1;
            FUZZ_CHECK(!(StatusAt(s.bytes, line.start) && s.bursts[line.start] == s.bursts[last]));
        }
        // Every byte made is in exactly one line.
        FUZZ_CHECK(read == frameBytes + noiseBytes);
        FUZZ_CHECK(madeCount == read + lostBytes);

        const TrafficCounts counts = decoder.Counts();
        FUZZ_CHECK(counts.Requests == requests);
        FUZZ_CHECK(counts.Replies == replies);
        FUZZ_CHECK(counts.AcknowledgedCommands == acknowledged);
        FUZZ_CHECK(counts.UnansweredRequests == unansweredCount);
        FUZZ_CHECK(counts.NoiseBytes == noiseBytes);
        FUZZ_CHECK(counts.LostBytes == lostBytes);
        const std::string summary = decoder.Summary(now);
        FUZZ_CHECK(summary.compare(0, ClockWidth, TrafficClockText(now)) == 0);
        FUZZ_CHECK(Field(summary, "requests") == requests);
        FUZZ_CHECK(Field(summary, "replies") == replies);
        FUZZ_CHECK(Field(summary, "acknowledged commands") == acknowledged);
        FUZZ_CHECK(Field(summary, "unanswered requests") == unansweredCount);
        FUZZ_CHECK(Field(summary, "noise bytes") == noiseBytes);
        FUZZ_CHECK(Field(summary, "lost bytes") == lostBytes);
    }
};

Bytes Frame(Bytes head, std::size_t length) {
    head.resize(length - 1);
    return Sealed(head);
}

// Clock advances: either side of the default gap and of a short one, and far past both.
constexpr std::array<TrafficTime, 8> Steps = {0us, 1ms, 10ms, 49ms, 49'900us, 50ms, 51ms, 1s};

void Play(Script& script) {
    const Byte mode = script.Next();
    const bool listener = mode & 1;
    const TrafficTime gap = mode & 2 ? TrafficTime(1ms) : TrafficDecoder::DefaultGap;
    const Byte day = script.Next();
    TrafficTime start = std::chrono::hours((day & 0x7F) % 24);
    if (day & 0x80) // just before the hour: midnight's turn when the hour is 23
        start += 59min + 59s + 950ms;
    Bench bench(gap, listener, start);

    while (!script.Done()) {
        const Byte op = script.Next();
        const TrafficDirection side = op & 0x20 ? M : T;
        if (op < 0x40) { // raw bytes on either side
            bench.Make(side, script.Take((op & 0x1F) + 1u));
            continue;
        }
        if (op >= 0x80 && op < 0xC0) { // a read of 1 to 31 bytes, or of all that waits
            bench.Deliver(side, (op & 0x1F) == 0x1F ? MadeLimit : (op & 0x1F) + 1u);
            continue;
        }
        switch (op) {
        case 0x40:
            bench.Make(T, Frame({0xAB, 0xCD, script.Next(), PollCommand}, RequestFrameLength));
            break;
        case 0x41:
            bench.Make(T, Frame({0xAB, 0xCD, script.Next(), script.Next()}, RequestFrameLength));
            break;
        case 0x42: {
            Bytes status{0xDC, 0xBA};
            const Bytes rest = script.Take(6);
            status.insert(status.end(), rest.begin(), rest.end());
            bench.Make(M, Frame(status, StatusFrameLength));
            break;
        }
        case 0x43:
            bench.Make(M, Frame({0xDC, 0xBA, script.Next(), script.Next()}, AckFrameLength));
            break;
        case 0x44: { // an acknowledgement that is also the start of a status
            Bytes both = Frame({0xDC, 0xBA, script.Next(), script.Next()}, AckFrameLength);
            const Bytes rest = script.Take(3);
            both.insert(both.end(), rest.begin(), rest.end());
            both = Frame(both, StatusFrameLength);
            bench.Make(M, both);
            break;
        }
        case 0x45:
        case 0x46: { // a flood of one byte
            const std::size_t n = (script.Next() + 1u) * 8;
            bench.Make(op == 0x45 ? T : M, Bytes(n, script.Next()));
            break;
        }
        case 0x47: { // a flood of polls
            const Bytes poll = Frame({0xAB, 0xCD, script.Next(), PollCommand}, RequestFrameLength);
            for (int n = script.Next() + 1; n > 0; --n)
                bench.Make(T, poll);
            break;
        }
        case 0x48:
        case 0x49: // the time the decoder asks to be woken at, or just before it
            if (const auto at = bench.decoder.NextExpiry(); at && *at > bench.now) {
                bench.now = *at - (op == 0x49 ? 1us : 0us);
                bench.Wake();
            }
            break;
        case 0x4A:
            bench.Wake();
            break;
        case 0x4B:
        case 0x4C: // the relay drops what waits for one side
            if (!listener)
                bench.Lose(op == 0x4B ? T : M, script.Next() + 1u);
            break;
        default:
            if (op >= 0xC0) // the clock goes on
                bench.now += Steps[op & 7] + TrafficTime(op & 0x08 ? script.Next() : 0);
            break;
        }
    }
    bench.End();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    Play(script);
    return 0;
}
