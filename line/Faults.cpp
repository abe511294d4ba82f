/*
 * Turns the text of --faults into rules and then plays those rules on frames as they leave.
 * ParseFaults splits the text at commas, works out which way each rule is for and lets Apply fill
 * in that way's rules. RulesFor and RepliesOf lay a drop's or a module's own rules over the shared
 * ones, and a FaultyWay is built from the result. Frame and Noise send nothing themselves: they
 * return timed writes and notes for the caller to carry out. The counters, the generator, the time
 * of the last write and the next noise time live in the FaultyWay, so the order of calls decides
 * the outcome.
 */
#include "line/Faults.h"

#include "line/Addresses.h"
#include "line/Printable.h"

#include "line/TrafficDecoder.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace velmor {

// The limits in this text are written by hand and checked separately in ParseFaults and Apply, so
// a changed range has to be changed in both places.
const char* const FaultsUsage =
    "                 RULES is RULE[,RULE...]; a RULE is [tester:|module:|ADDR:|comN:]FAULT,\n"
    "                 for what the tester or the module sends (both when neither is given);\n"
    "                 with --emulate, ADDR: (1 to 1F) for what the module at ADDR sends alone;\n"
    "                 on a line with --drops, comN: for both ways of drop comN alone (2 to\n"
    "                 32); either in the place of the same fault given for every one:\n"
    "                   drop=RATE     drops frames; RATE is P% (a share of the frames,\n"
    "                                 chosen at random) or N (every Nth frame)\n"
    "                   corrupt=RATE  changes one byte of a frame (its checksum fails)\n"
    "                   delay=MS      holds each frame back MS milliseconds\n"
    "                   split=K/MS    writes each frame in K pieces, MS ms apart\n"
    "                   mute          swallows every reply: a module gone silent\n"
    "                   noise=N/MS    writes bursts of N random bytes, on average every\n"
    "                                 MS milliseconds\n"
    "                 e.g. --faults module:drop=25%,tester:corrupt=10 --seed 7,\n"
    "                 --emulate com2 --address 1-9 --faults 5:mute,7:corrupt=10%,delay=20\n";

namespace {

using namespace std::chrono_literals;

bool Number(const std::string& text, unsigned& value) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // The whole text must be digits: "12x" stops early and fails, though value already holds 12 by
    // then, so callers use it only on true. A sign, a blank or a number too big for unsigned fails
    // too.
    return error == std::errc() && at == end && !text.empty();
}

// "20" or "20ms", whole milliseconds.
bool Millis(std::string text, FaultTime& value) {
    // The suffix goes only when something stands before it; "ms" alone stays as it is and fails in
    // Number.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0)
        text.resize(text.size() - 2);
    unsigned ms = 0;
    // The ceiling is one hour, 3,600,000 ms; zero passes, and callers that need more check for it
    // themselves.
    if (!Number(text, ms) || ms > 3'600'000)
        return false;
    value = std::chrono::milliseconds(ms);
    return true;
}

// Fills one of two forms: "25%" sets Share to 0.25, and "3" sets Every to 3. Strikes takes a
// nonzero Every as the sign to count frames, so a share must leave Every at zero.
bool Rate(const std::string& text, FaultRate& rate) {
    if (!text.empty() && text.back() == '%') {
        double share = 0;
        const char* end = text.data() + text.size() - 1;
        const auto [at, error] = std::from_chars(text.data(), end, share);
        // Written as !(share > 0) so that "nan", which from_chars accepts, is refused along with
        // zero and negatives.
        if (error != std::errc() || at != end || text.size() < 2 || !(share > 0) || share > 100)
            return false;
        rate.Share = share / 100;
        return true;
    }
    // Zero is refused because Strikes would read it as "no count given" and go by the share
    // instead.
    return Number(text, rate.Every) && rate.Every >= 1;
}

// "K/MS" into its two halves.
bool Pair(const std::string& text, unsigned& count, FaultTime& time) {
    const std::size_t slash = text.find('/');
    // Splits at the first slash, so "3/10ms" gives 3 and 10 ms, while "3/4/5" fails in Millis. The
    // count's range is left to the caller, as split and noise have different limits.
    return slash != std::string::npos && Number(text.substr(0, slash), count) &&
           Millis(text.substr(slash + 1), time);
}

// One fault into the rules of one way; an error text when it is wrong.
std::string Apply(const std::string& fault, FaultWayRules& way, bool replies) {
    // Returns an empty string on success. Each branch stores into the way only after its value has
    // passed every check, so a refused fault leaves the way's rules as they were.
    const std::size_t equals = fault.find('=');
    const std::string name = fault.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : fault.substr(equals + 1);
    const bool given = equals != std::string::npos;
    const auto twice = [&](bool already) {
        return already ? name + " is given twice for one way" : std::string();
    };
    // Handled before the check for a missing value, since mute is the one fault that has none.
    if (name == "mute") {
        if (given)
            return "mute takes no value";
        if (!replies)
            return "mute is the module's: a tester that sends nothing is tester:drop=100%";
        if (way.Mute)
            return twice(true);
        way.Mute = true;
        return {};
    }
    // Catches both "drop" and "drop="; the branches below can count on a value that is not empty.
    if (!given || value.empty()) {
        return name == "drop" || name == "corrupt" || name == "delay" || name == "split" ||
                       name == "noise"
                   ? name + " wants a value, as in " + name +
                         (name == "split"   ? "=3/10ms"
                          : name == "noise" ? "=8/500ms"
                          : name == "delay" ? "=20ms"
                                            : "=25%")
                   : "unknown fault \"" + name + "\"";
    }
    if (name == "drop" || name == "corrupt") {
        std::optional<FaultRate>& into = name == "drop" ? way.Drop : way.Corrupt;
        if (into)
            return twice(true);
        FaultRate rate;
        if (!Rate(value, rate)) {
            return "a rate is a share from 0 to 100 followed by % (25%) or a whole N for "
                   "every Nth frame (3)";
        }
        into = rate;
        return {};
    }
    if (name == "delay") {
        if (way.Delay)
            return twice(true);
        FaultTime delay{};
        if (!Millis(value, delay)) {
            return "a delay is whole milliseconds (20 or 20ms), at most an hour";
        }
        way.Delay = delay;
        return {};
    }
    if (name == "split") {
        if (way.SplitPieces)
            return twice(true);
        unsigned pieces = 0;
        FaultTime gap{};
        if (!Pair(value, pieces, gap) || pieces < 2 || pieces > 9) {
            return "a split is K/MS, 2 to 9 pieces MS milliseconds apart "
                   "(3/10ms)";
        }
        way.SplitPieces = pieces;
        way.SplitGap = gap;
        return {};
    }
    if (name == "noise") {
        if (way.NoiseBytes)
            return twice(true);
        unsigned bytes = 0;
        FaultTime every{};
        // The lower bound on the interval also keeps NextNoise from drawing out of an empty range.
        if (!Pair(value, bytes, every) || bytes < 1 || bytes > 4096 || every < 1ms) {
            return "noise is N/MS, 1 to 4096 bytes on average every MS "
                   "milliseconds, 1 or more (8/500ms)";
        }
        way.NoiseBytes = bytes;
        way.NoiseEvery = every;
        return {};
    }
    return "unknown fault \"" + name + "\"";
}

} // namespace

// Gives the rules for one drop: with "drop=25%,com3:drop=50%", drop 3 gets 50% and drop 4 gets
// 25%. A fault the drop does not name keeps its shared value. The result carries no per-drop or
// per-module rules of its own.
FaultRules RulesFor(const FaultRules& rules, int com) {
    FaultRules out{rules.Requests, rules.Replies, {}, {}};
    for (const DropFaultRules& own : rules.Drops) {
        if (own.Com != com)
            continue;
        for (auto [into, from] :
             {std::pair{&out.Requests, &own.Requests}, std::pair{&out.Replies, &own.Replies}}) {
            if (from->Drop)
                into->Drop = from->Drop;
            if (from->Corrupt)
                into->Corrupt = from->Corrupt;
            if (from->Delay)
                into->Delay = from->Delay;
            // Pieces and gap move as a pair, or a drop's count could end up with the shared gap.
            if (from->SplitPieces) {
                into->SplitPieces = from->SplitPieces;
                into->SplitGap = from->SplitGap;
            }
            // Mute only adds up: a drop's own rules cannot lift a mute given for every one.
            into->Mute = into->Mute || from->Mute;
            if (from->NoiseBytes) {
                into->NoiseBytes = from->NoiseBytes;
                into->NoiseEvery = from->NoiseEvery;
            }
        }
    }
    return out;
}

// Zero means that no rule names a drop, as ParseFaults accepts none below 2.
int HighestDrop(const FaultRules& rules) {
    int highest = 0;
    for (const DropFaultRules& own : rules.Drops)
        highest = std::max(highest, own.Com);
    return highest;
}

// Stops at the first bad rule, with the reason in error and no rules returned.
std::optional<FaultRules> ParseFaults(const std::string& text, std::string& error) {
    if (text.empty()) {
        error = "--faults wants one rule or more, as in --faults drop=25%";
        return std::nullopt;
    }
    FaultRules rules;
    std::size_t start = 0;
    for (;;) {
        // With no comma left, the end of the text stands in for one. A trailing comma therefore
        // leaves one more rule, an empty one, which is refused below.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string rule = text.substr(start, comma - start);
        const std::string whole = rule;
        // A rule without a prefix goes to both ways, so "drop=3,tester:drop=4" is refused as given
        // twice: the first rule already filled the tester's way.
        bool requests = true, replies = true;
        FaultWayRules* toWay = &rules.Requests;
        FaultWayRules* fromWay = &rules.Replies;
        std::optional<Byte> module;
        bool drop = false;
        // "comN:", a drop of a multi-drop line.
        if (const std::size_t colon = rule.find(':');
            colon != std::string::npos && colon > 3 && rule.compare(0, 3, "com") == 0 &&
            std::all_of(rule.begin() + 3, rule.begin() + static_cast<long>(colon),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            unsigned com = 0;
            if (!Number(rule.substr(3, colon - 3), com) || com < 2 || com > 32) {
                error = line::Printable("--faults: " + whole +
                                        ": a drop is com2 to com32 (com1 is the tester's)");
                return std::nullopt;
            }
            // Rules for the same drop gather in one entry, so "com3:drop=3,com3:delay=20" gives
            // one drop two faults, and naming a fault twice is noticed.
            auto own = std::find_if(rules.Drops.begin(), rules.Drops.end(),
                                    [&](const DropFaultRules& d) { return d.Com == int(com); });
            if (own == rules.Drops.end()) {
                rules.Drops.push_back({static_cast<int>(com), {}, {}});
                own = rules.Drops.end() - 1;
            }
            toWay = &own->Requests;
            fromWay = &own->Replies;
            drop = true;
            rule.erase(0, colon + 1);
            // Apply refuses mute for requests, so for a drop it goes to the replies alone.
            if (rule == "mute")
                requests = false;
        } else if (colon != std::string::npos) {
            // "5:mute": the played module at that address alone.
            if (const std::optional<int> address = line::HexValue(rule.substr(0, colon), 0xFF)) {
                // The address is read as hexadecimal, so "10:mute" is for the module at 16.
                if (*address < line::MinAddress || *address > line::MaxAddress) {
                    error = line::Printable("--faults: " + whole +
                                            ": a module's address goes from 1 to 1F "
                                            "(hexadecimal)");
                    return std::nullopt;
                }
                module = static_cast<Byte>(*address);
                fromWay = &rules.ModuleReplies[*module];
                requests = false;
                rule.erase(0, colon + 1);
            }
        }
        // Only one prefix is taken. In "5:tester:drop=3" the second one stays in the rule, and
        // Apply reports it as an unknown fault.
        if (!drop && !module) {
            if (rule.rfind("tester:", 0) == 0) {
                replies = false;
                rule.erase(0, 7);
            } else if (rule.rfind("module:", 0) == 0) {
                requests = false;
                rule.erase(0, 7);
            } else if (rule == "mute") {
                requests = false; // the module's alone
            }
        }
        if (rule.empty()) {
            error = line::Printable("--faults " + text + ": an empty rule");
            return std::nullopt;
        }
        std::string why;
        if (requests)
            why = Apply(rule, *toWay, false);
        // Skipped after an error in the first way, so the first reason is the one reported.
        if (why.empty() && replies)
            why = Apply(rule, *fromWay, true);
        if (!why.empty()) {
            error = line::Printable("--faults: " + whole + ": " + why);
            return std::nullopt;
        }
        if (comma == text.size())
            break;
        start = comma + 1;
    }
    return rules;
}

// The same overlay as RulesFor, for one module's replies and by address. A module without rules of
// its own gets the shared replies unchanged.
FaultWayRules RepliesOf(const FaultRules& rules, Byte address) {
    FaultWayRules of = rules.Replies;
    const auto own = rules.ModuleReplies.find(address);
    if (own == rules.ModuleReplies.end())
        return of;
    const FaultWayRules& its = own->second;
    if (its.Drop)
        of.Drop = its.Drop;
    if (its.Corrupt)
        of.Corrupt = its.Corrupt;
    if (its.Delay)
        of.Delay = its.Delay;
    if (its.SplitPieces) {
        of.SplitPieces = its.SplitPieces;
        of.SplitGap = its.SplitGap;
    }
    of.Mute = of.Mute || its.Mute;
    if (its.NoiseBytes) {
        of.NoiseBytes = its.NoiseBytes;
        of.NoiseEvery = its.NoiseEvery;
    }
    return of;
}

// The way number gives each direction its own stream from one seed: ways 0 and 1 of seed 7 start
// from 14 and 15, those of seed 8 from 16 and 17.
FaultyWay::FaultyWay(const FaultWayRules& rules, std::uint64_t seed, int way)
    : rules_(rules), random_(seed * 2 + static_cast<std::uint64_t>(way)) {}

// With Every at 3, calls 3, 6 and 9 strike, and no random number is used. The caller passes a
// separate counter for each fault.
bool FaultyWay::Strikes(const FaultRate& rate, unsigned& counter) {
    if (rate.Every)
        return ++counter % rate.Every == 0;
    // A share as a threshold on 53 bits of the generator, exact for 100%.
    return static_cast<double>(random_() >> 11) < rate.Share * 9007199254740992.0;
}

namespace {
// The note for what did not fit behind what already waits.
std::string SkippedNote(const std::string& what, std::size_t queued) {
    return what + " skipped: " + std::to_string(queued) + " bytes already wait on the line";
}
} // namespace

FaultOutcome FaultyWay::Frame(const Byte* bytes, std::size_t count, FaultTime now,
                              std::size_t queued) {
    FaultOutcome out;
    // Filling the queue exactly to the limit is allowed. A frame skipped here returns before any
    // counter or random choice moves.
    if (queued + count > FaultQueueLimit) {
        out.Notes.push_back(SkippedNote("frame", queued) + "  " + HexBytesText(bytes, count));
        out.Dropped = true;
        return out;
    }
    std::vector<Byte> frame(bytes, bytes + count);
    if (rules_.Mute) {
        out.Notes.push_back("swallowed: the module is silent  " + HexBytesText(bytes, count));
        out.Dropped = true;
        return out;
    }
    // A dropped frame never reaches the corrupt counter. With drop=2 and corrupt=2, frames 2, 4
    // and 6 are dropped, and frames 3 and 7 are corrupted, being the second and fourth to get
    // through.
    if (rules_.Drop && Strikes(*rules_.Drop, dropCount_)) {
        out.Notes.push_back("dropped  " + HexBytesText(bytes, count));
        out.Dropped = true;
        return out;
    }
    FaultWrite::Kind kind = FaultWrite::Kind::Frame;
    // Strikes comes before the test of count, so an empty frame still counts; the test keeps Below
    // from being asked for a place in nothing.
    if (rules_.Corrupt && Strikes(*rules_.Corrupt, corruptCount_) && count > 0) {
        kind = FaultWrite::Kind::Damaged;
        const std::size_t at = Below(count);
        const Byte was = frame[at];
        // The XOR value is 1 to 255 and never 0, so the byte is sure to change: 03 with 01 becomes
        // 02.
        frame[at] = static_cast<Byte>(was ^ (1 + Below(255)));
        char text[96];
        std::snprintf(text, sizeof text, "corrupted byte %zu of %zu (%02X to %02X)  ", at + 1,
                      count, was, frame[at]);
        out.Notes.push_back(text + HexBytesText(frame.data(), count));
    }
    FaultTime at = now;
    if (rules_.Delay) {
        at += *rules_.Delay;
        out.Notes.push_back("delayed " + MillisecondsText(*rules_.Delay) + "  " +
                            HexBytesText(frame.data(), count));
    }
    at = Later(at);
    // A frame of one byte has no place to cut and goes out whole.
    if (rules_.SplitPieces && count >= 2) {
        // Cut at distinct places chosen at random: as many pieces as asked, or one a byte.
        const std::size_t pieces = std::min<std::size_t>(rules_.SplitPieces, count);
        std::vector<std::size_t> cuts;
        // Ends because pieces is at most count, and count bytes have count - 1 distinct places
        // between them.
        while (cuts.size() + 1 < pieces) {
            const std::size_t cut = 1 + Below(count - 1);
            if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end())
                cuts.push_back(cut);
        }
        std::sort(cuts.begin(), cuts.end());
        // The end of the frame closes the last piece. Eight bytes cut at 2 and 5 give 2+3+3,
        // written at the start time, one gap later and two gaps later.
        cuts.push_back(count);
        std::string sizes;
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            out.Writes.push_back({at,
                                  std::vector<Byte>(frame.begin() + static_cast<long>(from),
                                                    frame.begin() + static_cast<long>(cut)),
                                  kind, cut == count});
            if (!sizes.empty())
                sizes += '+';
            sizes += std::to_string(cut - from);
            at += rules_.SplitGap;
            from = cut;
        }
        out.Notes.push_back("split in " + std::to_string(pieces) + " (" + sizes + " bytes), " +
                            MillisecondsText(rules_.SplitGap) + " apart  " +
                            HexBytesText(frame.data(), count));
    } else {
        out.Writes.push_back({at, std::move(frame), kind});
    }
    // After a split this is the time of the last piece, not of the first.
    last_ = out.Writes.back().At;
    return out;
}

// The time is drawn once and then repeated on each call until Noise clears it, so asking often
// does not push the burst away. It lies at least one tick after now.
std::optional<FaultTime> FaultyWay::NextNoise(FaultTime now) {
    if (!rules_.NoiseBytes)
        return std::nullopt;
    if (!noiseAt_) { // from 0 to twice the mean, whole microseconds
        noiseAt_ =
            now + FaultTime(1 + Below(2 * static_cast<std::uint64_t>(rules_.NoiseEvery.count())));
    }
    return noiseAt_;
}

// Gives at most one burst a call, however late the call comes. Mute and drop are not consulted
// here, so a silent module's way can still carry noise.
FaultOutcome FaultyWay::Noise(FaultTime now, std::size_t queued) {
    FaultOutcome out;
    const std::optional<FaultTime> due = NextNoise(now);
    if (!due || *due > now)
        return out;
    // Drawn even when skipped, so that a skip changes none of the choices after it.
    std::vector<Byte> burst(rules_.NoiseBytes);
    for (Byte& b : burst)
        b = static_cast<Byte>(Below(256));
    if (queued + burst.size() > FaultQueueLimit) {
        out.Notes.push_back(
            SkippedNote("noise burst of " + std::to_string(burst.size()) + " bytes", queued));
    } else {
        out.Notes.push_back("noise burst of " + std::to_string(burst.size()) + " bytes  " +
                            HexBytesText(burst.data(), burst.size()));
        out.Writes.push_back({Later(now), std::move(burst), FaultWrite::Kind::Noise});
        last_ = out.Writes.back().At;
    }
    // The next interval is counted from now rather than from the time that was due, so bursts
    // missed during a late call are not made up.
    noiseAt_.reset();
    NextNoise(now);
    return out;
}

} // namespace velmor
