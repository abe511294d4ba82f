// The traffic of a serial line as text, one frame a line. Bytes come in as they were read, with
// the time they were read; they are cut into frames by the protocol's own marks alone: a
// header, a fixed length and a checksum that holds. Requests (tester to module) are 5 bytes;
// replies are 9 (status) or 5 (acknowledgement). Bytes that make no frame are shown as noise,
// and a silence longer than the gap closes whatever is held, as the receivers do: bytes after a
// gap never join the bytes before it.
//
// The bench's relay reads each side apart and says which side the bytes came from. A listener
// on a real line hears both ways on one wire (TrafficDirection::EitherWay): there a frame's
// header tells its direction (AB CD a request, tester to module; DC BA a reply, module to
// tester), and noise, whose sender cannot be told, is shown "on the line".
//
// A reply whose first 5 bytes pass as an acknowledgement may still be the start of a status
// frame, so it is shown at once only when the last request was a set-state command; after a
// poll, or before any request, it waits for the rest of a status frame or for the gap.
//
// Readings are written as a log should: the whole part always, a full stop, the tenths
// ("humidity 50.0", "0.5", "0.0"), whatever the locale: the line's text is English and read by
// scripts as well as people, and a log must read the same on every machine. (The tester's
// window shows them by its own rule, with the user's locale separator and no whole part below
// 1, ",5", as a window should.)
//
// The decoder also keeps the counts for the line's summary: requests, replies, commands
// acknowledged with the state they set (the tester's own test of an acknowledgement),
// requests that no reply followed before the next request or the end, noise bytes, the
// bytes the relay dropped unread ("lost"), the faults the line injected, and the reply times.
// The frames and the noise are counted as they were written. A relay, which carries each way
// apart and may spoil it, also counts for each side what it was sent and what reached it
// (WayCounts); a reply that the relay dropped is then no answer: its request waits on, as it
// does for the tester, and shows as unanswered ("no reply") when the next request comes.
//
// On a multi-drop line the relay also says which drop bytes came from (a COM number): each
// drop's bytes are cut into frames apart, as that drop wrote them, and its lines name it
// ("com3 → tester").
//
// Asked to (KeepRecords), the decoder also keeps each line it makes as a record, field by field
// (TrafficRecord), for a program to read (the line's --csv): the same frames, built from the
// bytes, not read back from the text. They wait, in the order of their lines, until taken.
//
// Plain C++: the caller reads the line and the clock and hands both in, so the decoder can be
// driven by a table of bytes and times.
#pragma once

#include "protocol/Frames.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor {

// A point on the line's clock: the time since local midnight of the day the line started. It
// does not wrap at midnight (it only grows); its text does.
using TrafficTime = std::chrono::microseconds;

// Where bytes were read: from the tester's side, from the module's side, or from a line that
// carries both (a listener's).
enum class TrafficDirection { TesterToModule, ModuleToTester, EitherWay };

// What went one way through a relay, to one side. A frame here is what the sender wrote at
// once, as the fault engine takes it (the programs write each frame whole).
struct WayCounts {
    std::size_t Sent = 0;         // frames the far side's program wrote
    std::size_t Delivered = 0;    // frames handed to this side whole, as written
    std::size_t Dropped = 0;      // frames the line's faults dropped, swallowed or skipped
    std::size_t Damaged = 0;      // frames handed to this side changed (corrupted)
    std::size_t NoiseArrived = 0; // bytes of the line's own noise handed to this side
};

struct TrafficCounts {
    std::size_t Requests = 0;
    std::size_t Replies = 0;
    std::size_t AcknowledgedCommands = 0;
    std::size_t UnansweredRequests = 0;
    std::size_t NoiseBytes = 0;
    std::size_t LostBytes = 0;
    std::size_t Faults = 0;
    // A relay's alone (CountWays): what reached the module's side and the tester's.
    std::optional<WayCounts> ToModule{};
    std::optional<WayCounts> ToTester{};
};

// One line of the traffic as data. What a line of its kind does not carry stays empty.
struct TrafficRecord {
    TrafficTime At{};
    TrafficDirection From = TrafficDirection::EitherWay;
    int Drop = 0;       // the COM number of the drop it came from, on a multi-drop line
    std::string Kind{}; // poll, command, status, ack, no reply, noise, lost, fault, collision
    std::optional<Byte> Address{};
    std::optional<int> Humidity{};    // tenths
    std::optional<int> Temperature{}; // tenths
    std::optional<Byte> Relays{};     // the state a command sets, a status or an ack reports
    std::optional<TrafficTime> ReplyTime{};
    // Why bytes are noise, what is wrong with a reply ("no request", "asked addr 01; wrong
    // length for a poll"), how long a request went unanswered, why bytes were lost.
    std::string Reason{};
    std::string Fault{}; // what the line did, as its fault engine tells it
    std::vector<Byte> Bytes{};
};

class TrafficDecoder {
public:
    static constexpr TrafficTime DefaultGap = std::chrono::milliseconds(50);

    explicit TrafficDecoder(TrafficTime gap = DefaultGap);

    // Bytes read from one side at `at`. Returns the lines of what they completed, after the
    // lines of anything that had gone quiet for longer than the gap by then.
    // `drop`: the drop they came from, on a multi-drop line (its COM number), else 0.
    std::vector<std::string> Feed(TrafficDirection from, const Byte* bytes, std::size_t count,
                                  TrafficTime at, int drop = 0);
    // Closes what has been quiet for longer than the gap by `now`.
    std::vector<std::string> Expire(TrafficTime now);
    // Closes everything held, as when the line ends.
    std::vector<std::string> Finish();
    // The first time at which Expire would close something, if anything is held.
    std::optional<TrafficTime> NextExpiry() const;

    // `count` bytes on their way `from` one side that the relay dropped because nobody read
    // them; `why` follows the count ("not read on COM 2 within 1 s"). Counted, and the line.
    std::string Lost(TrafficTime at, TrafficDirection from, std::size_t count,
                     const std::string& why);

    // A fault the line injected on the way `from` one side (`what` as a fault engine tells
    // it). Counted, and the line.
    std::string Fault(TrafficTime at, TrafficDirection from, const std::string& what);

    // The line carries each way apart and says what reached each side (a relay): the summary
    // shows both ways' counts from then on.
    void CountWays();
    // The counts of the way `from` one side, to the other (after CountWays).
    WayCounts& Way(TrafficDirection from);
    // The frame last written `from` one side went nowhere (a fault dropped it): counted (with
    // CountWays), and a reply among its bytes never reached the tester, so its request waits
    // on for one. The played module says so of its own replies too.
    void Undelivered(TrafficDirection from);

    // Bytes of two drops or more that overlapped on a multi-drop line (`drops` their COM
    // numbers) and reached the tester interleaved: the line, "collision  com3 and com4  ...".
    std::string Collision(TrafficTime at, const std::vector<int>& drops,
                          const std::vector<Byte>& bytes);

    // Keeps a record of every line from now on, until taken.
    void KeepRecords() { keepRecords_ = true; }
    // The records of the lines made since the last call, in their order.
    std::vector<TrafficRecord> TakeRecords() { return std::exchange(records_, {}); }

    // The counts so far; a request still waiting for its reply counts as unanswered.
    TrafficCounts Counts() const;
    // Every reply's time so far, in the order they came.
    const std::vector<TrafficTime>& ReplyTimes() const { return replyTimes_; }
    // The line's summary: "12:00:09.000  summary  requests 12  replies 11  acknowledged
    // commands 1  unanswered requests 1  noise bytes 3  lost bytes 0  faults 0  reply times
    // min 1.2 ms  median 1.4 ms  p99 3.1 ms  max 3.1 ms" ("reply times none" before any).
    // A relay's, before the reply times: "  to module: sent 12, delivered 12, dropped 0,
    // damaged 0, noise arrived 0 bytes  to tester: sent 12, delivered 11, dropped 1, damaged 0,
    // noise arrived 0 bytes".
    std::string Summary(TrafficTime at) const;

private:
    enum class Expect { Unknown, Status, Ack };
    struct Burst {
        std::vector<Byte> bytes;
        std::vector<TrafficTime> times; // when each byte was read
    };
    struct Request {
        bool command;
        Byte address;
        Byte relays;
        TrafficTime end; // when its last byte was read
        RequestFrameBytes frame;
    };

    // What a reply says of the request it follows: its time, unless no request was waiting,
    // and what does not match what was asked.
    struct ReplyCheck {
        std::optional<TrafficTime> took;
        std::vector<std::string> flags;
    };

    // Where bytes came from: a direction, and on a multi-drop line the drop.
    struct Source {
        TrafficDirection from;
        int drop;
    };
    void decode(Source source, bool closed, std::vector<std::string>& lines);
    void close(Source source, std::vector<std::string>& lines);
    std::size_t replyLength() const;
    ReplyCheck checkReply(const Byte* frame, bool ack, TrafficTime end);
    void record(TrafficRecord&& record);
    Burst& burst(Source source) {
        return source.drop ? drops_[source.drop] : bursts_[static_cast<int>(source.from)];
    }
    std::vector<Source> sources() const; // every one that holds bytes

    TrafficTime gap_;
    Burst bursts_[3];            // one for each TrafficDirection
    std::map<int, Burst> drops_; // a multi-drop line's, by COM number
    Expect expect_ = Expect::Unknown;
    std::optional<Request> unanswered_; // the last request, until a reply follows it
    // The reply completed by the last bytes fed, and the request it answered: undone should the
    // relay drop those bytes.
    struct Answered {
        Request request;
        bool acknowledged;
    };
    std::optional<Answered> answered_;
    std::size_t feeds_ = 0;      // Feed calls so far
    std::size_t answeredIn_ = 0; // the Feed that completed answered_
    TrafficCounts counts_;
    std::vector<TrafficTime> replyTimes_;
    bool keepRecords_ = false;
    std::vector<TrafficRecord> records_;
};

// "12:00:02.101": hours, minutes, seconds and milliseconds of the day.
std::string TrafficClockText(TrafficTime at);
// "2.103 ms", "20 ms": milliseconds to the microsecond, trailing zeros left out.
std::string MillisecondsText(TrafficTime time);
// A reading in tenths as the line writes it (see above): "50.0", "0.5", "-40.0".
std::string ReadingText(int tenths);
// A reading as a frame carries it: big-endian tenths, two's complement below zero.
inline int SignedReading(const Byte* at) {
    return static_cast<std::int16_t>(GetBigEndian16(at));
}
// "AB CD 01 FF 88".
std::string HexBytesText(const Byte* bytes, std::size_t count);
// One line of the traffic: time, direction, kind and what follows, in the columns of every line.
// From a drop (its COM number; 0 for none), a line from the module's side names it:
// "com3 → tester".
std::string TrafficLine(TrafficTime at, TrafficDirection from, const std::string& kind,
                        const std::string& rest, int drop = 0);

// A record as a row of CSV (RFC 4180: a field with a comma, a quote or a line end in quotes,
// its quotes doubled; the row ends in CRLF), in the columns of TrafficCsvHeader. `when` is the
// record's time as the row shows it ("2026-03-01T12:00:02.101"); readings, the address and the
// relays as the line writes them ("50.0", "01"), the reply time in milliseconds ("2.103"), the
// bytes in hexadecimal ("AB CD 01 FF 88").
std::string TrafficCsvRow(const std::string& when, const TrafficRecord& record);
// The header row: "time,direction,kind,address,humidity,temperature,relays,reply_ms,reason,
// fault,bytes", CRLF.
extern const char* const TrafficCsvHeader;
// One field of CSV, quoted when it must be.
std::string CsvField(const std::string& text);
// "tester to module", "module to tester", "on the line"; from a drop, "com3 to tester".
std::string DirectionText(TrafficDirection from, int drop = 0);

} // namespace velmor
