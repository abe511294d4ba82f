#include "tester/TesterExchange.h"
#include "protocol/Tenths.h"
#include "tests/support/ScriptedLine.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace velmor;
using namespace velmor::testing;
using velmor::tester::TesterExchange;

namespace {

Bytes Status(unsigned humidity, unsigned temperature, Byte state) {
    const StatusFrameBytes frame = StatusReply(0x01, static_cast<std::uint16_t>(humidity),
                                               static_cast<std::uint16_t>(temperature), state);
    return {frame.begin(), frame.end()};
}

std::string StatusHex(unsigned humidity, unsigned temperature, Byte state) {
    return HexText(Status(humidity, temperature, state));
}

// What a window would show of the exchange, as its callbacks leave it, and the order in which
// they came: for a box, with what the exchange held at that moment.
struct Shown {
    std::string humidity = "-", temperature = "-", message;
    bool box[2] = {false, false};
    std::vector<std::string> trace;

    explicit Shown(TesterExchange& exchange) {
        exchange.OnReadings = [this](const std::string& h, const std::string& t) {
            humidity = h;
            temperature = t;
            trace.push_back("readings " + h + " " + t);
        };
        exchange.OnMessage = [this](std::string_view m) {
            message = m;
            trace.push_back("message [" + message + "]");
        };
        exchange.OnBoxChecked = [this, &exchange](int number, bool checked) {
            EXPECT_NE(box[number - 1], checked) << "a box was told a state it already had";
            box[number - 1] = checked;
            trace.push_back("box" + std::to_string(number) + (checked ? " on" : " off") +
                            ", pending " + std::to_string(exchange.CommandPending) + ", sealed " +
                            std::to_string(ChecksumHolds(exchange.RequestFrame.data(),
                                                         exchange.RequestFrame.size())));
        };
    }
};

// The exchange connected with address 1 on a scripted line, driven step by step:
//   "tick"               Timer1Timer
//   "rx AB CD .."        one receive call with those bytes; "rx" alone is a call with Count 0
//   "box1 on|off"        the operator sets a relay box (the window hands its new state over)
//   "label7 TEXT"        puts TEXT in the message line
// and checked on the way:
//   "sent AB CD .."      the last request written; "sends N" the number written so far
//   "h TEXT" "t TEXT" "m TEXT"   humidity, temperature, message ("m" alone: empty)
//   "pending 0|1" "state XX" "b1 0|1" "b2 0|1" "held N"
struct ScriptedTester {
    ScriptedLine line;
    TesterExchange exchange{line};
    Shown shown{exchange};
    ScriptedTester() {
        exchange.DecimalSeparator = ",";
        exchange.Connect(0x01);
    }

    void Run(const std::vector<std::string>& script) {
        for (const std::string& step : script) {
            SCOPED_TRACE(step);
            std::istringstream in(step);
            std::string verb, rest;
            in >> verb;
            std::getline(in >> std::ws, rest);
            if (verb == "tick") {
                exchange.Timer1Timer();
            } else if (verb == "rx") {
                line.Arrive(Hex(rest.c_str()));
                exchange.AfComPort1DataRecived(line.Waiting());
            } else if (verb == "box1") {
                exchange.SetCheckBox1Checked(rest == "on");
            } else if (verb == "box2") {
                exchange.SetCheckBox2Checked(rest == "on");
            } else if (verb == "label7") {
                shown.message = rest;
            } else if (verb == "sent") {
                ASSERT_FALSE(line.written.empty());
                EXPECT_EQ(HexText(line.written.back()), rest);
            } else if (verb == "sends") {
                EXPECT_EQ(line.written.size(), std::stoul(rest));
            } else if (verb == "h") {
                EXPECT_EQ(shown.humidity, rest);
            } else if (verb == "t") {
                EXPECT_EQ(shown.temperature, rest);
            } else if (verb == "m") {
                EXPECT_EQ(shown.message, rest);
            } else if (verb == "pending") {
                EXPECT_EQ(exchange.CommandPending, rest == "1");
            } else if (verb == "state") {
                EXPECT_EQ(exchange.RelayState, std::stoul(rest, nullptr, 16));
            } else if (verb == "b1") {
                EXPECT_EQ(exchange.CheckBox1Checked(), rest == "1");
                EXPECT_EQ(shown.box[0], rest == "1");
            } else if (verb == "b2") {
                EXPECT_EQ(exchange.CheckBox2Checked(), rest == "1");
                EXPECT_EQ(shown.box[1], rest == "1");
            } else if (verb == "held") {
                EXPECT_EQ(exchange.RxCount, std::stoi(rest));
            } else {
                FAIL() << "unknown step";
            }
        }
    }
};

// A line whose output queue is full until the test empties it.
class FullLine : public ScriptedLine {
public:
    bool full = true;
    void WriteBytes(const void* data, int count) override {
        if (full)
            throw std::runtime_error("Write data error");
        ScriptedLine::WriteBytes(data, count);
    }
};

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
        {"setting a box to the state it has runs nothing",
         {"box1 off", "pending 0", "box1 on", "tick", "rx DC BA 01 01 68", "box1 on", "pending 0",
          "tick", "sent AB CD 01 FF 88"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTester tester;
        tester.Run(c.script);
    }
}

// A status sets each box from its bit: a box whose state changes runs its click handler, which
// puts the tester in command mode with the module's own state; a box that keeps its state runs
// nothing.
TEST(TesterExchange, AStatusRunsTheRuleOfEachBoxItChangesAndOnlyThose) {
    struct Case {
        Byte boxes;  // the ticks before the status: bit 0 box 1, bit 1 box 2
        Byte status; // the status's State
        std::vector<std::string> set;
        const char* next; // the request of the next tick
    } cases[] = {
        {0, 0x00, {}, "AB CD 01 FF 88"},
        {0, 0x01, {"box1 on"}, "AB CD 01 01 86"},
        {0, 0x02, {"box2 on"}, "AB CD 01 02 85"},
        {0, 0x03, {"box1 on", "box2 on"}, "AB CD 01 03 84"},
        {3, 0x00, {"box1 off", "box2 off"}, "AB CD 01 00 87"},
        {1, 0x01, {}, "AB CD 01 FF 88"},
        {1, 0x05, {}, "AB CD 01 FF 88"}, // bit 2 is no box
        {1, 0x02, {"box1 off", "box2 on"}, "AB CD 01 02 85"},
        {3, 0xFF, {}, "AB CD 01 FF 88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("boxes " + std::to_string(c.boxes) + ", status " + std::to_string(c.status));
        ScriptedTester tester;
        tester.exchange.SetCheckBox1Checked(c.boxes & 1);
        tester.exchange.SetCheckBox2Checked(c.boxes & 2);
        tester.exchange.Connect(0x01); // the ticks stay over a new connection; polling starts
        tester.Run({"tick", "sent AB CD 01 FF 88"});
        tester.shown.trace.clear();
        tester.Run({"rx " + StatusHex(500, 250, c.status)});
        std::vector<std::string> set;
        for (const std::string& event : tester.shown.trace)
            if (event.rfind("box", 0) == 0)
                set.push_back(event.substr(0, event.find(',')));
        EXPECT_EQ(set, c.set);
        EXPECT_EQ(tester.exchange.CommandPending, !c.set.empty());
        EXPECT_EQ(tester.exchange.RelayState, c.status);
        EXPECT_EQ(tester.exchange.CheckBox1Checked(), bool(c.status & 1));
        EXPECT_EQ(tester.exchange.CheckBox2Checked(), bool(c.status & 2));
        tester.Run({"tick", std::string("sent ") + c.next});
    }
}

// A status received before any tick (a choice in the port list opens the port at once), with
// both relays on: each box wears its new state while its handler runs, and box 1's handler has
// run to its end, checksum included, before box 2 is set.
TEST(TesterExchange, ABoxsRuleRunsToItsEndBeforeTheStatusGoesOn) {
    ScriptedTester tester;
    tester.Run({"rx " + StatusHex(500, 250, 0x03)});
    EXPECT_EQ(tester.shown.trace, (std::vector<std::string>{"readings 50,0 25,0", "message []",
                                                            "box1 on, pending 0, sealed 0",
                                                            "box2 on, pending 1, sealed 1"}));
    tester.Run({"pending 1", "state 03", "b1 1", "b2 1", "sends 0", "tick", "sent AB CD 01 03 84"});
}

TEST(TesterExchange, TheStoreNeverTakesMoreThan256BytesInOneTickPeriod) {
    ScriptedTester tester;
    const Bytes status = Status(500, 250, 0);
    Bytes flood(700, 0xEE);
    std::copy(status.begin(), status.end(), flood.begin());
    tester.Run({"tick"});
    tester.line.Arrive(flood);
    tester.exchange.AfComPort1DataRecived(tester.line.Waiting());
    tester.line.Arrive(Bytes(300, 0x11));
    tester.exchange.AfComPort1DataRecived(300);
    EXPECT_EQ(tester.exchange.RxCount, 256);
    EXPECT_EQ(tester.line.Waiting(), 0); // everything was read from the port
    EXPECT_EQ(tester.exchange.RxBuffer[255], 0xEE);
    tester.Run({"h 50,0", "t 25,0", "tick", "held 0"});
}

TEST(TesterExchange, AWriteErrorLeavesTheRequestToBeTriedAgain) {
    FullLine line;
    TesterExchange exchange(line);
    exchange.Connect(0x01);
    exchange.SetCheckBox1Checked(true);
    EXPECT_THROW(exchange.Timer1Timer(), std::runtime_error);
    EXPECT_TRUE(exchange.CommandPending);
    EXPECT_EQ(exchange.RelayState, 0x01);
    EXPECT_TRUE(line.written.empty());
    line.full = false;
    exchange.Timer1Timer();
    ASSERT_EQ(line.written.size(), 1u);
    EXPECT_EQ(HexText(line.written[0]), "AB CD 01 01 86");
}

TEST(TesterExchange, ReadingsShowTenthsWithTheGivenSeparator) {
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
    // The separator is the one given when the status is read, however long.
    ScriptedTester tester;
    tester.Run({"tick", "rx " + StatusHex(5, 65535, 0), "h ,5", "t 6553,5"});
    tester.exchange.DecimalSeparator = ".";
    tester.Run({"rx", "h .5", "t 6553.5"});
    tester.exchange.DecimalSeparator = "٫";
    tester.Run({"rx", "h ٫5", "t 6553٫5"});
}
