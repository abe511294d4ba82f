// fuzz_fault_engine: the fault rules as velmor-line reads them and the engine that applies them.
// The input's first byte gives the length of a rule text that follows it (what ParseFaults is
// given); the next byte is the seed. The rest is a script for one way of the line: frames of 1
// to 16 bytes handed in at the script's times, noise asked for when due, and a consumer that
// takes what has come due, so that what waits on the line rises and falls. Checked:
// - a rule text is read into rules, or refused with a reason of one line; a module's rules
//   (5:mute) name an address from 1 to 1F, and are played on top of the replies' own;
// - writes come in time order, never before the frame or burst that made them, and nothing
//   overtakes what an earlier frame or burst wrote;
// - every byte of a frame is written or the frame's loss is said (dropped, swallowed,
//   skipped), and a corruption changes exactly one byte, said with the byte's place;
// - what waits on the line never goes past the line's limit: a burst or frame that would is
//   skipped, and said (the script says how much the rest of the line holds already, and
//   bursts are cut to 64 bytes, so that a run stays short);
// - the same seed and script give the same writes and notes.
#include "fuzz/FuzzCheck.h"

#include "line/Faults.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

using namespace velmor;
using namespace velmor::fuzz;

namespace {

struct Event {
    FaultTime At;
    std::vector<FaultWrite> Writes;
    std::vector<std::string> Notes;
};

bool Said(const std::vector<std::string>& notes, const char* what) {
    for (const std::string& note : notes)
        if (note.find(what) != std::string::npos)
            return true;
    return false;
}

std::size_t ByteCount(const std::vector<FaultWrite>& writes) {
    std::size_t n = 0;
    for (const FaultWrite& w : writes)
        n += w.Bytes.size();
    return n;
}

// One way played through a script; every outcome checked and kept, for the replay.
std::vector<Event> Play(const FaultWayRules& rules, std::uint64_t seed, Script script) {
    FaultyWay way(rules, seed, 1);
    std::vector<Event> events;
    // Written by the engine and not yet taken by the consumer: when due, and how many bytes.
    std::deque<std::pair<FaultTime, std::size_t>> waiting;
    // What the rest of the line already holds, from the script: so that the line's limit is
    // reached within a short script, with bursts kept short so that a run stays fast.
    std::size_t queued = std::size_t{script.Next()} * 256;
    FaultTime now{0};
    FaultTime last{0};
    int steps = 0;
    while (!script.Done() && ++steps < 64) {
        const Byte op = script.Next();
        now += FaultTime(static_cast<long>(script.Next()) * 250);
        while (!waiting.empty() && waiting.front().first <= now) {
            queued -= waiting.front().second;
            waiting.pop_front();
        }
        FUZZ_CHECK(queued <= FaultQueueLimit);
        FaultOutcome out;
        if (op % 4 == 3) {
            out = way.Noise(now, queued);
            if (!out.Writes.empty()) {
                FUZZ_CHECK(out.Writes.size() == 1);
                FUZZ_CHECK(out.Writes[0].Bytes.size() == rules.NoiseBytes);
                FUZZ_CHECK(out.Notes.size() == 1 && Said(out.Notes, "noise burst of "));
            } else if (!out.Notes.empty()) {
                FUZZ_CHECK(out.Notes.size() == 1 && Said(out.Notes, " skipped: "));
                FUZZ_CHECK(queued + rules.NoiseBytes > FaultQueueLimit);
            }
        } else {
            const Bytes frame = script.Take(1 + script.Next() % 16);
            if (frame.empty())
                break;
            out = way.Frame(frame.data(), frame.size(), now, queued);
            const std::size_t written = ByteCount(out.Writes);
            if (written == 0) {
                FUZZ_CHECK(Said(out.Notes, "dropped") || Said(out.Notes, "swallowed") ||
                           Said(out.Notes, " skipped: "));
            } else {
                FUZZ_CHECK(written == frame.size());
                Bytes joined;
                for (const FaultWrite& w : out.Writes)
                    joined.insert(joined.end(), w.Bytes.begin(), w.Bytes.end());
                std::size_t changed = 0;
                for (std::size_t i = 0; i < frame.size(); ++i)
                    changed += joined[i] != frame[i];
                FUZZ_CHECK(changed == (Said(out.Notes, "corrupted byte ") ? 1u : 0u));
                FUZZ_CHECK(out.Writes.size() == 1 || Said(out.Notes, "split in "));
            }
        }
        for (const FaultWrite& w : out.Writes) {
            FUZZ_CHECK(!w.Bytes.empty());
            FUZZ_CHECK(w.At >= now);
            FUZZ_CHECK(w.At >= last);
            last = w.At;
            waiting.emplace_back(w.At, w.Bytes.size());
            queued += w.Bytes.size();
        }
        FUZZ_CHECK(queued <= FaultQueueLimit);
        events.push_back({now, std::move(out.Writes), std::move(out.Notes)});
    }
    return events;
}

bool Same(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Notes != b[i].Notes || a[i].Writes.size() != b[i].Writes.size())
            return false;
        for (std::size_t w = 0; w < a[i].Writes.size(); ++w) {
            if (a[i].Writes[w].At != b[i].Writes[w].At ||
                a[i].Writes[w].Bytes != b[i].Writes[w].Bytes)
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    const Bytes text = script.Take(script.Next() % 64);
    std::string error;
    const std::optional<FaultRules> rules =
        ParseFaults(std::string(text.begin(), text.end()), error);
    if (!rules) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(error.empty());
    const std::uint64_t seed = script.Next();
    const Bytes rest = script.Take(script.Left());
    // Each way, and the replies of each module a rule names.
    std::vector<FaultWayRules> ways = {rules->Requests, rules->Replies};
    for (const auto& module : rules->ModuleReplies) {
        FUZZ_CHECK(module.first >= 0x01 && module.first <= 0x1F);
        ways.push_back(RepliesOf(*rules, module.first));
    }
    for (FaultWayRules way : ways) {
        if (!way.Any())
            continue;
        way.NoiseBytes = std::min<std::size_t>(way.NoiseBytes, 64);
        const std::vector<Event> first = Play(way, seed, Script(rest.data(), rest.size()));
        const std::vector<Event> again = Play(way, seed, Script(rest.data(), rest.size()));
        FUZZ_CHECK(Same(first, again));
    }
    return 0;
}
