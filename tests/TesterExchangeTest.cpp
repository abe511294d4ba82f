#include "emulator/EmulatedSwitch.h"
#include "protocol/Tenths.h"
#include "tester/Form1.h"
#include "tests/support/FarEnd.h"
#include "tests/support/ScriptedLine.h"
#include "tests/support/TestSupport.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <sstream>

using namespace velmor;
using namespace velmor::testing;
using velmor::emulator::EmulatedSwitch;
using velmor::tester::TForm1;

namespace {

// The window's locale for one test: its decimal separator is what the readings show.
class LocaleScope {
public:
    explicit LocaleScope(QLocale::Language language) : previous_(QLocale()) {
        QLocale::setDefault(QLocale(language));
    }
    ~LocaleScope() { QLocale::setDefault(previous_); }

private:
    QLocale previous_;
};

Bytes Status(unsigned humidity, unsigned temperature, Byte state) {
    Bytes frame = {0xDC, 0xBA, 0x01, 0, 0, 0, 0, state, 0};
    PutBigEndian16(&frame[3], humidity);
    PutBigEndian16(&frame[5], temperature);
    SealFrame(frame.data(), frame.size());
    return frame;
}

// A tester window whose exchange runs on a scripted line, driven step by step:
//   "tick"               Timer1Timer
//   "rx AB CD .."        one receive call with those bytes; "rx" alone is a call with Count 0
//   "box1 on|off"        the operator sets a relay box
//   "label7 TEXT"        puts TEXT in the message line
// and checked on the way:
//   "sent AB CD .."      the last request written; "sends N" the number written so far
//   "h TEXT" "t TEXT" "m TEXT"   humidity, temperature, message ("m" alone: empty)
//   "pending 0|1" "state XX" "b1 0|1" "b2 0|1" "held N"
struct ScriptedTester {
    LocaleScope comma{QLocale::Russian};
    ErrorRecorder errors;
    ScriptedLine line;
    TForm1 form;
    ScriptedTester() {
        form.UseLine(line);
        form.RequestFrame[AddressOffset] = 0x01; // what connecting with address "1" writes
    }

    void Run(const std::vector<std::string>& script) {
        for (const std::string& step : script) {
            SCOPED_TRACE(step);
            std::istringstream in(step);
            std::string verb, rest;
            in >> verb;
            std::getline(in >> std::ws, rest);
            if (verb == "tick") {
                Guarded([&] { form.Timer1Timer(); });
            } else if (verb == "rx") {
                line.Arrive(Hex(rest.c_str()));
                Guarded([&] { form.AfComPort1DataRecived(line.Waiting()); });
            } else if (verb == "box1" || verb == "box2") {
                (verb == "box1" ? form.CheckBox1 : form.CheckBox2)->setChecked(rest == "on");
            } else if (verb == "label7") {
                form.Label7->setText(QString::fromStdString(rest));
            } else if (verb == "sent") {
                ASSERT_FALSE(line.written.empty());
                EXPECT_EQ(HexText(line.written.back()), rest);
            } else if (verb == "sends") {
                EXPECT_EQ(line.written.size(), std::stoul(rest));
            } else if (verb == "h") {
                EXPECT_EQ(form.Label3->text().toStdString(), rest);
            } else if (verb == "t") {
                EXPECT_EQ(form.Label4->text().toStdString(), rest);
            } else if (verb == "m") {
                EXPECT_EQ(form.Label7->text().toStdString(), rest);
            } else if (verb == "pending") {
                EXPECT_EQ(form.CommandPending, rest == "1");
            } else if (verb == "state") {
                EXPECT_EQ(form.RelayState, std::stoul(rest, nullptr, 16));
            } else if (verb == "b1") {
                EXPECT_EQ(form.CheckBox1->isChecked(), rest == "1");
            } else if (verb == "b2") {
                EXPECT_EQ(form.CheckBox2->isChecked(), rest == "1");
            } else if (verb == "held") {
                EXPECT_EQ(form.RxCount, std::stoi(rest));
            } else {
                FAIL() << "unknown step";
            }
        }
        EXPECT_TRUE(errors.Texts.isEmpty()) << errors.Texts.join("; ").toStdString();
    }
};

std::string StatusHex(unsigned humidity, unsigned temperature, Byte state) {
    return HexText(Status(humidity, temperature, state));
}

} // namespace

TEST(TesterExchange, Quirks) {
    const std::string status = StatusHex(500, 250, 0); // DC BA 01 01 F4 00 FA 00 7A
    const std::string relay1 = StatusHex(500, 250, 1);
    struct Case {
        const char* name;
        std::vector<std::string> script;
    } cases[] = {
        {"a status in pieces of 3, 4 and 2 is shown at the third call",
         {"tick", "sent AB CD 01 FF 88", "rx DC BA 01", "h -", "rx 01 F4 00 FA", "h -", "rx 00 7A",
          "h 50,0", "t 25,0", "b1 0", "b2 0", "pending 0"}},
        {"a call with Count 0 runs the checks again",
         {"tick", "rx " + status, "h 50,0", "label7 x", "rx", "m", "h 50,0"}},
        {"a call with Count 0 ends the command mode a status started",
         {"tick", "rx " + relay1, "b1 1", "pending 1", "rx", "pending 0", "tick",
          "sent AB CD 01 FF 88"}},
        {"two statuses in one tick period: only the first is shown",
         {"tick", "rx " + status, "rx " + StatusHex(600, 300, 0), "h 50,0", "t 25,0"}},
        {"a status in command mode is read as an acknowledgement",
         {"box1 on", "pending 1", "tick", "sent AB CD 01 01 86", "rx " + status, "pending 0", "h -",
          "m", "tick", "sent AB CD 01 FF 88", "rx " + status, "b1 0", "pending 1", "h 50,0", "tick",
          "sent AB CD 01 00 87"}},
        {"a late acknowledgement in front of the next status shows nothing",
         {"box1 on", "tick", "rx 00 11 22 33 44", "pending 0", "m", "tick", "sent AB CD 01 FF 88",
          "rx DC BA 01 01 68", "rx " + status, "h -", "m", "b1 1"}},
        {"the acknowledgement of the command shows the message",
         {"box1 on", "tick", "sent AB CD 01 01 86", "rx DC BA 01 01 68", "m Ответ получен",
          "pending 0", "tick", "rx " + relay1, "m", "b1 1", "pending 0"}},
        {"an acknowledgement of another state ends command mode without a message",
         {"box1 on", "tick", "rx DC BA 01 00 69", "m", "pending 0"}},
        {"a command is repeated while no reply comes",
         {"box1 on", "tick", "tick", "tick", "sends 3", "sent AB CD 01 01 86", "pending 1"}},
        {"RelayState bits 2 to 7 go back unchanged",
         {"tick", "rx " + StatusHex(500, 250, 0x05), "state 05", "b1 1", "b2 0", "pending 1",
          "tick", "sent AB CD 01 05 82"}},
        {"a RelayState of FF makes the command byte a poll",
         {"tick", "rx " + StatusHex(500, 250, 0xFF), "b1 1", "b2 1", "pending 1", "tick",
          "sent AB CD 01 FF 88"}},
        {"ticking and unticking relay 1 before a tick sends one command with bit 0 clear",
         {"box1 on", "box1 off", "tick", "sends 1", "sent AB CD 01 00 87", "state 00"}},
        {"relay 2 sets bit 1 and leaves bit 0 alone",
         {"box1 on", "box2 on", "state 03", "box1 off", "state 02", "tick", "sent AB CD 01 02 85"}},
        {"a status with a wrong checksum changes nothing and stays held",
         {"tick", "rx DC BA 01 01 F4 00 FA 00 7B", "h -", "held 9", "tick", "held 0"}},
        {"a status with the boxes' own state changes no box and no mode",
         {"box1 on", "tick", "rx DC BA 01 01 68", "pending 0", "tick", "rx " + relay1, "b1 1",
          "pending 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTester tester;
        tester.Run(c.script);
    }
}

TEST(TesterExchange, TheStoreNeverTakesMoreThan256BytesInOneTickPeriod) {
    ScriptedTester tester;
    Bytes flood = Status(500, 250, 0);
    flood.resize(700, 0xEE);
    tester.Run({"tick"});
    tester.line.Arrive(flood);
    tester.form.AfComPort1DataRecived(tester.line.Waiting());
    tester.line.Arrive(Bytes(300, 0x11));
    tester.form.AfComPort1DataRecived(300);
    EXPECT_EQ(tester.form.RxCount, 256);
    EXPECT_EQ(tester.line.Waiting(), 0); // everything was read from the port
    EXPECT_EQ(tester.form.RxBuffer[255], 0xEE);
    tester.Run({"h 50,0", "t 25,0", "tick", "held 0"});
}

TEST(TesterExchange, AWriteErrorLeavesTheRequestToBeTriedAgain) {
    LocaleScope comma(QLocale::Russian);
    ErrorRecorder errors;
    TForm1 form; // on its own port, which is closed
    form.CheckBox1->setChecked(true);
    Guarded([&] { form.Timer1Timer(); });
    EXPECT_EQ(errors.Texts, QStringList{"AfComPort1 - Write data error [requested: 5, free: 0] "});
    EXPECT_TRUE(form.CommandPending);
    EXPECT_EQ(form.RelayState, 0x01);
}

TEST(TesterExchange, ReadingsShowTenthsWithTheLocalesSeparator) {
    struct Case {
        std::uint16_t tenths;
        const char* comma;
    } cases[] = {{0, ",0"},     {5, ",5"},     {10, "1,0"},     {250, "25,0"},
                 {255, "25,5"}, {500, "50,0"}, {1000, "100,0"}, {65535, "6553,5"}};
    for (const Case& c : cases) {
        EXPECT_EQ(TenthsText(c.tenths, ","), c.comma);
        std::string stop = c.comma;
        stop[stop.find(',')] = '.';
        EXPECT_EQ(TenthsText(c.tenths, "."), stop);
    }
    // The window reads the separator again when the system announces a change.
    ScriptedTester tester;
    tester.Run({"tick", "rx " + StatusHex(5, 65535, 0), "h ,5", "t 6553,5"});
    QLocale::setDefault(QLocale(QLocale::English));
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(&tester.form, &change);
    tester.Run({"rx", "h .5", "t 6553.5"});
}

// The road of one poll: the tester's real port on one end of a pseudo-terminal, the emulated
// switch on the other, the test ticking instead of waiting 2100 ms.
TEST(TesterExchange, TheRoadOfOnePollAgainstTheEmulatedSwitch) {
    LocaleScope comma(QLocale::Russian);
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    ErrorRecorder errors;
    FarEnd far(pty);
    EmulatedSwitch module(far);
    module.SetModuleAddress(0x01);
    far.OnData = [&](int count) { module.AfComPort1DataRecived(count); };

    TForm1 form;
    ASSERT_EQ(form.AfPortComboBox1->currentText(), "COM 1");
    form.Button1->click();
    ASSERT_TRUE(form.Connected);
    form.Timer1->stop(); // the test ticks
    auto tick = [&] { Guarded([&] { form.Timer1Timer(); }); };

    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.Label3->text() == "50,0"; }));
    EXPECT_EQ(form.Label4->text(), "25,0");
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_FALSE(form.CheckBox2->isChecked());

    module.Button2Click(); // key 1 on the module
    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.CheckBox1->isChecked(); }));
    EXPECT_TRUE(form.CommandPending);
    far.Received.clear();
    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.Label7->text() == "Ответ получен"; }));
    EXPECT_EQ(HexText(far.Received), "AB CD 01 01 86");
    EXPECT_FALSE(form.CommandPending);
    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.Label7->text().isEmpty(); }));
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_TRUE(errors.Texts.isEmpty());
}
