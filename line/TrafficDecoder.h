// The traffic of a bench line as text, one frame a line. Bytes come in as they were read from
// either side, with the time they were read; they are cut into frames by the protocol's own
// marks alone: a header, a fixed length and a checksum that holds. Requests (tester to module)
// are 5 bytes; replies are 9 (status) or 5 (acknowledgement). Bytes that make no frame are shown
// as noise, and a silence longer than the gap closes whatever is held, as the receivers do:
// bytes after a gap never join the bytes before it.
//
// A reply whose first 5 bytes pass as an acknowledgement may still be the start of a status
// frame, so it is shown at once only when the last request was a set-state command; after a
// poll, or before any request, it waits for the rest of a status frame or for the gap.
//
// Plain C++: the caller reads the line and the clock and hands both in, so the decoder can be
// driven by a table of bytes and times.
#pragma once

#include "protocol/Frames.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmor {

// A point on the line's clock: the time since local midnight of the day the line started. It
// does not wrap at midnight (it only grows); its text does.
using TrafficTime = std::chrono::microseconds;

enum class TrafficDirection { TesterToModule, ModuleToTester };

class TrafficDecoder {
public:
    static constexpr TrafficTime DefaultGap = std::chrono::milliseconds(50);

    explicit TrafficDecoder(TrafficTime gap = DefaultGap);

    // Bytes read from one side at `at`. Returns the lines of what they completed, after the
    // lines of anything that had gone quiet for longer than the gap by then.
    std::vector<std::string> Feed(TrafficDirection from, const Byte* bytes, std::size_t count,
                                  TrafficTime at);
    // Closes what has been quiet for longer than the gap by `now`.
    std::vector<std::string> Expire(TrafficTime now);
    // Closes everything held, as when the line ends.
    std::vector<std::string> Finish();
    // The first time at which Expire would close something, if anything is held.
    std::optional<TrafficTime> NextExpiry() const;

private:
    enum class Expect { Unknown, Status, Ack };
    struct Burst {
        std::vector<Byte> bytes;
        std::vector<TrafficTime> times; // when each byte was read
    };

    void decode(TrafficDirection from, bool closed, std::vector<std::string>& lines);
    void close(TrafficDirection from, std::vector<std::string>& lines);
    Burst& burst(TrafficDirection from) {
        return from == TrafficDirection::TesterToModule ? requests_ : replies_;
    }

    TrafficTime gap_;
    Burst requests_;
    Burst replies_;
    Expect expect_ = Expect::Unknown;
};

// "12:00:02.101": hours, minutes, seconds and milliseconds of the day.
std::string TrafficClockText(TrafficTime at);
// "AB CD 01 FF 88".
std::string HexBytesText(const Byte* bytes, std::size_t count);
// One line of the traffic: time, direction, kind and what follows, in the columns of every line.
std::string TrafficLine(TrafficTime at, TrafficDirection from, const std::string& kind,
                        const std::string& rest);

} // namespace velmor
