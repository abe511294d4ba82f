// fuzz_tester_receive: the tester's window (offscreen, one for the whole run, reset before each
// input) on a scripted line. The first byte of an input picks one of two games; the next few
// set where the window starts: the relay state byte and its boxes, command mode, the message
// line and the module address.
//
// Even: a script of ticks, byte arrivals, receive calls and operator clicks on the relay boxes.
// A model of the tester, kept beside it from the bytes alone, says after every step what the
// store must hold, what each tick must send, what the readings, the boxes, RelayState,
// CommandPending and the message line must be; the window must agree at every step.
//
// Odd: one tick period in polling mode, its bytes once in a single receive call and once cut
// into calls the input chooses (Count-0 calls among them). How a status is cut must not
// matter: when no box changes both end the same; when one does, only command mode and the
// message line may differ, since each further call flips between reading an acknowledgement
// and reading the status again.
#include "fuzz/FuzzApplication.h"
#include "fuzz/FuzzCheck.h"

#include "platform/serial/ErrorPath.h"
#include "platform/widgets/Application.h"
#include "tester/Form1.h"

#include <QDir>
#include <QSignalBlocker>
#include <QTemporaryDir>

#include <cstring>

using namespace velmor;
using namespace velmor::fuzz;

namespace {

const QString Received = QStringLiteral("Ответ получен");

tester::TForm1* form;
ScriptLine line;
QString separator;

// The reading as the tester shows it: whole part without a leading zero, separator, tenths.
QString TenthsText(unsigned n) {
    return (n >= 10 ? QString::number(n / 10) : QString()) + separator + QString::number(n % 10);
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
    Byte address = 1;
};

// The tester as its description has it.
struct Model {
    Bytes held;
    Byte relay = 0;
    bool box1 = false, box2 = false;
    bool pending = false;
    Byte address = 1;
    QString label3 = QStringLiteral("-"), label4 = QStringLiteral("-"), label7;

    explicit Model(const Start& start)
        : relay(start.relay), box1(start.relay & 1), box2(start.relay & 2), pending(start.pending),
          address(start.address), label7(start.message ? Received : QString()) {}

    Bytes Tick() {
        held.clear();
        return Sealed({0xAB, 0xCD, address, pending ? relay : Byte(0xFF)});
    }

    void Click(int box) {
        bool& checked = box == 1 ? box1 : box2;
        const Byte bit = box == 1 ? 1 : 2;
        checked = !checked;
        pending = true;
        relay = checked ? Byte(relay | bit) : Byte(relay & ~bit);
    }

    void Receive(const Bytes& arrived) {
        for (Byte b : arrived)
            if (held.size() < RxBufferSize)
                held.push_back(b);
        if (!pending) {
            if (held.size() < 9 || !SumsToZero(held, 9))
                return;
            label3 = TenthsText(held[3] << 8 | held[4]);
            label4 = TenthsText(held[5] << 8 | held[6]);
            relay = held[7];
            label7.clear();
            // A box set from the status runs its click handler when its state changes.
            if (box1 != bool(relay & 1) || box2 != bool(relay & 2))
                pending = true;
            box1 = relay & 1;
            box2 = relay & 2;
            return;
        }
        if (held.size() < 5)
            return;
        if (SumsToZero(held, 5) && held[3] == relay)
            label7 = Received;
        pending = false;
    }
};

void Reset(const Start& start) {
    {
        const QSignalBlocker quiet1(form->CheckBox1), quiet2(form->CheckBox2);
        form->CheckBox1->setChecked(start.relay & 1);
        form->CheckBox2->setChecked(start.relay & 2);
    }
    form->RelayState = start.relay;
    form->CommandPending = start.pending;
    form->RxCount = 0;
    form->RxBuffer.fill(0);
    form->RequestFrame = {0xAB, 0xCD, start.address, 0, 0};
    form->CRC();
    SetCaption(form->Label3, QStringLiteral("-"));
    SetCaption(form->Label4, QStringLiteral("-"));
    SetCaption(form->Label7, start.message ? Received : QString());
    line.waiting.clear();
    line.written.clear();
}

Start ReadStart(Script& script) {
    Start start;
    start.relay = script.Next();
    const Byte flags = script.Next();
    start.pending = flags & 1;
    start.message = flags & 2;
    start.address = script.Next();
    return start;
}

// Announces everything waiting, as the port does.
void Call() {
    const std::size_t written = line.written.size();
    form->AfComPort1DataRecived(line.Waiting());
    FUZZ_CHECK(line.Waiting() == 0); // every announced byte is read
    FUZZ_CHECK(form->RxCount >= 0);
    FUZZ_CHECK(form->RxCount <= static_cast<std::int32_t>(RxBufferSize));
    FUZZ_CHECK(line.written.size() == written); // replies are never answered
}

void CheckAgainst(const Model& model) {
    FUZZ_CHECK(form->RxCount == static_cast<std::int32_t>(model.held.size()));
    FUZZ_CHECK(std::equal(model.held.begin(), model.held.end(), form->RxBuffer.begin()));
    FUZZ_CHECK(form->CommandPending == model.pending);
    FUZZ_CHECK(form->RelayState == model.relay);
    FUZZ_CHECK(form->CheckBox1->isChecked() == model.box1);
    FUZZ_CHECK(form->CheckBox2->isChecked() == model.box2);
    FUZZ_CHECK(form->Label3->text() == model.label3);
    FUZZ_CHECK(form->Label4->text() == model.label4);
    FUZZ_CHECK(form->Label7->text() == model.label7);
    // The frame is rewritten in place and always kept sealed, by the tick and by each click.
    FUZZ_CHECK(SumsToZero(Bytes(form->RequestFrame.begin(), form->RequestFrame.end()), 5));
}

void PlayScript(Script& script) {
    const Start start = ReadStart(script);
    Reset(start);
    Model model(start);
    Bytes arrived;
    const auto arrive = [&](const Bytes& bytes) {
        line.Arrive(bytes);
        arrived.insert(arrived.end(), bytes.begin(), bytes.end());
    };
    const auto call = [&] {
        const bool wasPending = model.pending;
        Call();
        model.Receive(arrived);
        arrived.clear();
        // Command mode ends only in a call that leaves a whole acknowledgement's worth held.
        if (wasPending && !model.pending)
            FUZZ_CHECK(form->RxCount >= 5);
        CheckAgainst(model);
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
            form->Timer1Timer();
            const Bytes expected = model.Tick();
            FUZZ_CHECK(line.written.size() == 1); // one request per tick, whole
            FUZZ_CHECK(line.written.front() == expected);
            FUZZ_CHECK(line.written.front()[3] == (pending ? form->RelayState : PollCommand));
            line.written.clear();
            CheckAgainst(model);
            break;
        }
        case 0x82:
        case 0x83:
            (op == 0x82 ? form->CheckBox1 : form->CheckBox2)->click();
            model.Click(op == 0x82 ? 1 : 2);
            FUZZ_CHECK(line.written.empty()); // a click sends nothing until the next tick
            CheckAgainst(model);
            break;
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
    QString label3, label4, label7;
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

Outcome Observe() {
    return {form->Label3->text(),
            form->Label4->text(),
            form->Label7->text(),
            form->RelayState,
            form->CheckBox1->isChecked(),
            form->CheckBox2->isChecked(),
            form->CommandPending,
            Bytes(form->RxBuffer.begin(), form->RxBuffer.begin() + form->RxCount)};
}

// One tick period: the tick, then `stream` in calls of the sizes in `cuts` (0 is a call with
// nothing waiting) and whatever is left in one last call.
Outcome Period(const Start& start, const Bytes& stream, const Bytes& cuts) {
    Reset(start);
    form->Timer1Timer();
    std::size_t from = 0;
    for (Byte cut : cuts) {
        const std::size_t to = std::min(stream.size(), from + cut);
        line.Arrive(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                          stream.begin() + static_cast<std::ptrdiff_t>(to)));
        from = to;
        Call();
    }
    if (from < stream.size() || cuts.empty()) {
        line.Arrive(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end()));
        Call();
    }
    return Observe();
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The port list probes while the window is made: point it at folders of our own, empty, so
    // that no device of this machine is ever looked at. They are needed only for that.
    QTemporaryDir ports, devices;
    ::setenv("XDG_CONFIG_HOME", QFile::encodeName(ports.path()).constData(), 1);
    ::setenv("VELMOR_DEVICE_ROOT", QFile::encodeName(devices.path()).constData(), 1);

    QApplication& application = StartApplication("fuzz_tester_receive");
    InitialiseApplication(application);
    // Any error that reaches the operator is a finding.
    SetErrorSink([](const QString& title, const QString& text) {
        std::fprintf(stderr, "error shown: %s: %s\n", qPrintable(title), qPrintable(text));
        std::abort();
    });
    form = new tester::TForm1;
    form->UseLine(line);
    form->CheckBox1->setEnabled(true); // as while connected
    form->CheckBox2->setEnabled(true);
    separator = LocaleDecimalSeparator();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    if (script.Next() & 1)
        PlayCuts(script);
    else
        PlayScript(script);
    QCoreApplication::sendPostedEvents();
    return 0;
}
