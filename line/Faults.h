// A bad line on purpose: the faults the line injects into the frames it carries, one way or
// both, as a bad cable or module would. A rule set is read from a short text (ParseFaults), and
// each way of the line gets a FaultyWay that takes the frames going that way, one at a time,
// with the time each was read, and answers what to write when, and a line of text for every
// fault it made.
//
// A frame here is what its sender wrote at once (one read of the line): the programs write each
// frame whole. Faults keep the order of what goes one way: a frame held back (delayed, split)
// holds back what follows it, as a slow module delays everything after.
//
// Every choice comes from one seeded generator per way (std::mt19937_64, whose output the
// language fixes), mapped to numbers by our own arithmetic rather than the library's
// distributions, so that a seed gives the same run on every machine and build.
//
// Plain C++ with no Qt and no knowledge of the relay: anything that writes frames one way can
// put them through it.
#pragma once

#include "protocol/Frames.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmor {

using FaultTime = std::chrono::microseconds;

// What a line holds at most on its way to one side, frames and noise alike: past it the sending
// side waits, and a noise burst that would not fit is skipped (and said), so that no rule, with
// however long a delay, makes the line grow without end.
constexpr std::size_t FaultQueueLimit = std::size_t{64} * 1024;

// How often a fault strikes: a share of the frames, or every Nth.
struct FaultRate {
    double Share = 0;   // 0..1, when Every is 0
    unsigned Every = 0; // every Nth frame, when not 0
};

// The faults of one way of the line.
struct FaultWayRules {
    std::optional<FaultRate> Drop;
    std::optional<FaultRate> Corrupt;
    std::optional<FaultTime> Delay;
    unsigned SplitPieces = 0; // 0: no split
    FaultTime SplitGap{};
    bool Mute = false;          // nothing goes this way at all
    std::size_t NoiseBytes = 0; // 0: no noise
    FaultTime NoiseEvery{};     // the mean time between bursts
    bool Any() const { return Drop || Corrupt || Delay || SplitPieces || Mute || NoiseBytes; }
};

// A multi-drop line's rules for one drop: what goes to it, and what it sends.
struct DropFaultRules {
    int Com = 0; // the drop's COM number, 2 to 32
    FaultWayRules Requests;
    FaultWayRules Replies;
};

struct FaultRules {
    FaultWayRules Requests; // tester to module
    FaultWayRules Replies;  // module to tester
    // ADDR: rules, for what the played module at that address sends alone: on top of Replies,
    // each fault named here taking the place of the same fault there.
    std::map<Byte, FaultWayRules> ModuleReplies;
    std::vector<DropFaultRules> Drops; // comN: rules, one entry a drop
};

// The rules for what the played module at `address` sends.
FaultWayRules RepliesOf(const FaultRules& rules, Byte address);

// The rules on the way to and from the drop at COM number `com`: every drop's, with that
// drop's own in the place of the same faults.
FaultRules RulesFor(const FaultRules& rules, int com);

// The rules a text gives, or in `error` why it gives none. See FaultsUsage for the grammar.
std::optional<FaultRules> ParseFaults(const std::string& text, std::string& error);
// The highest COM number a comN: rule names, 0 for none.
int HighestDrop(const FaultRules& rules);

// The grammar, for the usage text.
extern const char* const FaultsUsage;

// What one frame (or one noise burst) became. A write says what its bytes are, so that a line
// can count what reached the far side: a frame as its sender wrote it, a frame the engine
// changed, or noise of the engine's own; the last piece of a split frame ends it.
struct FaultWrite {
    enum class Kind { Frame, Damaged, Noise };
    FaultTime At;
    std::vector<Byte> Bytes;
    Kind What = Kind::Frame;
    bool Ends = true;
};
struct FaultOutcome {
    std::vector<FaultWrite> Writes; // in time order
    std::vector<std::string> Notes; // one for each fault: "dropped  AB CD 01 FF 88"
    bool Dropped = false;           // the frame goes nowhere: dropped, swallowed or skipped
};

class FaultyWay {
public:
    // `way` (0 requests, 1 replies) keeps the two ways' choices apart for one seed.
    FaultyWay(const FaultWayRules& rules, std::uint64_t seed, int way);

    bool Active() const { return rules_.Any(); }
    // A frame read at `now`, going this way, with `queued` bytes already on their way: a frame
    // that would take them past FaultQueueLimit is skipped, with a note that says so.
    FaultOutcome Frame(const Byte* bytes, std::size_t count, FaultTime now, std::size_t queued = 0);
    // When the next noise burst is due; nothing without noise. The first is drawn at the first
    // call, from that time.
    std::optional<FaultTime> NextNoise(FaultTime now);
    // The burst due by `now`, if one is, with `queued` bytes already on their way: a burst that
    // would take them past FaultQueueLimit is skipped, with a note that says so.
    FaultOutcome Noise(FaultTime now, std::size_t queued = 0);

private:
    bool Strikes(const FaultRate& rate, unsigned& counter);
    std::uint64_t Below(std::uint64_t bound) { return bound ? random_() % bound : 0; }
    FaultTime Later(FaultTime at) { return at < last_ ? last_ : at; }

    FaultWayRules rules_;
    std::mt19937_64 random_;
    unsigned dropCount_ = 0;
    unsigned corruptCount_ = 0;
    FaultTime last_{}; // the last write's time: nothing overtakes it
    std::optional<FaultTime> noiseAt_;
};

} // namespace velmor
