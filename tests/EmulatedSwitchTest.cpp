#include "emulator/EmulatedSwitch.h"
#include "platform/serial/TAfComPort.h"
#include "tests/support/ScriptedLine.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace velmor;
using namespace velmor::testing;
using namespace velmor::emulator;
using Clock = std::chrono::steady_clock;

namespace {

// The switch on a scripted line with a clock the test moves. The clock reads like a machine
// that has run for days, as steady_clock does, so that a time never recorded cannot pass for a
// recent one.
struct Bench {
    ScriptedLine line;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(100);
    EmulatedSwitch module{line, [this] { return now; }};
    Bench() { module.SetModuleAddress(0x01); }

    // Bytes arrive as one call of the receive handler; returns what was sent back.
    std::vector<Bytes> Receive(const Bytes& bytes) {
        // The line keeps what earlier calls wrote, so this count marks where the new replies
        // begin. An empty result means the module stayed silent.
        const auto before = line.written.size();
        line.Arrive(bytes);
        module.AfComPort1DataRecived(line.Waiting());
        return {line.written.begin() + static_cast<long>(before), line.written.end()};
    }
    void Pause(std::chrono::milliseconds gap) { now += gap; }
};

std::string Lamps(const EmulatedSwitch& module) {
    auto name = [](TColor c) { return c == clLime ? "lime" : c == clRed ? "red" : "?"; };
    return std::string(name(module.Lamp1)) + "/" + name(module.Lamp2);
}

} // namespace

TEST(EmulatedSwitch, AnswersAPollWithTheInputsAndState) {
    struct Case {
        int humidity, temperature;
        const char* reply;
    } cases[] = {
        {50, 25, "DC BA 01 01 F4 00 FA 00 7A"},
        {100, 40, "DC BA 01 03 E8 01 90 00 ED"},
        {0, 10, "DC BA 01 00 00 00 64 00 05"},
        {-5, 25, "DC BA 01 FF CE 00 FA 00 A2"},
    };
    for (const Case& c : cases) {
        Bench bench;
        bench.module.Humidity = [&] { return c.humidity; };
        bench.module.Temperature = [&] { return c.temperature; };
        auto replies = bench.Receive(Hex("AB CD 01 FF 88"));
        ASSERT_EQ(replies.size(), 1u);
        // As the wire carries it, the checksum included.
        EXPECT_EQ(HexText(replies[0]), c.reply) << c.humidity << " " << c.temperature;
        EXPECT_EQ(bench.module.RxCount, 0);
        EXPECT_EQ(Lamps(bench.module), "red/red");
    }
}

TEST(EmulatedSwitch, TakesACommandedStateWholeAndLightsTheLamps) {
    // The lamps do not follow the bits one for one: 3 lights both, yet 6 has bit 1 set and leaves
    // lamp 2 red, and 7 lights lamp 1 alone.
    struct Case {
        Byte state;
        const char* lamps;
    } cases[] = {{0, "red/red"},   {1, "lime/red"}, {2, "red/lime"},
                 {3, "lime/lime"}, {6, "red/red"},  {7, "lime/red"}};
    for (const Case& c : cases) {
        Bench bench;
        Bytes command = {0xAB, 0xCD, 0x01, c.state, 0};
        SealFrame(command.data(), command.size());
        auto replies = bench.Receive(command);
        ASSERT_EQ(replies.size(), 1u);
        Bytes ack = {0xDC, 0xBA, 0x01, c.state, 0};
        SealFrame(ack.data(), ack.size());
        EXPECT_EQ(HexText(replies[0]), HexText(ack));
        EXPECT_EQ(bench.module.SwitchState, c.state);
        EXPECT_EQ(Lamps(bench.module), c.lamps) << int(c.state);
        // A command moves the state without touching the key memories, so the next key press
        // starts from the key's own value.
        EXPECT_FALSE(bench.module.Key1On);
        EXPECT_FALSE(bench.module.Key2On);
    }
    // Both frames above are sealed by the same helper, which could hide a mistake in it, so this
    // exchange has literal checksums: AB+CD+01+01 is 17A, and 86 brings it to 200.
    Bench bench;
    EXPECT_EQ(HexText(bench.Receive(Hex("AB CD 01 01 86")).at(0)), "DC BA 01 01 68");
}

// The foreign rows show that the sum alone admits a request: 11+22+01+FF is 133, and CD brings it
// to 200. Five zeros pass too and act as command 0. Bytes beyond the fifth in one call are dropped
// with the request, and a damaged five is dropped whole.
TEST(EmulatedSwitch, HowRequestsAreCutAndWhatTheyCarry) {
    struct Case {
        const char* name;
        std::vector<const char*> calls; // one string per receive call
        int replies;
        const char* lastReply;
        int heldAfter;
    } cases[] = {
        {"whole", {"AB CD 01 FF 88"}, 1, "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"2 + 3", {"AB CD", "01 FF 88"}, 1, "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"7 in one call", {"AB CD 01 FF 88 AB CD"}, 1, "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"foreign address", {"AB CD 07 FF 82"}, 1, "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"foreign header", {"11 22 01 FF CD"}, 1, "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"five zeros", {"00 00 00 00 00"}, 1, "DC BA 01 00 69", 0},
        {"state FF is a poll", {"AB CD 01 FF 88"}, 1, "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"damaged, then whole",
         {"AB CD 01 FF 89", "AB CD 01 FF 88"},
         1,
         "DC BA 01 01 F4 00 FA 00 7A",
         0},
        {"count 0 on a partial", {"AB CD 01", ""}, 0, nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        std::vector<Bytes> replies;
        for (const char* call : c.calls) {
            for (Bytes& r : bench.Receive(Hex(call)))
                replies.push_back(r);
        }
        ASSERT_EQ(static_cast<int>(replies.size()), c.replies);
        // A null lastReply goes with zero replies, where back() on the empty vector would be
        // undefined.
        if (c.lastReply) {
            EXPECT_EQ(HexText(replies.back()), c.lastReply);
        }
        EXPECT_EQ(bench.module.RxCount, c.heldAfter);
    }
}

TEST(EmulatedSwitch, DropsAPartialRequestAfterSilenceSoRotationsAreNeverCommands) {
    // A poll that lost its first byte, then the tester's next poll 2100 ms later. Read as one
    // run, "CD 01 FF 88 AB" passes the sum and would be the command 0x88.
    Bench bench;
    // Four bytes are one short of a request, so they are held without an answer.
    EXPECT_TRUE(bench.Receive(Hex("CD 01 FF 88")).empty());
    bench.Pause(2100ms);
    auto replies = bench.Receive(Hex("AB CD 01 FF 88"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(HexText(replies[0]), "DC BA 01 01 F4 00 FA 00 7A");
    EXPECT_EQ(bench.module.SwitchState, 0);

    // Pieces of one request that come close together are still joined.
    bench.Receive(Hex("AB CD 01"));
    bench.Pause(20ms);
    EXPECT_EQ(bench.Receive(Hex("FF 88")).size(), 1u);
}

TEST(EmulatedSwitch, KeysToggleTheirMemoryNotTheRelayTheyShow) {
    Bench bench;
    bench.Receive(Hex("AB CD 01 01 86")); // the tester switches relay 1 on
    EXPECT_EQ(bench.module.SwitchState, 1);
    EXPECT_EQ(Lamps(bench.module), "lime/red");
    bench.module.Button2Click(); // sets the bit already set
    EXPECT_EQ(bench.module.SwitchState, 1);
    EXPECT_EQ(Lamps(bench.module), "lime/red");
    EXPECT_TRUE(bench.module.Key1On);
    // The key memory goes back to off and clears bit 0, so this second press is the one that
    // switches relay 1 off.
    bench.module.Button2Click();
    EXPECT_EQ(bench.module.SwitchState, 0);
    EXPECT_EQ(Lamps(bench.module), "red/red");

    Bench other;
    Bytes command = {0xAB, 0xCD, 0x01, 0x04, 0};
    SealFrame(command.data(), command.size());
    other.Receive(command);
    other.module.Button3Click();
    // Key 2 sets bit 1 and keeps the rest: 4 | 2 is 6. The lamp lights here, though the same 6
    // sent as a command leaves it red.
    EXPECT_EQ(other.module.SwitchState, 6);
    EXPECT_EQ(Lamps(other.module), "red/lime");
    EXPECT_TRUE(other.line.written.size() == 1); // a key press sends nothing
}

// The same module on a real line: a pseudo-terminal, opened through the port component.
class EmulatedSwitchOnALine : public ::testing::Test {
protected:
    // The link has to exist before the port is opened, and the handler is connected before a test
    // writes its first byte.
    void SetUp() override {
        ports.Link(1, pty.SlavePath());
        port.SetComNumber(1);
        port.OpenPort();
        QObject::connect(&port, &TAfComPort::DataRecived, [this](QObject*, int count) {
            Guarded([&] { module.AfComPort1DataRecived(count); });
        });
        module.SetModuleAddress(0x01);
    }
    PortFolder ports;
    PtyPair pty;
    ErrorRecorder errors;
    TAfComPort port;
    // Read once and then moved only by a test, so a slow machine cannot turn a delay between two
    // writes into a silence.
    Clock::time_point now = Clock::now();
    EmulatedSwitch module{port, [this] { return now; }};
};

TEST_F(EmulatedSwitchOnALine, PollCommandAndKeyOverTheLine) {
    pty.Write(Hex("AB CD 01 FF 88"));
    EXPECT_EQ(HexText(pty.Read(9)), "DC BA 01 01 F4 00 FA 00 7A");
    pty.Write(Hex("AB CD 01"));
    // Waiting for the three held bytes proves they arrived on their own; without it the line could
    // deliver both writes as one call.
    ASSERT_TRUE(WaitUntil([&] { return module.RxCount == 3; }));
    pty.Write(Hex("01 86"));
    EXPECT_EQ(HexText(pty.Read(5)), "DC BA 01 01 68");
    EXPECT_EQ(module.SwitchState, 1);
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST_F(EmulatedSwitchOnALine, AFloodNeverOverfillsTheStoreAndTheNextRequestIsAnswered) {
    // A fixed seed gives the same noise on each run.
    std::mt19937 random(7);
    Bytes flood(1 << 20);
    for (Byte& b : flood)
        b = static_cast<Byte>(random());
    int largestHeld = 0;
    // Handlers run in the order they were connected, so this one sees what is still held after the
    // module has handled the call.
    QObject::connect(&port, &TAfComPort::DataRecived,
                     [&](QObject*, int) { largestHeld = std::max(largestHeld, module.RxCount); });
    pty.Write(flood);
    ASSERT_TRUE(WaitUntil([&] { return port.OutputFree() == TAfComPort::OutputQueueSize; }));
    pty.Drain(200ms); // whatever the noise happened to pass as requests
    EXPECT_LE(largestHeld, 256);
    // Five bytes make a request, so at most four can be left waiting.
    EXPECT_LE(module.RxCount, 4);
    now += 150ms; // the tester's next request comes after a silence
    pty.Write(Hex("AB CD 01 FF 88"));
    Bytes reply = pty.Read(9);
    ASSERT_EQ(reply.size(), 9u);
    // Noise that passed the sum may have changed the state, so only the header, address and
    // checksum can be foretold.
    EXPECT_EQ(HexText(Bytes(reply.begin(), reply.begin() + 3)), "DC BA 01");
    EXPECT_TRUE(ChecksumHolds(reply.data(), reply.size()));
}

// A reply that cannot be queued (the port's output queue is full) raises the port's error; the
// request stays held, and the next bytes soon after have it answered then.
TEST(EmulatedSwitch, ARequestWhoseReplyCouldNotBeQueuedIsAnsweredWithTheNextBytes) {
    struct FullOnce : ScriptedLine {
        int refusals = 1;
        void WriteBytes(const void* data, int count) override {
            if (refusals-- > 0)
                throw std::runtime_error("AfComPort1 - Write data error [requested: 5, free: 0] ");
            ScriptedLine::WriteBytes(data, count);
        }
    };
    struct Case {
        const char* name;
        const char* request;
        const char* reply;
    } cases[] = {
        {"command", "AB CD 01 01 86", "DC BA 01 01 68"},
        {"poll", "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullOnce line;
        Clock::time_point now = Clock::time_point{} + std::chrono::hours(100);
        EmulatedSwitch module(line, [&] { return now; });
        module.SetModuleAddress(0x01);
        line.Arrive(Hex(c.request));
        EXPECT_THROW(module.AfComPort1DataRecived(line.Waiting()), std::runtime_error);
        EXPECT_EQ(module.RxCount, 5);
        now += std::chrono::milliseconds(30);
        line.Arrive(Hex("AB"));
        module.AfComPort1DataRecived(line.Waiting());
        ASSERT_EQ(line.written.size(), 1u);
        EXPECT_EQ(HexText(line.written[0]), c.reply);
        EXPECT_EQ(module.RxCount, 0);
    }
}

// The window's module answers whatever address a request carries; a bus module answers its
// own only, and a request for another neither changes its relays nor disturbs the next one.
TEST(EmulatedSwitch, ABusModuleAnswersOnlyItsOwnAddress) {
    const struct {
        const char* name;
        bool bus;
        const char* request;
        const char* reply; // "" for none
        Byte state;        // the relays after it
    } cases[] = {
        {"window, its own address", false, "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"window, another address", false, "AB CD 07 FF 82", "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"window, a command for another", false, "AB CD 07 03 7E", "DC BA 01 03 66", 3},
        {"bus, its own address", true, "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A", 0},
        {"bus, a poll for another", true, "AB CD 07 FF 82", "", 0},
        {"bus, a command for another", true, "AB CD 07 03 7E", "", 0},
        {"bus, a command of its own", true, "AB CD 01 03 84", "DC BA 01 03 66", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.module.AnswersItsAddressOnly = c.bus;
        const std::vector<Bytes> replies = bench.Receive(Hex(c.request));
        ASSERT_EQ(replies.size(), *c.reply ? 1u : 0u);
        if (*c.reply) {
            EXPECT_EQ(HexText(replies[0]), c.reply);
        }
        EXPECT_EQ(bench.module.SwitchState, c.state);
        EXPECT_EQ(bench.module.RxCount, 0);
        // The next request is read from its first byte.
        const std::vector<Bytes> next = bench.Receive(Hex("AB CD 01 FF 88"));
        ASSERT_EQ(next.size(), 1u);
    }
}
