// fuzz_tester_receive: the tester's exchange on a scripted line, made afresh for each input,
// with what a window would show kept from its callbacks. No window and no Qt: the exchange is
// the whole of what the tester does with the line. The first byte of an input picks one of two
// games; the next few set where the exchange starts: the relay state byte and its boxes,
// command mode, the message line, the decimal separator and the module address.
//
// Even: a script of ticks, byte arrivals, receive calls and operator clicks on the relay boxes.
// A model of the tester, kept beside it from the bytes alone, says after every step what the
// store must hold, what each tick must send, what the readings, the boxes, RelayState,
// CommandPending and the message line must be, and which boxes must have been set, in which
// order and with command mode as it stood then; the exchange must agree at every step.
//
// Odd: one tick period in polling mode, its bytes once in a single receive call and once cut
// into calls the input chooses (Count-0 calls among them). How a status is cut must not
// matter: when no box changes both end the same; when one does, only command mode and the
// message line may differ, since each further call flips between reading an acknowledgement
// and reading the status again.
#include "fuzz/FuzzCheck.h"

#include "tester/TesterExchange.h"

#include <algorithm>
#include <memory>
#include <string>

using namespace velmor;
using namespace velmor::fuzz;
using velmor::tester::TesterExchange;

namespace {

const std::string Received = "Ответ получен";

// The reading as the tester shows it: whole part without a leading zero, separator, tenths.
std::string TenthsText(unsigned n, const std::string& separator) {
    return (n >= 10 ? std::to_string(n / 10) : std::string()) + separator + std::to_string(n % 10);
}

bool SumsToZero(const Bytes& bytes, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return sum % 256 == 0;
}

struct Start {
    Byte relay = 0;
    bool pending = false;
    bool message = false;
    std::string separator = ".";
    Byte address = 1;
};

// A relay box taking a new state, with command mode as it stood at that moment.
struct Told {
    int box;
    bool checked;
    bool pending;
    bool operator==(const Told&) const = default;
};

// The exchange, its line and what a window would show of it.
struct Bench {
    ScriptLine line;
    TesterExchange exchange{line};
    std::string label3 = "-", label4 = "-", label7;
    bool box[2] = {false, false};
    std::vector<Told> told;

    explicit Bench(const Start& start) {
        exchange.DecimalSeparator = start.separator;
        exchange.OnReadings = [this](const std::string& humidity, const std::string& temperature) {
            label3 = humidity;
            label4 = temperature;
        };
        exchange.OnMessage = [this](std::string_view message) { label7 = message; };
        exchange.OnBoxChecked = [this](int number, bool checked) {
            FUZZ_CHECK(number == 1 || number == 2);
            FUZZ_CHECK(box[number - 1] != checked); // a box is told only of a change
            // The new state is held before the box is told, so that its rule reads it.
            FUZZ_CHECK((number == 1 ? exchange.CheckBox1Checked() : exchange.CheckBox2Checked()) ==
                       checked);
            box[number - 1] = checked;
            told.push_back({number, checked, exchange.CommandPending});
        };
        exchange.SetCheckBox1Checked(start.relay & 1);
        exchange.SetCheckBox2Checked(start.relay & 2);
        exchange.Connect(start.address);
        exchange.RelayState = start.relay;
        exchange.CommandPending = start.pending;
        exchange.CRC();
        label7 = start.message ? Received : std::string();
        told.clear();
    }
};

// The tester as it is meant to behave, from the bytes alone.
struct Model {
    Bytes held;
    Byte relay = 0;
    bool box1 = false, box2 = false;
    bool pending = false;
    Byte address = 1;
    std::string separator;
    std::string label3 = "-", label4 = "-", label7;
    std::vector<Told> told;

    explicit Model(const Start& start)
        : relay(start.relay), box1(start.relay & 1), box2(start.relay & 2), pending(start.pending),
          address(start.address), separator(start.separator),
          label7(start.message ? Received : std::string()) {}

    Bytes Tick() {
        held.clear();
        return Sealed({0xAB, 0xCD, address, pending ? relay : Byte(0xFF)});
    }

    // A box's click handler, run on every change of its state.
    void BoxClick(int box) {
        const Byte bit = box == 1 ? 1 : 2;
        pending = true;
        relay = (box == 1 ? box1 : box2) ? Byte(relay | bit) : Byte(relay & ~bit);
    }
    void SetBox(int box, bool checked) {
        bool& held = box == 1 ? box1 : box2;
        if (held == checked)
            return;
        held = checked;
        told.push_back({box, checked, pending});
        BoxClick(box);
    }

    void Receive(const Bytes& arrived) {
        for (Byte b : arrived)
            if (held.size() < RxBufferSize)
                held.push_back(b);
        if (!pending) {
            if (held.size() < 9 || !SumsToZero(held, 9))
                return;
            label3 = TenthsText(held[3] << 8 | held[4], separator);
            label4 = TenthsText(held[5] << 8 | held[6], separator);
            relay = held[7];
            label7.clear();
            SetBox(1, relay & 1);
            SetBox(2, relay & 2);
            return;
        }
        if (held.size() < 5)
            return;
        if (SumsToZero(held, 5) && held[3] == relay)
            label7 = Received;
        pending = false;
    }
};

Start ReadStart(Script& script) {
    Start start;
    start.relay = script.Next();
    const Byte flags = script.Next();
    start.pending = flags & 1;
    start.message = flags & 2;
    if (flags & 4)
        start.separator = ",";
    start.address = script.Next();
    return start;
}

// Announces everything waiting, as the port does.
void Call(Bench& bench) {
    const std::size_t written = bench.line.written.size();
    bench.exchange.AfComPort1DataRecived(bench.line.Waiting());
    FUZZ_CHECK(bench.line.Waiting() == 0); // every announced byte is read
    FUZZ_CHECK(bench.exchange.RxCount >= 0);
    FUZZ_CHECK(bench.exchange.RxCount <= static_cast<std::int32_t>(RxBufferSize));
    FUZZ_CHECK(bench.line.written.size() == written); // replies are never answered
}

void CheckAgainst(Bench& bench, Model& model) {
    const TesterExchange& exchange = bench.exchange;
    FUZZ_CHECK(exchange.RxCount == static_cast<std::int32_t>(model.held.size()));
    FUZZ_CHECK(std::equal(model.held.begin(), model.held.end(), exchange.RxBuffer.begin()));
    FUZZ_CHECK(exchange.CommandPending == model.pending);
    FUZZ_CHECK(exchange.RelayState == model.relay);
    FUZZ_CHECK(exchange.CheckBox1Checked() == model.box1);
    FUZZ_CHECK(exchange.CheckBox2Checked() == model.box2);
    // What the window shows of the boxes is what the exchange holds.
    FUZZ_CHECK(bench.box[0] == model.box1);
    FUZZ_CHECK(bench.box[1] == model.box2);
    // Each box set in its turn, its rule done before the next: the second of two boxes set
    // by one status finds command mode on.
    FUZZ_CHECK(bench.told == model.told);
    bench.told.clear();
    model.told.clear();
    FUZZ_CHECK(bench.label3 == model.label3);
    FUZZ_CHECK(bench.label4 == model.label4);
    FUZZ_CHECK(bench.label7 == model.label7);
    // The frame is rewritten in place and always kept sealed, by the tick and by each click.
    FUZZ_CHECK(SumsToZero(Bytes(exchange.RequestFrame.begin(), exchange.RequestFrame.end()), 5));
    FUZZ_CHECK(exchange.ModuleAddress() == model.address);
}

void PlayScript(Script& script) {
    const Start start = ReadStart(script);
    Bench bench(start);
    Model model(start);
    Bytes arrived;
    const auto arrive = [&](const Bytes& bytes) {
        bench.line.Arrive(bytes);
        arrived.insert(arrived.end(), bytes.begin(), bytes.end());
    };
    const auto call = [&] {
        const bool wasPending = model.pending;
        Call(bench);
        model.Receive(arrived);
        arrived.clear();
        // Command mode ends only in a call that leaves a whole acknowledgement's worth held.
        if (wasPending && !model.pending)
            FUZZ_CHECK(bench.exchange.RxCount >= 5);
        CheckAgainst(bench, model);
    };

    while (!script.Done()) {
        const Byte op = script.Next();
        if (op < 0x80) {
            arrive(script.Take((op & 0x3F) + 1u));
            if (op < 0x40)
                call();
            continue;
        }
        switch (op) {
        case 0x80:
            call();
            break;
        case 0x81: {
            const bool pending = model.pending;
            bench.exchange.Timer1Timer();
            const Bytes expected = model.Tick();
            FUZZ_CHECK(bench.line.written.size() == 1); // one request per tick, whole
            FUZZ_CHECK(bench.line.written.front() == expected);
            FUZZ_CHECK(bench.line.written.front()[3] ==
                       (pending ? bench.exchange.RelayState : PollCommand));
            bench.line.written.clear();
            CheckAgainst(bench, model);
            break;
        }
        case 0x82:
        case 0x83: { // the operator clicks a box: the window hands its new state over
            const int box = op == 0x82 ? 1 : 2;
            if (box == 1)
                bench.exchange.SetCheckBox1Checked(!bench.exchange.CheckBox1Checked());
            else
                bench.exchange.SetCheckBox2Checked(!bench.exchange.CheckBox2Checked());
            model.SetBox(box, !(box == 1 ? model.box1 : model.box2));
            FUZZ_CHECK(bench.line.written.empty()); // a click sends nothing until the next tick
            CheckAgainst(bench, model);
            break;
        }
        case 0x84: { // a status with its checksum right
            Bytes status{0xDC, 0xBA, model.address};
            const Bytes rest = script.Take(5);
            status.insert(status.end(), rest.begin(), rest.end());
            status.resize(8);
            arrive(Sealed(status));
            break;
        }
        case 0x85: // the acknowledgement the tester waits for
            arrive(Sealed({0xDC, 0xBA, model.address, model.relay}));
            break;
        case 0x86:
            arrive(Sealed({0xDC, 0xBA, model.address, script.Next()}));
            break;
        case 0x87: // a flood: more than the store holds, in one call
            arrive(Bytes(300, script.Next()));
            call();
            break;
        default:
            break;
        }
    }
    call();
}

struct Outcome {
    std::string label3, label4, label7;
    Byte relay;
    bool box1, box2, pending;
    Bytes held;
    bool SameReadings(const Outcome& o) const {
        return label3 == o.label3 && label4 == o.label4 && relay == o.relay && box1 == o.box1 &&
               box2 == o.box2 && held == o.held;
    }
    bool operator==(const Outcome& o) const {
        return SameReadings(o) && label7 == o.label7 && pending == o.pending;
    }
};

Outcome Observe(const Bench& bench) {
    const TesterExchange& exchange = bench.exchange;
    FUZZ_CHECK(bench.box[0] == exchange.CheckBox1Checked());
    FUZZ_CHECK(bench.box[1] == exchange.CheckBox2Checked());
    return {bench.label3,
            bench.label4,
            bench.label7,
            exchange.RelayState,
            exchange.CheckBox1Checked(),
            exchange.CheckBox2Checked(),
            exchange.CommandPending,
            Bytes(exchange.RxBuffer.begin(), exchange.RxBuffer.begin() + exchange.RxCount)};
}

// One tick period: the tick, then `stream` in calls of the sizes in `cuts` (0 is a call with
// nothing waiting) and whatever is left in one last call.
Outcome Period(const Start& start, const Bytes& stream, const Bytes& cuts) {
    Bench bench(start);
    bench.exchange.Timer1Timer();
    std::size_t from = 0;
    for (Byte cut : cuts) {
        const std::size_t to = std::min(stream.size(), from + cut);
        bench.line.Arrive(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                stream.begin() + static_cast<std::ptrdiff_t>(to)));
        from = to;
        Call(bench);
    }
    if (from < stream.size() || cuts.empty()) {
        bench.line.Arrive(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end()));
        Call(bench);
    }
    return Observe(bench);
}

void PlayCuts(Script& script) {
    Start start = ReadStart(script);
    start.pending = false;
    Bytes stream;
    for (int pieces = script.Next() % 16; pieces > 0 && !script.Done(); --pieces) {
        const Byte op = script.Next();
        Bytes piece;
        if (op & 0x80) { // a status with its checksum right
            piece = {0xDC, 0xBA, start.address};
            const Bytes rest = script.Take(5);
            piece.insert(piece.end(), rest.begin(), rest.end());
            piece.resize(8);
            piece = Sealed(piece);
        } else {
            piece = script.Take((op & 0x7F) + 1u);
        }
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    Bytes cuts;
    while (!script.Done())
        cuts.push_back(script.Next() & 0x3F);

    const Outcome whole = Period(start, stream, {});
    const Outcome cut = Period(start, stream, cuts);
    const bool boxChanged =
        whole.box1 != bool(start.relay & 1) || whole.box2 != bool(start.relay & 2);
    FUZZ_CHECK(cut.SameReadings(whole));
    if (!boxChanged)
        FUZZ_CHECK(cut == whole);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return PlayInput(data, size, PlayCuts, PlayScript);
}
