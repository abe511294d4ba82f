/*
 * Turns timed bytes from a request and reply line into readable log lines, counters, reply times
 * and, when keepRecords_ is set, records that become CSV rows. Feed first closes bursts that have
 * fallen silent, then appends the new bytes to the burst of their source and decodes what is
 * complete; Expire and Finish close bursts without new bytes. All sources share one pending
 * request, so a decoded request sets what the next reply is measured and checked against.
 * Undelivered takes back the latest answer, and works only before another Feed.
 */
#include "line/TrafficDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmor {

namespace {

// Maybe means the bytes so far fit a frame but more are needed to decide, so the decoder must
// wait. None means no frame can start at this position.
enum class Match { None, Maybe, Request, Status, Ack };

// Noise is shown in lines of at most this many bytes, so that a flood scrolls rather than
// piling up in memory until the line falls quiet.
constexpr std::size_t NoiseLineBytes = 32;
// Shorter kinds are padded to this width so the text after them lines up; "collision" fills it
// exactly.
constexpr std::size_t KindWidth = 9;

// Needs at least one held byte. With a single byte only the first header byte is compared, so a
// header split between two feeds is still recognised as a possible start.
bool HeaderMaybe(const Byte* bytes, std::size_t held, const Byte (&header)[2]) {
    return bytes[0] == header[0] && (held < 2 || bytes[1] == header[1]);
}

// A request has one fixed length, so its checksum is tested only once that many bytes are held. A
// closed burst gets no more bytes, which turns a short candidate from Maybe into None.
Match MatchRequest(const Byte* bytes, std::size_t held, bool closed) {
    if (!HeaderMaybe(bytes, held, RequestHeader))
        return Match::None;
    if (held < RequestFrameLength)
        return closed ? Match::None : Match::Maybe;
    return ChecksumHolds(bytes, RequestFrameLength) ? Match::Request : Match::None;
}

// The two reply kinds share a header and differ in length, so the checksum at each length decides,
// helped by what the last request asked for.
Match MatchReply(const Byte* bytes, std::size_t held, bool closed, bool ackExpected) {
    if (!HeaderMaybe(bytes, held, ReplyHeader))
        return Match::None;
    // Both lengths are tested up front because the opening bytes of a longer status can happen to
    // pass the ack checksum.
    const bool ack = held >= AckFrameLength && ChecksumHolds(bytes, AckFrameLength);
    const bool status = held >= StatusFrameLength && ChecksumHolds(bytes, StatusFrameLength);
    if (ack && ackExpected)
        return Match::Ack;
    if (status)
        return Match::Status;
    // An ack nobody asked for is accepted only once a status is ruled out: either enough bytes
    // came and the status checksum failed, or the burst closed. Until then the test below answers
    // Maybe, so the ack waits for more bytes or for the gap to pass.
    if (ack && (closed || held >= StatusFrameLength))
        return Match::Ack;
    if (!closed && held < StatusFrameLength)
        return Match::Maybe;
    return Match::None;
}

// On a line heard both ways the first header byte tells a request from a reply.
Match MatchFrom(TrafficDirection from, const Byte* bytes, std::size_t held, bool closed,
                bool ackExpected) {
    // With EitherWay the request test runs first, and even its Maybe is final; the reply test is
    // reached only when the bytes cannot be a request.
    if (from != TrafficDirection::ModuleToTester) {
        const Match request = MatchRequest(bytes, held, closed);
        if (request != Match::None || from == TrafficDirection::TesterToModule)
            return request;
    }
    return MatchReply(bytes, held, closed, ackExpected);
}

std::string BytesText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string AddressText(Byte address) {
    char text[16];
    std::snprintf(text, sizeof text, "addr %02X", address);
    return text;
}

std::string StateText(Byte state) {
    char text[16];
    std::snprintf(text, sizeof text, "relays %02X", state);
    return text;
}

// "min 1.2 ms  median 1.4 ms  p99 3.1 ms  max 3.1 ms", each the nearest rank; "none".
std::string ReplyTimesText(std::vector<TrafficTime> times) {
    if (times.empty())
        return "none";
    std::sort(times.begin(), times.end());
    const auto rank = [&](double share) {
        const std::size_t n = times.size();
        // Adding just under one before truncating rounds up without pushing whole numbers higher.
        // Three times give 1.5 + 0.999999, so rank 2, the middle one; four give 2.999999, also
        // rank 2. The clamp keeps the rank between 1 and n before it becomes an index.
        const auto at = static_cast<std::size_t>(share * static_cast<double>(n) + 0.999999);
        return MillisecondsText(times[std::clamp<std::size_t>(at, 1, n) - 1]);
    };
    return "min " + MillisecondsText(times.front()) + "  median " + rank(0.5) + "  p99 " +
           rank(0.99) + "  max " + MillisecondsText(times.back());
}

// "  to module: sent 12, delivered 12, dropped 0, damaged 0, noise arrived 0 bytes  to
// tester: ...", for a relay; nothing for a line that carries one side.
std::string WaysText(const TrafficCounts& counts) {
    if (!counts.ToModule || !counts.ToTester)
        return {};
    const auto way = [](const char* to, const WayCounts& c) {
        return std::string("  to ") + to + ": sent " + std::to_string(c.Sent) + ", delivered " +
               std::to_string(c.Delivered) + ", dropped " + std::to_string(c.Dropped) +
               ", damaged " + std::to_string(c.Damaged) + ", noise arrived " +
               std::to_string(c.NoiseArrived) + " bytes";
    };
    return way("module", *counts.ToModule) + way("tester", *counts.ToTester);
}

} // namespace

// The gap is the longest silence a burst survives: bytes exactly that far apart still join, and
// one tick more separates them.
TrafficDecoder::TrafficDecoder(TrafficTime gap) : gap_(gap) {}

std::vector<std::string> TrafficDecoder::Feed(TrafficDirection from, const Byte* bytes,
                                              std::size_t count, TrafficTime at, int drop) {
    // Expiry must come before the new bytes are appended, since they would renew the burst's last
    // time and join it to bytes from before the silence. It also runs before feeds_ is raised, so
    // a reply completed here does not count as answered in this feed.
    std::vector<std::string> lines = Expire(at);
    ++feeds_;
    if (count == 0)
        return lines;
    const Source source{from, drop};
    Burst& held = burst(source);
    held.bytes.insert(held.bytes.end(), bytes, bytes + count);
    // Each byte gets its own time, kept at the same index as the byte, so a frame spread over
    // several feeds still has a correct start and end. Bytes of one feed share one time.
    held.times.insert(held.times.end(), count, at);
    decode(source, false, lines);
    return lines;
}

// Lists only sources that hold bytes, which is what lets callers use front() and back() on their
// times. The result is a copy, so bursts can be emptied while it is walked.
std::vector<TrafficDecoder::Source> TrafficDecoder::sources() const {
    std::vector<Source> held;
    for (const TrafficDirection from :
         {TrafficDirection::TesterToModule, TrafficDirection::ModuleToTester,
          TrafficDirection::EitherWay}) {
        if (!bursts_[static_cast<int>(from)].bytes.empty())
            held.push_back({from, 0});
    }
    for (const auto& [drop, b] : drops_) {
        if (!b.bytes.empty())
            held.push_back({TrafficDirection::ModuleToTester, drop});
    }
    return held;
}

std::vector<std::string> TrafficDecoder::Expire(TrafficTime now) {
    std::vector<std::string> lines;
    std::vector<Source> stale = sources();
    // Silence is measured from the last byte, not the first, so a long burst that keeps receiving
    // bytes does not expire.
    std::erase_if(stale, [&](Source s) { return now - burst(s).times.back() <= gap_; });
    // The older burst first, so the lines keep the order of the line.
    std::stable_sort(stale.begin(), stale.end(), [this](Source a, Source b) {
        return burst(a).times.front() < burst(b).times.front();
    });
    for (const Source source : stale)
        close(source, lines);
    return lines;
}

// Closes every held burst whatever its age, so an incomplete tail comes out as noise rather than
// being lost at the end.
std::vector<std::string> TrafficDecoder::Finish() {
    std::vector<std::string> lines;
    for (const Source source : sources())
        close(source, lines);
    return lines;
}

// Gives the earliest time at which Expire would close something, or nothing when no bytes are
// held, so a caller can sleep until then.
std::optional<TrafficTime> TrafficDecoder::NextExpiry() const {
    std::optional<TrafficTime> next;
    const auto look = [&](const Burst& b) {
        if (b.bytes.empty())
            return;
        // The extra tick matches the strict comparison in Expire. With a last byte at 1000 and a
        // gap of 500, the burst is still kept at 1500 and closes at 1501.
        const TrafficTime at = b.times.back() + gap_ + TrafficTime(1);
        if (!next || at < *next)
            next = at;
    };
    for (const Burst& b : bursts_)
        look(b);
    for (const auto& held : drops_)
        look(held.second);
    return next;
}

// Formats bytes that are already known to be mixed; they bypass the bursts and are not searched
// for frames. Names are joined as "com1, com2 and com3".
std::string TrafficDecoder::Collision(TrafficTime at, const std::vector<int>& drops,
                                      const std::vector<Byte>& bytes) {
    std::string names;
    for (std::size_t i = 0; i < drops.size(); ++i) {
        names += (i == 0                  ? ""
                  : i + 1 == drops.size() ? " and "
                                          : ", ") +
                 std::string("com") + std::to_string(drops[i]);
    }
    const std::string rest = names + "  " + BytesText(bytes.size()) + " interleaved  " +
                             HexBytesText(bytes.data(), bytes.size());
    if (keepRecords_) {
        record({.At = at,
                .From = TrafficDirection::ModuleToTester,
                .Kind = "collision",
                .Reason = names,
                .Bytes = bytes});
    }
    return TrafficLine(at, TrafficDirection::ModuleToTester, "collision", rest);
}

std::string TrafficDecoder::Lost(TrafficTime at, TrafficDirection from, std::size_t count,
                                 const std::string& why) {
    counts_.LostBytes += count;
    const std::string rest = BytesText(count) + "  " + why;
    if (keepRecords_)
        record({.At = at, .From = from, .Kind = "lost", .Reason = rest});
    return TrafficLine(at, from, "lost", rest);
}

std::string TrafficDecoder::Fault(TrafficTime at, TrafficDirection from, const std::string& what) {
    ++counts_.Faults;
    if (keepRecords_)
        record({.At = at, .From = from, .Kind = "fault", .Fault = what});
    return TrafficLine(at, from, "fault", what);
}

// Creates both sets of counters, and sets them back to zero if they exist. Their presence is what
// makes the summary show the two ways.
void TrafficDecoder::CountWays() {
    counts_.ToModule.emplace();
    counts_.ToTester.emplace();
}

// The reference points into counts_, so the caller updates the live counters. Anything other than
// ModuleToTester is counted as going to the module.
WayCounts& TrafficDecoder::Way(TrafficDirection from) {
    if (!counts_.ToModule || !counts_.ToTester)
        CountWays();
    return from == TrafficDirection::ModuleToTester ? *counts_.ToTester : *counts_.ToModule;
}

// Undoes the effect of a reply that was decoded but did not reach the tester: the request becomes
// pending again and can still be answered or reported as unanswered.
void TrafficDecoder::Undelivered(TrafficDirection from) {
    if (counts_.ToModule)
        ++Way(from).Dropped;
    // The undo is allowed only for a reply decoded in the current feed and with no newer request
    // pending. Otherwise restoring the old request would overwrite the newer one or take back an
    // answer from an earlier feed.
    if (from != TrafficDirection::ModuleToTester || !answered_ || answeredIn_ != feeds_ ||
        unanswered_)
        return;
    unanswered_ = answered_->request;
    if (answered_->acknowledged)
        --counts_.AcknowledgedCommands;
    // The last time belongs to this answer, because answered_ is set only for a reply that also
    // added a time, and any later reply replaces or clears it.
    replyTimes_.pop_back(); // the tester never had it
    answered_.reset();
}

void TrafficDecoder::record(TrafficRecord&& record) {
    records_.push_back(std::move(record));
}

TrafficCounts TrafficDecoder::Counts() const {
    // The request still pending is added to a copy. It may yet be answered, so counting it in
    // counts_ would make repeated calls add it again and leave it wrong after a reply.
    TrafficCounts counts = counts_;
    if (unanswered_)
        ++counts.UnansweredRequests;
    return counts;
}

std::string TrafficDecoder::Summary(TrafficTime at) const {
    const TrafficCounts counts = Counts();
    const auto field = [](const char* name, std::size_t value) {
        return std::string("  ") + name + " " + std::to_string(value);
    };
    return TrafficClockText(at) + "  summary" + field("requests", counts.Requests) +
           field("replies", counts.Replies) +
           field("acknowledged commands", counts.AcknowledgedCommands) +
           field("unanswered requests", counts.UnansweredRequests) +
           field("noise bytes", counts.NoiseBytes) + field("lost bytes", counts.LostBytes) +
           field("faults", counts.Faults) + WaysText(counts) + "  reply times " +
           ReplyTimesText(replyTimes_);
}

// Decoding with closed set leaves the burst empty: no match can answer Maybe any more, so whatever
// is not a frame goes out as noise.
void TrafficDecoder::close(Source source, std::vector<std::string>& lines) {
    decode(source, true, lines);
}

// The length a reply starting at a header should have: what the last request asks for, else
// a status when that many bytes are there.
std::size_t TrafficDecoder::replyLength() const {
    return expect_ == Expect::Ack ? AckFrameLength : StatusFrameLength;
}

// Compares a reply with the pending request without rejecting it; mismatches become flags in the
// line. With no request pending the time stays unset, which callers show as "no request". The
// request itself is left for decode to clear, since it is still needed there.
TrafficDecoder::ReplyCheck TrafficDecoder::checkReply(const Byte* frame, bool ack,
                                                      TrafficTime end) {
    ReplyCheck check;
    if (!unanswered_)
        return check;
    // Measured from the last byte of the request to the last byte of the reply, so it includes the
    // time the reply took to arrive.
    check.took = end - unanswered_->end;
    replyTimes_.push_back(*check.took);
    if (frame[AddressOffset] != unanswered_->address)
        check.flags.push_back("asked " + AddressText(unanswered_->address));
    // An ack belongs to a command and a status to a poll. The relay state is compared only when
    // the kind is right, as a status has no echoed command to check.
    if (ack != unanswered_->command) {
        check.flags.push_back(std::string("wrong length for a ") +
                              (unanswered_->command ? "command" : "poll"));
    } else if (ack && frame[AckStateOffset] != unanswered_->relays) {
        check.flags.push_back("asked " + StateText(unanswered_->relays));
    }
    return check;
}

// Finds frames in order from the start of the burst, reports what lies between them as noise, and
// removes what it used. Unfinished bytes stay for the next call unless closed is set.
void TrafficDecoder::decode(Source source, bool closed, std::vector<std::string>& lines) {
    const TrafficDirection from = source.from;
    const int drop = source.drop;
    Burst& held = burst(source);
    // This pointer and the frame pointers made from it stay valid because the burst is not changed
    // until the erasure at the end.
    const Byte* bytes = held.bytes.data();
    const std::size_t count = held.bytes.size();
    std::size_t done = 0;

    // A header this side can carry starts at p (its first byte alone at the end of what is
    // held may be one): the length its frame should have, else 0.
    const auto headerAt = [&](std::size_t p) -> std::size_t {
        const std::size_t left = count - p;
        if (from != TrafficDirection::ModuleToTester && HeaderMaybe(bytes + p, left, RequestHeader))
            return RequestFrameLength;
        if (from != TrafficDirection::TesterToModule && HeaderMaybe(bytes + p, left, ReplyHeader)) {
            // Before any request has set an expectation, fewer bytes than a status needs are
            // judged as an ack; this length serves only to explain noise, not to accept a frame.
            return expect_ == Expect::Unknown && left < StatusFrameLength ? AckFrameLength
                                                                          : replyLength();
        }
        return 0;
    };
    // Bytes up to `end` make no frame: they go out in runs of one reason each. Unless `all`,
    // a run that bytes still to come could join is held.
    const auto noise = [&](std::size_t end, bool all) {
        while (done < end) {
            std::size_t n = 0;
            std::string why;
            bool final = true;
            if (const std::size_t length = headerAt(done)) {
                // Another header inside the expected length means this frame was broken off, so
                // the run stops there and the next header gets a run of its own.
                std::size_t next = done + 1;
                while (next < end && next < done + length && !headerAt(next))
                    ++next;
                if (next < end && next < done + length) {
                    n = next - done;
                    why = "cut short by the next header";
                } else if (done + length <= end) {
                    // The full length is present with no other header inside, so the checksum must
                    // be what failed. The last byte is shown beside the value computed over the
                    // bytes before it.
                    n = length;
                    char text[48];
                    std::snprintf(text, sizeof text, "checksum %02X, expected %02X",
                                  bytes[done + length - 1], Checksum(bytes + done, length - 1));
                    why = text;
                } else {
                    n = end - done;
                    why = end < count ? "cut short by the next header" : "cut short by a silence";
                    // When the run ends before the held bytes do, a possible frame follows and
                    // nothing can extend it. At the very end it is final only if the burst is
                    // closed.
                    final = end < count || closed;
                }
            } else {
                std::size_t next = done + 1;
                while (next < end && next - done < NoiseLineBytes && !headerAt(next))
                    ++next;
                n = next - done;
                why = "no header";
                // A run without a header is settled once something follows it, it has reached the
                // line limit, or no more bytes can come. So 40 such bytes give a line of 32 at
                // once, and the other 8 wait.
                final = next < count || n == NoiseLineBytes || closed;
            }
            // Stopping here leaves done at the start of the run, so its bytes stay in the burst
            // and are judged again when more arrive.
            if (!all && !final)
                break;
            lines.push_back(TrafficLine(
                held.times[done], from, "noise",
                BytesText(n) + "  " + why + "  " + HexBytesText(bytes + done, n), drop));
            if (keepRecords_) {
                record({.At = held.times[done],
                        .From = from,
                        .Drop = drop,
                        .Kind = "noise",
                        .Reason = why,
                        .Bytes = std::vector<Byte>(bytes + done, bytes + done + n)});
            }
            counts_.NoiseBytes += n;
            done += n;
        }
    };

    while (done < count) {
        std::size_t at = done;
        Match match = Match::None;
        // The first position that is not ruled out wins, even if it is only Maybe. Later frames
        // then wait behind it, which keeps the output in line order.
        for (; at < count; ++at) {
            match = MatchFrom(from, bytes + at, count - at, closed, expect_ == Expect::Ack);
            if (match != Match::None)
                break;
        }
        if (match == Match::None || match == Match::Maybe) {
            noise(at, closed);
            break;
        }
        // A frame was found, so everything before it is settled and must go out first.
        noise(at, true);
        const Byte* frame = bytes + at;
        const TrafficTime time = held.times[at];
        std::string kind;
        std::string rest = AddressText(frame[AddressOffset]) + "  ";
        std::size_t length = RequestFrameLength;
        TrafficRecord data{.At = time, .Address = frame[AddressOffset]};
        // A reply's time and what is wrong with it for the request it follows, before its bytes.
        const auto reply = [&](bool ack) {
            const ReplyCheck check = checkReply(frame, ack, held.times[at + length - 1]);
            std::string fields = check.took ? "in " + MillisecondsText(*check.took) + "  "
                                            : std::string("no request  ");
            for (const std::string& flag : check.flags)
                fields += flag + "  ";
            if (keepRecords_) {
                data.ReplyTime = check.took;
                data.Reason = check.took ? std::string() : "no request";
                for (const std::string& flag : check.flags)
                    data.Reason += (data.Reason.empty() ? "" : "; ") + flag;
            }
            return fields;
        };
        switch (match) {
        case Match::Request: {
            const TrafficTime end = held.times[at + RequestFrameLength - 1];
            // A new request while one is pending means the old one got no reply. The line is dated
            // at the new request's first byte, and the wait runs from the old request's last byte.
            if (unanswered_) {
                ++counts_.UnansweredRequests;
                const std::string since = MillisecondsText(time - unanswered_->end) +
                                          " since the " +
                                          (unanswered_->command ? "command" : "poll");
                lines.push_back(
                    TrafficLine(time, TrafficDirection::ModuleToTester, "no reply",
                                AddressText(unanswered_->address) + "  " + since + "  " +
                                    HexBytesText(unanswered_->frame.data(), RequestFrameLength)));
                if (keepRecords_) {
                    record({.At = time,
                            .From = TrafficDirection::ModuleToTester,
                            .Kind = "no reply",
                            .Address = unanswered_->address,
                            .Reason = since,
                            .Bytes = std::vector<Byte>(unanswered_->frame.begin(),
                                                       unanswered_->frame.end())});
                }
            }
            if (frame[CommandOffset] == PollCommand) {
                kind = "poll";
                // The expectation outlives the reply and changes only with the next request, so it
                // also guides how a second or late reply is read.
                expect_ = Expect::Status;
            } else {
                kind = "command";
                rest += StateText(frame[CommandOffset]) + "  ";
                data.Relays = frame[CommandOffset];
                expect_ = Expect::Ack;
            }
            ++counts_.Requests;
            Request request{frame[CommandOffset] != PollCommand,
                            frame[AddressOffset],
                            frame[CommandOffset],
                            end,
                            {}};
            // The bytes are copied because the burst drops them after decoding, while a later "no
            // reply" line still has to show them.
            std::copy(frame, frame + RequestFrameLength, request.frame.begin());
            unanswered_ = request;
            break;
        }
        case Match::Status:
            kind = "status";
            length = StatusFrameLength;
            data.Humidity = SignedReading(frame + HumidityOffset);
            data.Temperature = SignedReading(frame + TemperatureOffset);
            data.Relays = frame[StatusStateOffset];
            rest += "humidity " + ReadingText(*data.Humidity) + "  temperature " +
                    ReadingText(*data.Temperature) + "  " + StateText(frame[StatusStateOffset]) +
                    "  " + reply(false);
            break;
        // Only Ack is left here, since None and Maybe ended the loop above.
        default:
            kind = "ack";
            length = AckFrameLength;
            data.Relays = frame[AckStateOffset];
            rest += StateText(frame[AckStateOffset]) + "  " + reply(true);
            // Counts a command only when the ack echoes the relay state that was asked for. It
            // reads the pending request, so it must come before the reset below.
            if (unanswered_ && unanswered_->command && unanswered_->relays == frame[AckStateOffset])
                ++counts_.AcknowledgedCommands;
            break;
        }
        if (match != Match::Request) {
            ++counts_.Replies;
            // A reply without a pending request clears the old answer too, so Undelivered cannot
            // take back an earlier one in its place.
            answered_.reset();
            if (unanswered_) {
                const bool acknowledged = match == Match::Ack && unanswered_->command &&
                                          unanswered_->relays == frame[AckStateOffset];
                // The whole request is kept, with whether it was counted as acknowledged, so
                // Undelivered can restore exactly what this reply changed.
                answered_ = Answered{*unanswered_, acknowledged};
                answeredIn_ = feeds_;
            }
            unanswered_.reset();
        }
        // Heard both ways, a frame goes the way its header says.
        const TrafficDirection way = match == Match::Request ? TrafficDirection::TesterToModule
                                                             : TrafficDirection::ModuleToTester;
        // Drop numbers name the sender of a reply, so a request goes out with 0.
        const int by = way == TrafficDirection::ModuleToTester ? drop : 0;
        lines.push_back(TrafficLine(time, way, kind, rest + HexBytesText(frame, length), by));
        if (keepRecords_) {
            data.From = way;
            data.Drop = by;
            data.Kind = kind;
            data.Bytes.assign(frame, frame + length);
            record(std::move(data));
        }
        // The search resumes right after the frame, so several frames in one burst are decoded in
        // a single call.
        done = at + length;
    }
    // Bytes and times must lose the same number of elements, or the remaining bytes would carry
    // the wrong times.
    held.bytes.erase(held.bytes.begin(), held.bytes.begin() + static_cast<std::ptrdiff_t>(done));
    held.times.erase(held.times.begin(), held.times.begin() + static_cast<std::ptrdiff_t>(done));
}

// Takes microseconds and drops trailing zeros: 1200 gives "1.2 ms" and 3000 gives "3 ms". The sign
// is written separately, because -50 divided by 1000 is 0 and would lose it.
std::string MillisecondsText(TrafficTime time) {
    const long long us = time.count();
    char text[48];
    std::snprintf(text, sizeof text, "%s%lld.%03lld", us < 0 ? "-" : "", std::llabs(us) / 1000,
                  std::llabs(us) % 1000);
    std::string out = text;
    // The decimal point stops this loop, so the zeros of a whole number such as 10 survive.
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.')
        out.pop_back();
    return out + " ms";
}

// Times before zero show as 00:00:00.000, and the hours start again after 24. For example,
// 3661234000 microseconds give 01:01:01.234.
std::string TrafficClockText(TrafficTime at) {
    const long long ms = std::max<long long>(0, at.count() / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3'600'000 % 24,
                  ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
}

std::string HexBytesText(const Byte* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 3);
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Builds the fixed columns of a log line: clock, direction, padded kind, then the details. A drop
// number replaces "module" only on the way to the tester.
std::string TrafficLine(TrafficTime at, TrafficDirection from, const std::string& kind,
                        const std::string& rest, int drop) {
    std::string line = TrafficClockText(at);
    if (drop > 0 && from == TrafficDirection::ModuleToTester) {
        const std::string by = "com" + std::to_string(drop);
        line += "  " + by + " → tester  ";
        line.append(by.size() < 6 ? 6 - by.size() : 0, ' '); // as wide as "module"
    } else if (from == TrafficDirection::TesterToModule) {
        line += "  tester → module  ";
    } else if (from == TrafficDirection::ModuleToTester) {
        line += "  module → tester  ";
    } else {
        line += "  on the line      "; // as wide as the arrows
    }
    line += kind;
    line.append(kind.size() < KindWidth ? KindWidth - kind.size() : 0, ' ');
    line += "  ";
    line += rest;
    return line;
}

const char* const TrafficCsvHeader =
    "time,direction,kind,address,humidity,temperature,relays,reply_ms,reason,fault,bytes\r\n";

// Quotes a field only if it holds a comma, quote or line break, and doubles each quote inside, so
// a"b becomes "a""b".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + '"';
}

std::string DirectionText(TrafficDirection from, int drop) {
    if (drop > 0 && from == TrafficDirection::ModuleToTester)
        return "com" + std::to_string(drop) + " to tester";
    switch (from) {
    case TrafficDirection::TesterToModule:
        return "tester to module";
    case TrafficDirection::ModuleToTester:
        return "module to tester";
    case TrafficDirection::EitherWay:
        break;
    }
    return "on the line";
}

// The order of the fields must match TrafficCsvHeader. Values a record does not have become empty
// fields, so every row keeps the same number of columns.
std::string TrafficCsvRow(const std::string& when, const TrafficRecord& record) {
    const auto hex = [](const std::optional<Byte>& byte) {
        return byte ? HexBytesText(&*byte, 1) : std::string();
    };
    const auto reading = [](const std::optional<int>& tenths) {
        return tenths ? ReadingText(*tenths) : std::string();
    };
    std::string replyMs;
    if (record.ReplyTime) {
        replyMs = MillisecondsText(*record.ReplyTime);
        // The column name already gives the unit, so the three characters MillisecondsText adds
        // are cut off.
        replyMs.resize(replyMs.size() - 3); // " ms"
    }
    const std::string fields[] = {when,
                                  DirectionText(record.From, record.Drop),
                                  record.Kind,
                                  hex(record.Address),
                                  reading(record.Humidity),
                                  reading(record.Temperature),
                                  hex(record.Relays),
                                  replyMs,
                                  record.Reason,
                                  record.Fault,
                                  HexBytesText(record.Bytes.data(), record.Bytes.size())};
    std::string row;
    // Comparing addresses finds the first element, the only one without a comma before it.
    for (const std::string& field : fields)
        row += (&field == fields ? "" : ",") + CsvField(field);
    return row + "\r\n";
}

// Shows tenths with one decimal: 235 gives "23.5". The sign is handled apart from the digits,
// because -5 has a whole part of 0 and must still read "-0.5".
std::string ReadingText(int tenths) {
    const int whole = tenths < 0 ? -tenths : tenths;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) about a text literal joined to a
    // temporary string, a false alarm in its own string code.
    std::string text = tenths < 0 ? "-" : "";
    text += std::to_string(whole / 10);
    text += '.';
    text += static_cast<char>('0' + whole % 10);
    return text;
}

} // namespace velmor
