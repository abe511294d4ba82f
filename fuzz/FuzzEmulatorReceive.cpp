// fuzz_emulator_receive: the emulated switch on a scripted line. The first byte of an input
// picks one of two games.
//
// Even: a script of byte arrivals, receive calls (Count 0 when nothing waits), clock advances
// either side of the 100 ms silence, key presses, and changes of the inputs and the address.
// A model of the module, kept beside it from the bytes alone, says after every step what the
// store must hold, which reply must have gone out and what the state, key memories and lamps
// must be; the switch must agree at every step. The script ends with the recovery promise:
// after a silence, a whole request in any pieces is answered once.
//
// Odd: the same stream of 5-byte units, one run with each unit in a call of its own and one
// with the units cut anywhere inside, with Count-0 calls and gaps of up to 100 ms between the
// pieces and any gap between units. Both runs must send the same replies and end in the same
// state. Calls that carry the end of one unit and the start of the next are left out on
// purpose: a reply drops what came with its request, so there the cut does matter.
#include "emulator/EmulatedSwitch.h"
#include "fuzz/FuzzCheck.h"

#include <chrono>
#include <cstring>
#include <optional>

using namespace velmor;
using namespace velmor::emulator;
using namespace velmor::fuzz;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::duration Silence = 100ms;

// The module as its description has it, in its own words.
struct Model {
    Bytes held;
    Clock::time_point lastArrival{};
    Byte state = 0;
    bool key1 = false, key2 = false;
    TColor lamp1 = clRed, lamp2 = clRed;
    Byte address = 0;
    std::int32_t humidity = 50, temperature = 25;

    static bool SumsToZero(const Bytes& bytes, std::size_t length) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < length; ++i)
            sum += bytes[i];
        return sum % 256 == 0;
    }

    // One receive call with `arrived` (all that was announced) at `now`; the reply, if any.
    std::optional<Bytes> Receive(const Bytes& arrived, Clock::time_point now) {
        if (!arrived.empty()) {
            if (!held.empty() && now - lastArrival > Silence)
                held.clear();
            lastArrival = now;
        }
        for (Byte b : arrived)
            if (held.size() < RxBufferSize)
                held.push_back(b);
        if (held.size() < 5)
            return std::nullopt;
        if (!SumsToZero(held, 5)) {
            held.clear();
            return std::nullopt;
        }
        const Byte command = held[3];
        held.clear();
        if (command == 0xFF) {
            const auto h = static_cast<std::uint16_t>(static_cast<std::int64_t>(humidity) * 10);
            const auto t = static_cast<std::uint16_t>(static_cast<std::int64_t>(temperature) * 10);
            return Sealed(
                {0xDC, 0xBA, address, Byte(h >> 8), Byte(h), Byte(t >> 8), Byte(t), state});
        }
        state = command;
        lamp1 = (command & 1) ? clLime : clRed;
        lamp2 = (command == 2 || command == 3) ? clLime : clRed;
        return Sealed({0xDC, 0xBA, address, command});
    }

    void Key(int which) {
        bool& memory = which == 1 ? key1 : key2;
        const Byte bit = which == 1 ? 1 : 2;
        memory = !memory;
        state = memory ? Byte(state | bit) : Byte(state & ~bit);
        (which == 1 ? lamp1 : lamp2) = memory ? clLime : clRed;
    }
};

// The switch on its line with the clock the script moves.
struct Bench {
    ScriptLine line;
    Clock::time_point now = Clock::time_point{} + 24h;
    EmulatedSwitch module{line, [this] { return now; }};
    std::int32_t humidity = 50, temperature = 25;
    int lampNotices = 0;

    Bench() {
        module.Humidity = [this] { return humidity; };
        module.Temperature = [this] { return temperature; };
        module.OnLampsChanged = [this] { ++lampNotices; };
    }

    // Announces everything waiting, as the port does; returns the replies the call wrote.
    std::vector<Bytes> Call() {
        const std::size_t before = line.written.size();
        module.AfComPort1DataRecived(line.Waiting());
        FUZZ_CHECK(line.Waiting() == 0); // every announced byte is read
        FUZZ_CHECK(module.RxCount >= 0);
        FUZZ_CHECK(module.RxCount <= static_cast<std::int32_t>(RxBufferSize));
        FUZZ_CHECK(module.RxCount < 5); // a complete request never stays held
        return {line.written.begin() + static_cast<std::ptrdiff_t>(before), line.written.end()};
    }
};

void CheckAgainst(const Bench& bench, const Model& model) {
    const EmulatedSwitch& m = bench.module;
    FUZZ_CHECK(m.RxCount == static_cast<std::int32_t>(model.held.size()));
    FUZZ_CHECK(std::equal(model.held.begin(), model.held.end(), m.RxBuffer.begin()));
    FUZZ_CHECK(m.SwitchState == model.state);
    FUZZ_CHECK(m.Key1On == model.key1 && m.Key2On == model.key2);
    FUZZ_CHECK(m.Lamp1 == model.lamp1 && m.Lamp2 == model.lamp2);
}

void PlayScript(Script& script) {
    Bench bench;
    Model model;
    Bytes arrived; // since the last call

    const auto call = [&] {
        const TColor lamp1 = model.lamp1, lamp2 = model.lamp2;
        const int notices = bench.lampNotices;
        const std::vector<Bytes> replies = bench.Call();
        const std::optional<Bytes> expected = model.Receive(arrived, bench.now);
        arrived.clear();
        FUZZ_CHECK(replies.size() == (expected ? 1u : 0u));
        if (expected)
            FUZZ_CHECK(replies.front() == *expected);
        const bool lampsChanged = lamp1 != model.lamp1 || lamp2 != model.lamp2;
        FUZZ_CHECK(bench.lampNotices - notices == (lampsChanged ? 1 : 0));
        CheckAgainst(bench, model);
    };
    const auto arrive = [&](const Bytes& bytes) {
        bench.line.Arrive(bytes);
        arrived.insert(arrived.end(), bytes.begin(), bytes.end());
    };

    while (!script.Done()) {
        const Byte op = script.Next();
        if (op < 0x80) {
            arrive(script.Take((op & 0x3F) + 1u));
            if (op < 0x40)
                call();
        } else if (op < 0xC0) {
            bench.now += (op & 0x3F) * 2ms; // 0 to 126 ms: 100 ms itself is not a silence
        } else {
            switch (op) {
            case 0xC0:
                call();
                break;
            case 0xC1:
            case 0xC2: {
                const TColor lamp1 = model.lamp1, lamp2 = model.lamp2;
                const int notices = bench.lampNotices;
                const std::size_t written = bench.line.written.size();
                op == 0xC1 ? bench.module.Button2Click() : bench.module.Button3Click();
                model.Key(op == 0xC1 ? 1 : 2);
                FUZZ_CHECK(bench.line.written.size() == written); // a key sends nothing
                const bool lampsChanged = lamp1 != model.lamp1 || lamp2 != model.lamp2;
                FUZZ_CHECK(bench.lampNotices - notices == (lampsChanged ? 1 : 0));
                CheckAgainst(bench, model);
                break;
            }
            case 0xC3:
                bench.now += Silence + 1ns;
                break;
            case 0xC4:
                bench.now += 1s;
                break;
            case 0xC5:
                bench.humidity = model.humidity = script.NextInt32();
                break;
            case 0xC6:
                bench.temperature = model.temperature = script.NextInt32();
                break;
            case 0xC7:
                model.address = script.Next();
                bench.module.SetModuleAddress(model.address);
                break;
            case 0xC8: // a request with its checksum right, so that whole ones come often
                arrive(Sealed(script.Take(4)));
                call();
                break;
            case 0xC9: // a flood: more than the store holds, in one call
                arrive(Bytes(300, script.Next()));
                call();
                break;
            default:
                break;
            }
        }
    }
    call(); // what arrived last

    // After whatever came before, a silence and then a whole request, in pieces with gaps up
    // to 100 ms, is answered exactly once, at its fifth byte.
    bench.now += Silence + 1ms;
    const Bytes poll = Sealed({0xAB, 0xCD, 0x01, 0xFF});
    std::size_t sent = 0;
    for (Byte cut : {Byte(1), Byte(3), Byte(5)}) {
        bench.line.Arrive(
            Bytes(poll.begin() + static_cast<std::ptrdiff_t>(sent), poll.begin() + cut));
        sent = cut;
        const std::vector<Bytes> replies = bench.Call();
        FUZZ_CHECK(replies.size() == (sent == 5 ? 1u : 0u));
        if (sent == 5)
            FUZZ_CHECK(replies.front().size() == StatusFrameLength &&
                       replies.front()[7] == bench.module.SwitchState);
        bench.now += Silence;
    }
}

// The cut game: units of 5 bytes and key presses, delivered whole or in pieces.
struct Unit {
    Bytes bytes;
    Byte plan = 0;
    int key = 0; // instead of a unit: a key press
    Clock::duration gapBefore{};
};

struct Outcome {
    std::vector<Bytes> written;
    Byte state;
    bool key1, key2;
    TColor lamp1, lamp2;
    std::int32_t rxCount;
    bool operator==(const Outcome&) const = default;
};

Outcome Deliver(const std::vector<Unit>& units, Byte address, std::int32_t humidity,
                std::int32_t temperature, bool cut) {
    Bench bench;
    bench.module.SetModuleAddress(address);
    bench.humidity = humidity;
    bench.temperature = temperature;
    for (const Unit& unit : units) {
        if (unit.key) {
            unit.key == 1 ? bench.module.Button2Click() : bench.module.Button3Click();
            continue;
        }
        if (!cut) {
            bench.line.Arrive(unit.bytes);
            bench.Call();
            FUZZ_CHECK(bench.module.RxCount == 0);
            continue;
        }
        bench.now += unit.gapBefore;
        static constexpr Clock::duration PieceGaps[] = {0ms, 1ms, 50ms, Silence};
        const Clock::duration gap = PieceGaps[unit.plan >> 6];
        if (unit.plan & 0x10)
            bench.Call(); // nothing waiting: Count 0
        std::size_t from = 0;
        for (std::size_t end = 1; end <= 5; ++end) {
            if (end < 5 && !(unit.plan & (1u << (end - 1))))
                continue;
            bench.line.Arrive(Bytes(unit.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                    unit.bytes.begin() + static_cast<std::ptrdiff_t>(end)));
            from = end;
            bench.Call();
            bench.now += gap;
        }
        if (unit.plan & 0x20)
            bench.Call();
        FUZZ_CHECK(bench.module.RxCount == 0);
    }
    const EmulatedSwitch& m = bench.module;
    return {bench.line.written, m.SwitchState, m.Key1On, m.Key2On, m.Lamp1, m.Lamp2, m.RxCount};
}

void PlayCuts(Script& script) {
    const Byte address = script.Next();
    const std::int32_t humidity = script.NextInt32();
    const std::int32_t temperature = script.NextInt32();
    std::vector<Unit> units;
    std::size_t whole = 0;
    while (!script.Done() && units.size() < 64) {
        const Byte op = script.Next();
        Unit unit;
        if (op & 0x80) {
            if (op == 0x80 || op == 0x81) {
                unit.key = op == 0x80 ? 1 : 2;
                units.push_back(unit);
            }
            continue;
        }
        unit.bytes = script.Take(5);
        unit.bytes.resize(5);
        if (op & 0x02)
            unit.bytes[3] = PollCommand;
        if (op & 0x01)
            unit.bytes[4] = Checksum(unit.bytes.data(), 4);
        unit.plan = script.Next();
        unit.gapBefore = script.Next() * 10ms;
        whole += Model::SumsToZero(unit.bytes, 5) ? 1 : 0;
        units.push_back(unit);
    }
    const Outcome inCalls = Deliver(units, address, humidity, temperature, false);
    FUZZ_CHECK(inCalls.written.size() == whole); // every whole unit answered, nothing else
    const Outcome inPieces = Deliver(units, address, humidity, temperature, true);
    FUZZ_CHECK(inPieces == inCalls);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return PlayInput(data, size, PlayCuts, PlayScript);
}
