// velmor-line --check and --emulate, the real program on pseudo-terminals linked through a
// port folder of the test's own over an empty device root. The check passes against the played
// module across the bench's line, with a well-formed JUnit report; against a module that
// misbehaves (the emulated switch with its replies bent on their way out) it fails at the step
// that shows the fault, with status 1; wrong arguments and a port that cannot be opened give
// status 2 with a message. Every wait is for an event with a deadline.
#include "emulator/EmulatedSwitch.h"
#include "emulator/Form1.h"
#include "platform/posix/ChildProcess.h"
#include "protocol/Frames.h"
#include "tests/support/FarEnd.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {

// A port folder and an empty device root for the programs the test starts.
struct Places {
    QTemporaryDir dir;
    std::string Config = dir.path().toStdString() + "/config";
    std::string Ports = Config + "/velmor/ports";
    std::string DeviceRoot = dir.path().toStdString() + "/empty-device-root";
    Places() {
        QDir().mkpath(QString::fromStdString(DeviceRoot));
        QDir().mkpath(QString::fromStdString(Config));
    }
    posix::ChildProcess::Environment Environment() const {
        return {{"XDG_CONFIG_HOME", Config}, {"VELMOR_DEVICE_ROOT", DeviceRoot}};
    }
};

struct Ran {
    std::optional<int> Status;
    std::vector<std::string> Out;
    std::string Err;
};

// Runs velmor-line to its end, turning the event loop meanwhile (a far end of the test's own
// may be answering it).
Ran RunLine(const std::vector<std::string>& args, const Places& places,
            std::chrono::milliseconds within = 60s) {
    posix::ChildProcess child(VELMOR_LINE_PROGRAM, args, places.Environment(),
                              posix::ChildProcess::Stderr::Pipe);
    Ran ran;
    // Its standard output closes when it ends.
    WaitUntil([&] { return child.Out().ReadToEnd(0ms); }, within);
    child.Err().ReadToEnd(5s);
    ran.Err = child.Err().Rest();
    const std::string out = child.Out().Rest();
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        ran.Out.push_back(out.substr(at, end - at));
    ran.Status = child.Wait(5s);
    return ran;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// The first line that starts with `prefix`, or nothing.
std::optional<std::string> LineStarting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return std::nullopt;
}

// The JUnit report: well-formed, and the counts of its (last) suite; each suite too.
struct Report {
    bool WellFormed = false;
    std::string Error;
    int Tests = -1;
    int Failures = -1;
    int Skipped = -1;
    std::vector<std::string> Cases;
    struct Suite {
        std::string Name;
        int Tests = -1, Failures = -1, Errors = -1;
        std::vector<std::string> Failed; // the cases with a failure or an error
    };
    std::vector<Suite> Suites;
    int SuitesTests = -1; // as <testsuites> counts them
};
Report ReadReport(const QString& path) {
    Report report;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        report.Error = "no report";
        return report;
    }
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        if (xml.name() == QStringLiteral("testsuites")) {
            report.SuitesTests = a.value(QStringLiteral("tests")).toInt();
        } else if (xml.name() == QStringLiteral("testsuite")) {
            report.Tests = a.value(QStringLiteral("tests")).toInt();
            report.Failures = a.value(QStringLiteral("failures")).toInt();
            report.Skipped = a.value(QStringLiteral("skipped")).toInt();
            report.Cases.clear();
            report.Suites.push_back({a.value(QStringLiteral("name")).toString().toStdString(),
                                     report.Tests,
                                     report.Failures,
                                     a.value(QStringLiteral("errors")).toInt(),
                                     {}});
        } else if (xml.name() == QStringLiteral("testcase")) {
            report.Cases.push_back(a.value(QStringLiteral("name")).toString().toStdString());
        } else if ((xml.name() == QStringLiteral("failure") ||
                    xml.name() == QStringLiteral("error")) &&
                   !report.Suites.empty() && !report.Cases.empty()) {
            report.Suites.back().Failed.push_back(report.Cases.back());
        }
    }
    report.WellFormed = !xml.hasError();
    report.Error = xml.errorString().toStdString();
    return report;
}

TEST(LineModes, CheckPassesAgainstThePlayedModuleAcrossTheBenchLineAndReportsIt) {
    Places places;
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", places.Ports}, places.Environment(),
                             posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(line.Err().Next(5s)) << "the line did not come up";
    // COM 2 by number through the port folder; relays 01 at start, to be left as found.
    posix::ChildProcess played(VELMOR_LINE_PROGRAM,
                               {"--emulate", "com2", "--address", "1A", "--relays", "1",
                                "--temperature", "40", "--humidity", "0"},
                               places.Environment(), posix::ChildProcess::Stderr::Pipe);
    const std::optional<std::string> banner = played.Err().Next(5s);
    ASSERT_TRUE(banner) << "the played module did not come up";
    EXPECT_NE(banner->find("playing module 1A on COM 2"), std::string::npos) << *banner;

    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/check.xml");
    // COM 1 by its path; the exchange's 2100 ms period sets the pace.
    const Ran check = RunLine(
        {"--check", places.Ports + "/com1", "--address", "0x1a", "--report", report.toStdString()},
        places);
    EXPECT_TRUE(ExitedWith(check.Status, 0)) << Joined(check.Out) << check.Err;
    ASSERT_EQ(check.Out.size(), 8u) << Joined(check.Out);
    for (const char* step : {"answers a poll", "readings plausible", "relay 1 alone",
                             "relay 2 alone", "both relays", "relays off", "relays as found"})
        EXPECT_TRUE(LineStarting(check.Out, std::string("PASS  ") + step)) << step;
    EXPECT_NE(check.Out[0].find("received DC BA 1A 00 00 01 90 01"), std::string::npos)
        << check.Out[0];
    EXPECT_NE(check.Out[6].find("sent AB CD 1A 01"), std::string::npos)
        << "relay 1 put back on: " << check.Out[6];
    EXPECT_EQ(check.Out[7].rfind("PASS  verdict", 0), 0u) << check.Out[7];

    const Report junit = ReadReport(report);
    EXPECT_TRUE(junit.WellFormed) << junit.Error;
    EXPECT_EQ(junit.Tests, 7);
    EXPECT_EQ(junit.Failures, 0);
    EXPECT_EQ(junit.Cases.size(), 7u);

    // The played module printed the traffic, sums it up on SIGUSR1 and at its end.
    played.Signal(SIGUSR1);
    std::optional<std::string> printed;
    int acks = 0;
    while ((printed = played.Out().Next(5s)) && printed->find("summary") == std::string::npos)
        acks += printed->find("module → tester  ack") != std::string::npos;
    ASSERT_TRUE(printed) << "no summary on SIGUSR1";
    EXPECT_EQ(acks, 5);
    EXPECT_NE(printed->find("acknowledged commands 5  unanswered requests 0"), std::string::npos)
        << *printed;
    played.Signal(SIGTERM);
    ASSERT_TRUE(played.Out().ReadToEnd(5s));
    EXPECT_NE(played.Out().Rest().find("summary  requests 11"), std::string::npos)
        << played.Out().Rest();
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
}

// The played module misbehaving on demand: every second frame it sends is damaged, so the
// check's first command is acknowledged with a damaged frame, and the played module says what
// it did to it on a line of its own.
TEST(LineModes, ThePlayedModulesFaultsFailTheCheckAtTheFrameTheyDamage) {
    Places places;
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", places.Ports}, places.Environment(),
                             posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(line.Err().Next(5s)) << "the line did not come up";
    posix::ChildProcess played(VELMOR_LINE_PROGRAM,
                               {"--emulate", "com2", "--faults", "module:corrupt=2", "--seed", "5"},
                               places.Environment(), posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(played.Err().Next(5s)) << "the played module did not come up";
    const std::optional<std::string> faults = played.Err().Next(5s);
    ASSERT_TRUE(faults);
    EXPECT_EQ(*faults, "velmor-line: faults module:corrupt=2, seed 5");

    const Ran check = RunLine({"--check", "com1"}, places);
    EXPECT_TRUE(ExitedWith(check.Status, 1)) << Joined(check.Out) << check.Err;
    EXPECT_TRUE(LineStarting(check.Out, "PASS  answers a poll")) << Joined(check.Out);
    EXPECT_TRUE(LineStarting(check.Out, "FAIL  relay 1 alone")) << Joined(check.Out);
    EXPECT_TRUE(LineStarting(check.Out, "FAIL  verdict")) << Joined(check.Out);

    played.Signal(SIGTERM);
    ASSERT_TRUE(played.Out().ReadToEnd(5s));
    const std::string traffic = played.Out().Rest();
    const std::size_t ack = traffic.find("module → tester  ack        addr 01  relays 01");
    ASSERT_NE(ack, std::string::npos) << traffic;
    EXPECT_NE(traffic.find("module → tester  fault      corrupted byte", ack), std::string::npos)
        << traffic;
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
}

// A module that misbehaves: the emulated switch on the far end of a pseudo-terminal, its
// replies bent on their way out.
class BentModule : public SerialLine {
public:
    using Bend = std::function<Bytes(Bytes reply)>;
    BentModule(PtyPair& pty, Bend bend, Byte address)
        : far_(pty), bend_(std::move(bend)), switch_(*this) {
        switch_.SetModuleAddress(address);
        far_.OnData = [this](int count) { switch_.AfComPort1DataRecived(count); };
    }
    // The module's keys, pressed before a check finds it so.
    emulator::EmulatedSwitch& Switch() { return switch_; }
    // Every byte the program sent it, in order.
    const Bytes& Heard() const { return far_.Received; }
    void ReadBytes(void* destination, int count) override { far_.ReadBytes(destination, count); }
    void WriteBytes(const void* data, int count) override {
        const auto* bytes = static_cast<const Byte*>(data);
        const Bytes sent = bend_(Bytes(bytes, bytes + count));
        if (!sent.empty())
            far_.WriteBytes(sent.data(), static_cast<int>(sent.size()));
    }

private:
    FarEnd far_;
    Bend bend_;
    emulator::EmulatedSwitch switch_;
};

// A bus of modules on the far end of one pseudo-terminal: an emulated switch for each, each
// given only the requests for its own address, as a module on a bus hears them; its replies
// bent on their way out. Two switches at one address both answer, and their replies follow
// each other on the line.
class BusModules {
public:
    struct Module {
        Byte Address;       // the requests it takes
        Byte SwitchAddress; // what its replies carry: its own, unless it is set wrong
        BentModule::Bend Bend = [](Bytes reply) { return reply; };
        std::chrono::milliseconds Delay{0}; // before each reply goes out
    };
    BusModules(PtyPair& pty, const std::vector<Module>& modules) : far_(pty) {
        for (const Module& module : modules)
            drops_.push_back(std::make_unique<Drop>(far_, module));
        far_.OnData = [this](int count) {
            Bytes bytes(static_cast<std::size_t>(count));
            far_.ReadBytes(bytes.data(), count);
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            while (pending_.size() >= RequestFrameLength) {
                const Bytes frame(pending_.begin(), pending_.begin() + RequestFrameLength);
                pending_.erase(pending_.begin(), pending_.begin() + RequestFrameLength);
                for (const auto& drop : drops_)
                    if (drop->Address == frame[AddressOffset])
                        drop->Take(frame);
            }
        };
    }

private:
    class Drop : public SerialLine {
    public:
        Drop(FarEnd& far, const Module& module)
            : Address(module.Address), far_(far), bend_(module.Bend), delay_(module.Delay),
              switch_(*this) {
            switch_.SetModuleAddress(module.SwitchAddress);
        }
        void Take(const Bytes& frame) {
            in_ = frame;
            switch_.AfComPort1DataRecived(static_cast<int>(frame.size()));
        }
        void ReadBytes(void* destination, int count) override {
            const auto n = std::min(in_.size(), static_cast<std::size_t>(count));
            std::memcpy(destination, in_.data(), n);
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        void WriteBytes(const void* data, int count) override {
            const auto* bytes = static_cast<const Byte*>(data);
            const Bytes sent = bend_(Bytes(bytes, bytes + count));
            if (sent.empty())
                return;
            if (delay_ == 0ms) {
                far_.WriteBytes(sent.data(), static_cast<int>(sent.size()));
                return;
            }
            QTimer::singleShot(delay_, [this, sent] {
                far_.WriteBytes(sent.data(), static_cast<int>(sent.size()));
            });
        }
        const Byte Address;

    private:
        FarEnd& far_;
        BentModule::Bend bend_;
        std::chrono::milliseconds delay_;
        Bytes in_;
        emulator::EmulatedSwitch switch_;
    };
    FarEnd far_;
    Bytes pending_;
    std::vector<std::unique_ptr<Drop>> drops_;
};

Bytes Resealed(Bytes frame) {
    SealFrame(frame.data(), frame.size());
    return frame;
}

struct Misbehaviour {
    const char* Name;
    Byte Address; // the switch's own; the check asks for 01
    BentModule::Bend Bend;
    const char* FailingStep;
    const char* Why;
    bool PutBack; // the relays were commanded, so "relays as found" is still tried and passes
    int Failures; // in the report: a module that acknowledges wrong fails the way back too
};

void PrintTo(const Misbehaviour& bad, std::ostream* out) {
    *out << bad.Name;
}

class CheckAgainstAMisbehavingModule : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(CheckAgainstAMisbehavingModule, FailsAtTheStepThatShowsTheFaultWithStatus1) {
    const Misbehaviour& bad = GetParam();
    Places places;
    PtyPair pty;
    BentModule module(pty, bad.Bend, bad.Address);
    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/check.xml");
    const Ran check = RunLine(
        {"--check", pty.SlavePath().toStdString(), "--report", report.toStdString()}, places);
    EXPECT_TRUE(ExitedWith(check.Status, 1)) << Joined(check.Out) << check.Err;
    const std::optional<std::string> failed = LineStarting(check.Out, "FAIL  ");
    ASSERT_TRUE(failed) << Joined(check.Out);
    EXPECT_EQ(failed->rfind(std::string("FAIL  ") + bad.FailingStep, 0), 0u) << *failed;
    EXPECT_NE(failed->find(bad.Why), std::string::npos) << *failed;
    ASSERT_FALSE(check.Out.empty());
    EXPECT_EQ(check.Out.back().rfind("FAIL  verdict", 0), 0u) << check.Out.back();
    EXPECT_NE(check.Out.back().find(std::string("failed at ") + bad.FailingStep), std::string::npos)
        << check.Out.back();
    EXPECT_EQ(LineStarting(check.Out, "PASS  relays as found").has_value(), bad.PutBack)
        << Joined(check.Out);
    const Report junit = ReadReport(report);
    EXPECT_TRUE(junit.WellFormed) << junit.Error;
    EXPECT_EQ(junit.Tests, 7);
    EXPECT_EQ(junit.Failures, bad.Failures);
}

const Misbehaviour Misbehaviours[] = {
    {"WrongAddress", 0x02, [](Bytes reply) { return reply; }, "answers a poll",
     "comes from address 02, not 01", false, 1},
    {"NoReply", 0x01, [](Bytes) { return Bytes{}; }, "answers a poll",
     "no reply before the next tick", false, 1},
    {"DamagedStatus", 0x01,
     [](Bytes reply) {
         reply.back() ^= 0x01;
         return reply;
     },
     "answers a poll", "checksum fails", false, 1},
    {"WrongAck", 0x01,
     [](Bytes reply) {
         if (reply.size() == AckFrameLength)
             reply[AckStateOffset] ^= StateRelay2;
         return Resealed(reply);
     },
     "relay 1 alone", "carries relays 03, not the 01 asked", false, 2},
    {"RelayDoesNotFollow", 0x01,
     [](Bytes reply) {
         if (reply.size() == StatusFrameLength)
             reply[StatusStateOffset] = 0;
         return Resealed(reply);
     },
     "relay 1 alone", "shows relays 00, not the 01 acknowledged", true, 1},
    {"ImplausibleReading", 0x01,
     [](Bytes reply) {
         if (reply.size() == StatusFrameLength)
             PutBigEndian16(&reply[HumidityOffset], 1001);
         return Resealed(reply);
     },
     "readings plausible", "humidity 100.1 %", false, 1},
    // (Kept after the one above, which the CSV test takes by its place.)
    // Relay 2 that only switches along with relay 1: 02 alone comes back as 00, which no
    // command of 01 or 03 shows.
    {"Relay2AloneMisacknowledged", 0x01,
     [](Bytes reply) {
         if (reply.size() == AckFrameLength && reply[AckStateOffset] == StateRelay2)
             reply[AckStateOffset] = 0;
         return Resealed(reply);
     },
     "relay 2 alone", "carries relays 00, not the 02 asked", true, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckAgainstAMisbehavingModule, ::testing::ValuesIn(Misbehaviours),
                         [](const auto& info) { return std::string(info.param.Name); });

// The relay states a check commands, in order: each relay alone, both, none, and back as the
// module was found; a module found with both off is left so by "relays off", with no command
// of its own. Each command is seen in what the module heard, each step in the report.
struct FoundRelays {
    const char* Name;
    bool Key1, Key2; // pressed before the check
    const char* Commands;
};

void PrintTo(const FoundRelays& found, std::ostream* out) {
    *out << found.Name;
}

class CheckSwitchesEachRelayAlone : public ::testing::TestWithParam<FoundRelays> {};

TEST_P(CheckSwitchesEachRelayAlone, ThenBothThenNoneThenAsFound) {
    const FoundRelays& found = GetParam();
    Places places;
    PtyPair pty;
    BentModule module(
        pty, [](Bytes reply) { return reply; }, 0x01);
    if (found.Key1)
        module.Switch().Button2Click();
    if (found.Key2)
        module.Switch().Button3Click();
    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/check.xml");
    const Ran check = RunLine({"--check", pty.SlavePath().toStdString(), "--period", "200",
                               "--report", report.toStdString()},
                              places);
    EXPECT_TRUE(ExitedWith(check.Status, 0)) << Joined(check.Out) << check.Err;
    std::string commands;
    const Bytes& heard = module.Heard();
    for (std::size_t at = 0; at + 5 <= heard.size(); at += 5) {
        if (heard[at + 3] != 0xFF)
            commands += (commands.empty() ? "" : " ") + HexText(Bytes{heard[at + 3]});
    }
    EXPECT_EQ(commands, found.Commands);
    const Report junit = ReadReport(report);
    EXPECT_EQ(junit.Cases, (std::vector<std::string>{
                               "answers a poll", "readings plausible", "relay 1 alone",
                               "relay 2 alone", "both relays", "relays off", "relays as found"}));
    EXPECT_EQ(junit.Failures, 0);
}

const FoundRelays FoundStates[] = {
    {"BothOff", false, false, "01 02 03 00"},
    {"Relay1On", true, false, "01 02 03 00 01"},
    {"Relay2On", false, true, "01 02 03 00 02"},
    {"BothOn", true, true, "01 02 03 00 03"},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckSwitchesEachRelayAlone, ::testing::ValuesIn(FoundStates),
                         [](const auto& info) { return std::string(info.param.Name); });

std::string FileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// --quiet, --log, --date and --stats hold for the check and the played module as for the line:
// nothing on the terminal but errors, everything in the log after its header, each line dated,
// and the progress so far every so often.
TEST(LineModes, TheCheckAndThePlayedModuleTakeTheOutputsOptions) {
    static const std::regex dated(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}  )");
    Places places;
    {
        PtyPair pty;
        BentModule silent(
            pty, [](Bytes) { return Bytes(); }, 0x01);
        const QString log = QString::fromStdString(places.Config) + QStringLiteral("/check.log");
        const Ran check = RunLine({"--check", pty.SlavePath().toStdString(), "--quiet", "--log",
                                   log.toStdString(), "--date", "--stats", "1"},
                                  places);
        EXPECT_TRUE(ExitedWith(check.Status, 1)) << check.Err;
        EXPECT_TRUE(check.Out.empty()) << Joined(check.Out);
        EXPECT_EQ(check.Err, "");
        const std::string text = FileText(log);
        EXPECT_EQ(text.rfind("# velmor-line ", 0), 0u) << text;
        EXPECT_NE(text.find("checking module 01 on "), std::string::npos) << text;
        std::vector<std::string> lines;
        for (std::size_t at = text.find('\n') + 1, end;
             (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        int failed = 0, progress = 0;
        for (const std::string& line : lines) {
            EXPECT_TRUE(std::regex_search(line, dated)) << line;
            failed += line.find("  FAIL  answers a poll") != std::string::npos;
            progress += line.find("  so far  module 01 on ") != std::string::npos;
        }
        EXPECT_EQ(failed, 1) << text;
        EXPECT_GE(progress, 2) << text; // the check takes two periods of 2.1 s
        EXPECT_NE(lines.back().find("FAIL  verdict"), std::string::npos) << text;
    }
    {
        PtyPair pty;
        const QString log = QString::fromStdString(places.Config) + QStringLiteral("/play.log");
        posix::ChildProcess played(VELMOR_LINE_PROGRAM,
                                   {"--emulate", pty.SlavePath().toStdString(), "--quiet", "--log",
                                    log.toStdString(), "--date"},
                                   places.Environment(), posix::ChildProcess::Stderr::Pipe);
        ASSERT_TRUE(WaitUntil(
            [&] { return FileText(log).find("playing module 01 on ") != std::string::npos; }));
        pty.Write(Hex("AB CD 01 FF 88"));
        EXPECT_EQ(HexText(pty.Read(9)), "DC BA 01 01 F4 00 FA 00 7A");
        played.Signal(SIGTERM);
        ASSERT_TRUE(played.Out().ReadToEnd(5s));
        EXPECT_EQ(played.Out().Rest(), "");
        ASSERT_TRUE(played.Err().ReadToEnd(5s));
        EXPECT_EQ(played.Err().Rest(), "");
        EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
        const std::string text = FileText(log);
        static const std::regex poll(
            R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}  tester → module  poll       addr 01  )");
        static const std::regex summary(
            R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}  summary  requests 1  replies 1  )");
        EXPECT_TRUE(std::regex_search(text, poll)) << text;
        EXPECT_TRUE(std::regex_search(text, summary)) << text;
    }
}

// --csv for the check and the played module: the frames they exchanged, a row each, read back
// by another program's reader; the check still prints its steps alone.
TEST(LineModes, TheCheckAndThePlayedModuleWriteTheirFramesAsCsv) {
    Places places;
    const auto frames = [](const std::string& path) {
        std::string error;
        const auto rows = ReadCsv(path, error);
        EXPECT_TRUE(rows) << error;
        std::vector<std::string> kept; // direction, kind, address, humidity, relays, bytes
        for (std::size_t i = 1; rows && i < rows->size(); ++i) {
            const std::vector<std::string>& row = (*rows)[i];
            EXPECT_EQ(row.size(), 11u);
            if (row.size() == 11u)
                kept.push_back(row[1] + "|" + row[2] + "|" + row[3] + "|" + row[4] + "|" + row[6] +
                               "|" + row[10]);
        }
        if (rows && !rows->empty()) {
            EXPECT_EQ((*rows)[0].front(), "time");
        }
        return kept;
    };
    {
        PtyPair pty;
        BentModule module(pty, Misbehaviours[5].Bend, 0x01); // humidity 100.1
        const std::string csv = places.Config + "/check.csv";
        const Ran check = RunLine({"--check", pty.SlavePath().toStdString(), "--csv", csv}, places);
        EXPECT_TRUE(ExitedWith(check.Status, 1)) << check.Err;
        for (const std::string& line : check.Out)
            EXPECT_EQ(line.find("tester → module"), std::string::npos) << line;
        EXPECT_EQ(frames(csv),
                  (std::vector<std::string>{
                      "tester to module|poll|01|||AB CD 01 FF 88",
                      "module to tester|status|01|100.1|00|DC BA 01 03 E9 00 FA 00 83"}))
            << FileText(QString::fromStdString(csv));
    }
    {
        PtyPair pty;
        const std::string csv = places.Config + "/play.csv";
        posix::ChildProcess played(
            VELMOR_LINE_PROGRAM,
            {"--emulate", pty.SlavePath().toStdString(), "--relays", "2", "--csv", csv},
            places.Environment(), posix::ChildProcess::Stderr::Pipe);
        ASSERT_TRUE(played.Err().Next(5s)) << "the played module did not come up";
        pty.Write(Hex("AB CD 01 FF 88"));
        EXPECT_EQ(HexText(pty.Read(9)), "DC BA 01 01 F4 00 FA 02 78");
        played.Signal(SIGTERM);
        ASSERT_TRUE(played.Out().ReadToEnd(5s));
        EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
        EXPECT_EQ(frames(csv),
                  (std::vector<std::string>{
                      "tester to module|poll|01|||AB CD 01 FF 88",
                      "module to tester|status|01|50.0|02|DC BA 01 01 F4 00 FA 02 78"}))
            << FileText(QString::fromStdString(csv));
    }
}

// A port that goes away under the check fails the step under way, which says why, once: no
// second message of the port component's after it.
TEST(LineModes, APortThatGoesAwayUnderTheCheckIsSaidOnce) {
    Places places;
    PtyPair pty;
    posix::ChildProcess check(VELMOR_LINE_PROGRAM, {"--check", pty.SlavePath().toStdString()},
                              places.Environment(), posix::ChildProcess::Stderr::Pipe);
    pty.CloseSlave();
    ASSERT_EQ(HexText(pty.Read(5, 10s)), "AB CD 01 FF 88");
    pty.CloseMaster();
    ASSERT_TRUE(check.Out().ReadToEnd(10s));
    ASSERT_TRUE(check.Err().ReadToEnd(5s));
    EXPECT_TRUE(ExitedWith(check.Wait(5s), 1));
    const std::string out = check.Out().Rest();
    EXPECT_EQ(out.rfind("FAIL  answers a poll", 0), 0u) << out;
    EXPECT_NE(out.find("the port went away"), std::string::npos) << out;
    const std::string err = check.Err().Rest();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err; // "checking module 01 on ..."
    EXPECT_EQ(err.find("Read data error"), std::string::npos) << err;
}

// The bench without windows as a script starts it, all at once on a fresh folder: the played
// module and the check wait for the links the line is still making (--wait), and each says it
// is ready on standard output even when quiet (--ready).
TEST(LineModes, TheBenchWithoutWindowsStartedAllAtOnceWaitsForItsLinksAndSaysWhenReady) {
    Places places;
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", places.Ports, "--quiet", "--ready"},
                             places.Environment(), posix::ChildProcess::Stderr::Pipe);
    posix::ChildProcess played(
        VELMOR_LINE_PROGRAM,
        {"--emulate", "com2", "--relays", "1", "--wait", "5", "--quiet", "--ready"},
        places.Environment(), posix::ChildProcess::Stderr::Pipe);
    const Ran check = RunLine({"--check", "com1", "--wait", "5"}, places);
    EXPECT_TRUE(ExitedWith(check.Status, 0)) << Joined(check.Out) << check.Err;
    EXPECT_TRUE(LineStarting(check.Out, "PASS  verdict")) << Joined(check.Out);

    const std::optional<std::string> lineReady = line.Out().Next(5s);
    ASSERT_TRUE(lineReady);
    EXPECT_EQ(lineReady->rfind("ready: COM 1 (tester) is /dev/pts/", 0), 0u) << *lineReady;
    const std::optional<std::string> playedReady = played.Out().Next(5s);
    ASSERT_TRUE(playedReady);
    EXPECT_EQ(playedReady->rfind("ready: playing module 01 on COM 2 (", 0), 0u) << *playedReady;
    played.Signal(SIGTERM);
    line.Signal(SIGTERM);
    ASSERT_TRUE(played.Out().ReadToEnd(5s));
    EXPECT_EQ(played.Out().Rest(), ""); // quiet: nothing after the ready line
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
    EXPECT_TRUE(ExitedWith(line.Wait(5s), 0));
}

// --wait looks for an absent port again until it is there or the time is up; without it an
// absent port is refused at once, as before.
TEST(LineModes, AnAbsentPortIsWaitedForOnlyWhenAskedAndOnlySoLong) {
    Places places;
    PtyPair pty;
    QDir().mkpath(QString::fromStdString(places.Ports));
    const auto started = std::chrono::steady_clock::now();
    const Ran refused = RunLine({"--emulate", "com4"}, places, 5s);
    EXPECT_TRUE(ExitedWith(refused.Status, 2));
    EXPECT_NE(refused.Err.find("Invalid port number (COM4)"), std::string::npos) << refused.Err;
    const Ran late = RunLine({"--emulate", "com4", "--wait", "1"}, places, 5s);
    EXPECT_TRUE(ExitedWith(late.Status, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

    posix::ChildProcess played(VELMOR_LINE_PROGRAM,
                               {"--emulate", "com4", "--wait", "10", "--quiet", "--ready"},
                               places.Environment(), posix::ChildProcess::Stderr::Pipe);
    EXPECT_FALSE(played.Out().Next(300ms)) << "ready before its port was there";
    ASSERT_TRUE(QFile::link(pty.SlavePath(), QString::fromStdString(places.Ports + "/com4")));
    const std::optional<std::string> ready = played.Out().Next(5s);
    ASSERT_TRUE(ready) << "not ready once its port came";
    EXPECT_EQ(ready->rfind("ready: playing module 01 on COM 4", 0), 0u) << *ready;
    pty.Write(Hex("AB CD 01 FF 88"));
    EXPECT_EQ(HexText(pty.Read(9)), "DC BA 01 01 F4 00 FA 00 7A");
    played.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
}

TEST(LineModes, WrongArgumentsAndPortsThatCannotBeOpenedGiveStatus2WithAMessage) {
    Places places;
    struct Case {
        std::vector<std::string> Args;
        const char* Said;
    };
    const Case cases[] = {
        {{"--check", "com1", "--emulate", "com2"},
         "give one of --ports DIR, --listen PORT, --check PORT and --emulate PORT, not --check and "
         "--emulate"},
        {{"--check"}, "--check wants a value: --check PORT"},
        {{"--check", "com41"}, "COM numbers go from 1 to 40: com41"},
        {{"--check", "com1", "--address", "20"}, "addresses go from 1 to 1F"},
        {{"--check", "com1", "--address", "0"}, "addresses go from 1 to 1F"},
        {{"--check", "com1", "--address", "x1"}, "addresses go from 1 to 1F"},
        {{"--check", "com1", "--humidity-range", "80:20"}, "MIN not above MAX: 80:20"},
        {{"--check", "com1", "--temperature-range", "-40"}, "takes MIN:MAX"},
        {{"--check", "com1", "--relays", "1"}, "--relays is for --emulate PORT"},
        {{"--emulate", "com1", "--report", "r.xml"}, "--report is for --check PORT"},
        {{"--emulate", "com1", "--temperature", "3277"},
         "--temperature takes a reading with at most"},
        {{"--emulate", "com1", "--humidity", "5.55"}, "--humidity takes a reading with at most"},
        {{"--emulate", "com1", "--relays", "4"}, "--relays goes from 0 to 3"},
        {{"--emulate", "com1", "--faults", "wobble"}, "wobble"},
        {{"--emulate", "com1", "--faults", "tester:drop=1"}, "tester: rules are for the virtual"},
        {{"--emulate", "com1", "--seed", "3"}, "--seed goes with --faults or a reading that walks"},
        {{"--emulate", "com1", "--faults", "mute", "--seed", "x"}, "--seed wants a whole number"},
        {{"--check", "com1", "--faults", "mute"}, "--faults is for --ports DIR and --emulate PORT"},
        // Ports that cannot be opened, in the port component's own words.
        {{"--check", "com7"}, "velmor-line: Invalid port number (COM7)"},
        {{"--emulate", "com7"}, "velmor-line: Invalid port number (COM7)"},
        {{"--check", "/nowhere/tty"}, "velmor-line: Invalid port (/nowhere/tty)"},
        {{"--check", "com1", "--report", "/nowhere/r.xml"}, "cannot write the report"},
    };
    for (const Case& c : cases) {
        const Ran ran = RunLine(c.Args, places, 5s);
        const std::string args = Joined(c.Args);
        EXPECT_TRUE(ExitedWith(ran.Status, 2)) << args;
        EXPECT_NE(ran.Err.find(c.Said), std::string::npos) << args << ran.Err;
        EXPECT_TRUE(ran.Out.empty()) << args << Joined(ran.Out);
    }
}

TEST(LineModes, APortInUseIsRefusedAsTheProgramsRefuseIt) {
    Places places;
    PtyPair pty;
    HeldElsewhere held(pty.SlavePath());
    QDir().mkpath(QString::fromStdString(places.Ports));
    ASSERT_TRUE(QFile::link(pty.SlavePath(), QString::fromStdString(places.Ports + "/com3")));
    for (const char* mode : {"--check", "--emulate"}) {
        const Ran ran = RunLine({mode, "com3"}, places, 5s);
        EXPECT_TRUE(ExitedWith(ran.Status, 2)) << mode;
        EXPECT_NE(ran.Err.find("velmor-line: Can't open device COM3"), std::string::npos)
            << mode << ran.Err;
    }
}

// The played module sends readings as a module's sensor does, in tenths, below zero too; the
// check reads them so, and judges them by its ranges.
TEST(LineModes, ThePlayedModuleSendsTenthsBelowZeroAndTheCheckReadsThem) {
    Places places;
    PtyPair pty;
    posix::ChildProcess played(
        VELMOR_LINE_PROGRAM,
        {"--emulate", pty.SlavePath().toStdString(), "--temperature", "-5.5", "--humidity", "12.3"},
        places.Environment(), posix::ChildProcess::Stderr::Pipe);
    const std::optional<std::string> banner = played.Err().Next(5s);
    ASSERT_TRUE(banner);
    EXPECT_NE(banner->find("temperature -5.5, humidity 12.3"), std::string::npos) << *banner;
    pty.Write(Hex("AB CD 01 FF 88"));
    // 123 is 00 7B; -55 is FF C9.
    EXPECT_EQ(HexText(pty.Read(9)), "DC BA 01 00 7B FF C9 00 26");
    const std::optional<std::string> poll = played.Out().Next(5s);
    const std::optional<std::string> status = played.Out().Next(5s);
    ASSERT_TRUE(poll && status);
    EXPECT_NE(status->find("humidity 12.3  temperature -5.5"), std::string::npos) << *status;
    played.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));

    // Across the bench's line, a check whose temperature range lies below zero passes it.
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", places.Ports}, places.Environment(),
                             posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(line.Err().Next(5s)) << "the line did not come up";
    posix::ChildProcess module(VELMOR_LINE_PROGRAM, {"--emulate", "com2", "--temperature", "-5.5"},
                               places.Environment(), posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(module.Err().Next(5s)) << "the played module did not come up";
    const Ran check = RunLine({"--check", "com1", "--temperature-range", "-10:-5"}, places);
    EXPECT_TRUE(ExitedWith(check.Status, 0)) << Joined(check.Out) << check.Err;
    const std::optional<std::string> readings = LineStarting(check.Out, "PASS  readings");
    ASSERT_TRUE(readings) << Joined(check.Out);
    EXPECT_NE(readings->find("temperature -5.5 °C (-10.0 to -5.0)"), std::string::npos)
        << *readings;
}

// Readings that move: each reply carries the reading of its moment, within the bounds given,
// and the played module says at start how they move.
TEST(LineModes, ThePlayedModulesReadingsMoveWithinTheirBounds) {
    Places places;
    PtyPair pty;
    posix::ChildProcess played(VELMOR_LINE_PROGRAM,
                               {"--emulate", pty.SlavePath().toStdString(), "--temperature",
                                "20..30/300ms", "--humidity", "40~5/20ms", "--seed", "3"},
                               places.Environment(), posix::ChildProcess::Stderr::Pipe);
    const std::optional<std::string> banner = played.Err().Next(5s);
    ASSERT_TRUE(banner);
    EXPECT_NE(banner->find("temperature 20.0..30.0/300ms, humidity 40.0~5.0/20ms"),
              std::string::npos)
        << *banner;
    std::set<int> temperatures, humidities;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((temperatures.size() < 3 || humidities.size() < 3) &&
           std::chrono::steady_clock::now() < deadline) {
        pty.Write(Hex("AB CD 01 FF 88"));
        const Bytes reply = pty.Read(9);
        ASSERT_EQ(reply.size(), 9u);
        ASSERT_TRUE(ChecksumHolds(reply.data(), reply.size()));
        const int humidity = GetBigEndian16(&reply[HumidityOffset]);
        const int temperature = GetBigEndian16(&reply[TemperatureOffset]);
        EXPECT_GE(temperature, 200);
        EXPECT_LE(temperature, 300);
        EXPECT_GE(humidity, 350);
        EXPECT_LE(humidity, 450);
        temperatures.insert(temperature);
        humidities.insert(humidity);
    }
    EXPECT_GE(temperatures.size(), 3u) << "the ramp did not move";
    EXPECT_GE(humidities.size(), 3u) << "the walk did not move";
    played.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
}

// A Unix socket of the test's to the played module's control channel.
class ControlClient {
public:
    explicit ControlClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ControlClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    // Sends one command and gives the answer's line, or "" when none came within 5 s.
    std::string Ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            return "";
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (got.find('\n') == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, posix::MillisLeft(deadline)) <= 0)
                return "";
            char chunk[256];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got.substr(0, got.find('\n'));
    }

private:
    int fd_;
};

// The played module steered while it runs: each command answered on the channel, shown in the
// traffic, and in what the module sends from then on; the socket is its owner's alone and goes
// with the module.
TEST(LineModes, ThePlayedModuleIsSteeredThroughItsControlChannel) {
    Places places;
    PtyPair pty;
    const std::string socket = places.Config + "/control";
    posix::ChildProcess played(
        VELMOR_LINE_PROGRAM,
        {"--emulate", pty.SlavePath().toStdString(), "--control", socket, "--ready"},
        places.Environment(), posix::ChildProcess::Stderr::Pipe);
    const std::optional<std::string> ready = played.Out().Next(5s);
    ASSERT_TRUE(ready) << "the played module did not come up";
    struct stat status {};
    ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ControlClient control(socket);
    ASSERT_TRUE(control.Connected());
    const auto poll = [&](std::chrono::milliseconds within = 5s) {
        pty.Write(Hex("AB CD 01 FF 88"));
        return HexText(pty.Read(9, within));
    };
    const struct {
        const char* command;
        const char* answer;
        const char* reply; // to the next poll; "" for none
    } steps[] = {
        {"temperature 22.5", "ok: temperature 22.5", "DC BA 01 01 F4 00 E1 00 93"},
        {"humidity -1", "ok: humidity -1.0", "DC BA 01 FF F6 00 E1 00 93"},
        {"relays 3", "ok: relays 03", "DC BA 01 FF F6 00 E1 03 90"},
        {"faults mute", "ok: faults mute", ""},
        {"faults none", "ok: faults none", "DC BA 01 FF F6 00 E1 03 90"},
        {"delay 20", "ok: delay 20 ms", "DC BA 01 FF F6 00 E1 03 90"},
        {"delay 0", "ok: delay 0 ms", "DC BA 01 FF F6 00 E1 03 90"},
        {"relays 4", "error: relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): 4",
         "DC BA 01 FF F6 00 E1 03 90"},
        {"faults tester:drop=1",
         "error: faults are the module's: tester: rules are for the virtual line",
         "DC BA 01 FF F6 00 E1 03 90"},
        {"wobble",
         "error: unknown command \"wobble\": temperature T, humidity H, relays HEX, "
         "delay MS, faults RULES or faults none, after \"module ADDR \" for one module",
         "DC BA 01 FF F6 00 E1 03 90"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        EXPECT_EQ(control.Ask(step.command), step.answer);
        EXPECT_EQ(poll(*step.reply ? 5000ms : 300ms), step.reply);
    }
    played.Signal(SIGTERM);
    ASSERT_TRUE(played.Out().ReadToEnd(5s));
    const std::string traffic = played.Out().Rest();
    for (const char* change :
         {"on the line      control    temperature 22.5", "on the line      control    relays 03",
          "on the line      control    faults mute"})
        EXPECT_NE(traffic.find(change), std::string::npos) << change << "\n" << traffic;
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
    EXPECT_NE(::lstat(socket.c_str(), &status), 0) << "the socket stayed";

    // A path where anything stands already is refused.
    QFile taken(QString::fromStdString(socket));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.close();
    const Ran refused =
        RunLine({"--emulate", pty.SlavePath().toStdString(), "--control", socket}, places, 5s);
    EXPECT_TRUE(ExitedWith(refused.Status, 2));
    EXPECT_NE(refused.Err.find(socket + " exists already"), std::string::npos) << refused.Err;
}

// The control channel on standard input, answered on standard output.
TEST(LineModes, ThePlayedModuleTakesItsCommandsFromStandardInput) {
    Places places;
    PtyPair pty;
    const std::string commands = places.Config + "/commands";
    QFile file(QString::fromStdString(commands));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("relays 1\n");
    file.close();
    posix::ChildProcess played("/bin/sh",
                               {"-c", "exec \"$0\" --emulate \"$1\" --control - --quiet < \"$2\"",
                                VELMOR_LINE_PROGRAM, pty.SlavePath().toStdString(), commands},
                               places.Environment(), posix::ChildProcess::Stderr::Pipe);
    const std::optional<std::string> answer = played.Out().Next(5s);
    ASSERT_TRUE(answer) << (played.Err().ReadToEnd(1s), played.Err().Rest());
    EXPECT_EQ(*answer, "ok: relays 01");
    pty.Write(Hex("AB CD 01 FF 88"));
    EXPECT_EQ(HexText(pty.Read(9)), "DC BA 01 01 F4 00 FA 01 79");
    played.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
}

// A bus played on one port: the test is its master on the far end of a linked
// pseudo-terminal, and each step is an optional control command with its answer, then a request
// and every byte that must come back (none: the request stays unanswered).
struct BusStep {
    const char* Control; // "" for none
    const char* Answer;
    const char* Request;
    const char* Replies; // "" for none
};
struct BusCase {
    const char* Name;
    std::vector<std::string> Args; // after --emulate PORT
    const char* Playing;           // the start of the ready line
    const char* Values;            // what it says after the port
    std::vector<BusStep> Steps;
    std::vector<std::string> Traffic; // lines of the traffic, in part
};
void PrintTo(const BusCase& c, std::ostream* out) {
    *out << c.Name;
}

const BusCase BusCases[] = {
    {"TwoModulesAnswerOnlyTheirOwnAddresses",
     {"--address", "1,2", "--module", "2:temperature=-5,humidity=12.3"},
     "ready: playing modules 01, 02 on ",
     " as a bus; 01: temperature 25.0, humidity 50.0, relays 00; 02: temperature -5.0, "
     "humidity 12.3, relays 00",
     {{"", "", "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A"},
      {"", "", "AB CD 02 FF 87", "DC BA 02 00 7B FF CE 00 20"},
      {"", "", "AB CD 03 FF 86", ""},
      // The next request shows the one before it unanswered.
      {"", "", "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A"}},
     {"module → tester  status     addr 01  humidity 50.0  temperature 25.0  relays 00",
      "module → tester  status     addr 02  humidity 12.3  temperature -5.0  relays 00",
      "module → tester  no reply   addr 03"}},
    {"ACommandSetsOnlyItsOwnModulesRelays",
     {"--address", "1-3"},
     "ready: playing modules 01, 02, 03 on ",
     " as a bus, temperature 25.0, humidity 50.0, relays 00",
     {{"", "", "AB CD 02 03 83", "DC BA 02 03 65"},
      {"", "", "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A"},
      {"", "", "AB CD 02 FF 87", "DC BA 02 01 F4 00 FA 03 76"}},
     {"module → tester  ack        addr 02  relays 03"}},
    {"ADoubledAddressCollides",
     {"--module", "5", "--module", "5:temperature=30"},
     "ready: playing modules 05, 05 on ",
     " as a bus; 05: temperature 25.0, humidity 50.0, relays 00; 05: temperature 30.0, "
     "humidity 50.0, relays 00",
     {{"", "", "AB CD 05 FF 84", "DC BA 05 01 F4 00 FA 00 76 DC BA 05 01 F4 01 2C 00 43"}},
     {"status     addr 05  humidity 50.0  temperature 25.0  relays 00  in ",
      "status     addr 05  humidity 50.0  temperature 30.0  relays 00  no request"}},
    {"FaultsWithAnAddressSpoilOnlyItsModule",
     {"--address", "5,7", "--faults", "5:mute", "--seed", "1"},
     "ready: playing modules 05, 07 on ",
     " as a bus, temperature 25.0, humidity 50.0, relays 00",
     {{"", "", "AB CD 05 FF 84", ""}, {"", "", "AB CD 07 FF 82", "DC BA 07 01 F4 00 FA 00 74"}},
     {"fault      module 05: swallowed: the module is silent  DC BA 05",
      "status     addr 07  humidity 50.0  temperature 25.0"}},
    {"AModuleOutsideTheListJoinsIt",
     {"--address", "3", "--module", "9:relays=1"},
     "ready: playing modules 03, 09 on ",
     " as a bus; 03: temperature 25.0, humidity 50.0, relays 00; 09: temperature 25.0, "
     "humidity 50.0, relays 01",
     {{"", "", "AB CD 03 FF 86", "DC BA 03 01 F4 00 FA 00 78"},
      {"", "", "AB CD 09 FF 80", "DC BA 09 01 F4 00 FA 01 71"},
      {"", "", "AB CD 01 FF 88", ""}},
     {}},
    {"BusGivesOneAddressABusModulesManners",
     {"--address", "4", "--bus"},
     "ready: playing module 04 on ",
     " as a bus, temperature 25.0, humidity 50.0, relays 00",
     {{"", "", "AB CD 04 FF 85", "DC BA 04 01 F4 00 FA 00 77"}, {"", "", "AB CD 01 FF 88", ""}},
     {}},
    {"OneModuleOfABusSteered",
     {"--address", "1,2"},
     "ready: playing modules 01, 02 on ",
     " as a bus, temperature 25.0, humidity 50.0, relays 00",
     {{"module 2 temperature 22.5", "ok: module 02 temperature 22.5", "AB CD 02 FF 87",
       "DC BA 02 01 F4 00 E1 00 92"},
      {"", "", "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A"},
      {"relays 1", "ok: relays 01", "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 01 79"},
      {"", "", "AB CD 02 FF 87", "DC BA 02 01 F4 00 E1 01 91"},
      {"module 3 relays 1", "error: no module is played at 3", "AB CD 03 FF 86", ""},
      {"module 1 faults mute", "ok: module 01 faults mute", "AB CD 01 FF 88", ""},
      {"", "", "AB CD 02 FF 87", "DC BA 02 01 F4 00 E1 01 91"},
      {"faults 2:mute", "ok: faults 2:mute", "AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 01 79"},
      {"", "", "AB CD 02 FF 87", ""}},
     {"on the line      control    module 02 temperature 22.5",
      "on the line      control    relays 01"}},
    // Without a list, --bus or --module, the module answers every address, as the window's.
    {"OneModuleAloneAnswersEveryAddress",
     {},
     "ready: playing module 01 on ",
     ", temperature 25.0, humidity 50.0, relays 00",
     {{"", "", "AB CD 07 FF 82", "DC BA 01 01 F4 00 FA 00 7A"}},
     {}},
};

class PlayedBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(PlayedBus, AnswersAsItsModulesWould) {
    const BusCase& c = GetParam();
    Places places;
    PtyPair pty;
    const std::string socket = places.Config + "/control";
    std::vector<std::string> args = {"--emulate", pty.SlavePath().toStdString(), "--control",
                                     socket, "--ready"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    posix::ChildProcess played(VELMOR_LINE_PROGRAM, args, places.Environment(),
                               posix::ChildProcess::Stderr::Pipe);
    const std::optional<std::string> ready = played.Out().Next(5s);
    ASSERT_TRUE(ready) << (played.Err().ReadToEnd(1s), played.Err().Rest());
    EXPECT_EQ(ready->rfind(c.Playing, 0), 0u) << *ready;
    const std::string values = c.Values;
    EXPECT_EQ(ready->substr(ready->size() - std::min(ready->size(), values.size())), values)
        << *ready;
    ControlClient control(socket);
    ASSERT_TRUE(control.Connected());
    for (const BusStep& step : c.Steps) {
        SCOPED_TRACE(std::string(step.Control) + " / " + step.Request);
        if (*step.Control) {
            EXPECT_EQ(control.Ask(step.Control), step.Answer);
        }
        pty.Write(Hex(step.Request));
        if (*step.Replies) {
            EXPECT_EQ(HexText(pty.Read(Hex(step.Replies).size())), step.Replies);
        } else {
            EXPECT_EQ(HexText(pty.Drain(300ms)), "");
        }
    }
    // Nothing more than was asked for came.
    EXPECT_EQ(HexText(pty.Drain(100ms)), "");
    played.Signal(SIGTERM);
    ASSERT_TRUE(played.Out().ReadToEnd(5s));
    const std::string traffic = played.Out().Rest();
    for (const std::string& line : c.Traffic)
        EXPECT_NE(traffic.find(line), std::string::npos) << line << "\n" << traffic;
    EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
}

INSTANTIATE_TEST_SUITE_P(Table, PlayedBus, ::testing::ValuesIn(BusCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A seed gives a bus the same run each time, and each module of it choices of its own.
TEST(LineModes, ASeedRepeatsTheRunOfABusAndEachModuleDrawsItsOwn) {
    Places places;
    const auto run = [&] {
        PtyPair pty;
        posix::ChildProcess played(VELMOR_LINE_PROGRAM,
                                   {"--emulate", pty.SlavePath().toStdString(), "--address", "1,2",
                                    "--faults", "drop=50%", "--seed", "9", "--ready", "--quiet"},
                                   places.Environment(), posix::ChildProcess::Stderr::Pipe);
        EXPECT_TRUE(played.Out().Next(5s));
        // Which of 12 polls of each module were answered.
        std::string answered[2];
        for (int i = 0; i < 12; ++i) {
            for (const Byte address : {Byte{1}, Byte{2}}) {
                const RequestFrameBytes poll = PollRequest(address);
                pty.Write(Bytes(poll.begin(), poll.end()));
                const Bytes reply = pty.Read(StatusFrameLength, 300ms);
                const bool whole = reply.size() == StatusFrameLength;
                if (whole) {
                    EXPECT_EQ(reply[AddressOffset], address) << "another module answered";
                }
                answered[address - 1] += whole ? 'y' : '-';
            }
        }
        played.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(played.Wait(5s), 0));
        return std::pair(answered[0], answered[1]);
    };
    const auto first = run();
    const auto second = run();
    EXPECT_EQ(first, second);
    EXPECT_NE(first.first, first.second) << "both modules drew the same choices";
    EXPECT_NE(first.first.find('y'), std::string::npos);
    EXPECT_NE(first.first.find('-'), std::string::npos);
}

// The check tuned: its period, a deadline for replies, requests sent again, and a label for the
// report; each against the played module across the bench's line.
struct TunedCheck {
    const char* Name;
    std::vector<std::string> Played; // the played module's options besides its port
    std::vector<std::string> Check;  // the check's options besides its port and report
    int Status;
    const char* Said; // in the check's output
};

void PrintTo(const TunedCheck& c, std::ostream* out) {
    *out << c.Name;
}

class CheckTuned : public ::testing::TestWithParam<TunedCheck> {};

TEST_P(CheckTuned, AsItsOptionsSay) {
    const TunedCheck& c = GetParam();
    Places places;
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", places.Ports, "--quiet", "--ready"},
                             places.Environment(), posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(line.Out().Next(5s)) << "the line did not come up";
    std::vector<std::string> played = {"--emulate", "com2", "--quiet", "--ready"};
    played.insert(played.end(), c.Played.begin(), c.Played.end());
    posix::ChildProcess module(VELMOR_LINE_PROGRAM, played, places.Environment(),
                               posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(module.Out().Next(5s)) << "the played module did not come up";
    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/check.xml");
    std::vector<std::string> args = {"--check", "com1", "--report", report.toStdString()};
    args.insert(args.end(), c.Check.begin(), c.Check.end());
    const Ran check = RunLine(args, places);
    EXPECT_TRUE(ExitedWith(check.Status, c.Status)) << Joined(check.Out) << check.Err;
    EXPECT_NE(Joined(check.Out).find(c.Said), std::string::npos) << Joined(check.Out);
    const Report junit = ReadReport(report);
    EXPECT_TRUE(junit.WellFormed) << junit.Error;
}

const TunedCheck TunedChecks[] = {
    {"AShortPeriod", {}, {"--period", "200"}, 0, "9 requests at 200 ms"},
    {"AReplyPastItsDeadline",
     {"--faults", "module:delay=150"},
     {"--period", "500", "--reply-deadline", "100"},
     1,
     "FAIL  answers a poll"},
    {"AReplyWithinItsDeadline",
     {"--faults", "module:delay=50"},
     {"--period", "500", "--reply-deadline", "400"},
     0,
     "PASS  verdict"},
    {"DroppedRepliesWithoutRetries",
     {"--faults", "module:drop=2"},
     {"--period", "200"},
     1,
     "FAIL  relay 1 alone"},
    {"DroppedRepliesSentAgain",
     {"--faults", "module:drop=2"},
     {"--period", "200", "--retries", "1"},
     0,
     "(no reply before the next tick; sent again)"},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckTuned, ::testing::ValuesIn(TunedChecks),
                         [](const auto& info) { return std::string(info.param.Name); });

// A check ended by a signal puts the relays back as it found them, at once, says which step it
// stopped at, in its report too, and ends with 128 and the signal; a module it left switched
// would stay switched on the production line.
TEST(LineModes, ACheckEndedBySignalPutsTheRelaysBackAndSaysWhereItStopped) {
    Places places;
    posix::ChildProcess line(VELMOR_LINE_PROGRAM, {"--ports", places.Ports, "--quiet", "--ready"},
                             places.Environment(), posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(line.Out().Next(5s)) << "the line did not come up";
    posix::ChildProcess module(VELMOR_LINE_PROGRAM, {"--emulate", "com2", "--ready"},
                               places.Environment(), posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(module.Out().Next(5s)) << "the played module did not come up";
    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/check.xml");
    posix::ChildProcess check(
        VELMOR_LINE_PROGRAM,
        {"--check", "com1", "--period", "300", "--report", report.toStdString()},
        places.Environment(), posix::ChildProcess::Stderr::Pipe);
    std::optional<std::string> step;
    while ((step = check.Out().Next(10s)) && step->rfind("PASS  relay 1 alone", 0) != 0) {
    }
    ASSERT_TRUE(step) << "relay 1 was never switched on";
    check.Signal(SIGTERM);
    ASSERT_TRUE(check.Out().ReadToEnd(10s));
    const std::string rest = check.Out().Rest();
    EXPECT_TRUE(ExitedWith(check.Wait(5s), 128 + SIGTERM)) << rest;
    EXPECT_NE(rest.find("STOP  relay 2 alone"), std::string::npos) << rest;
    EXPECT_NE(rest.find("interrupted by SIGTERM"), std::string::npos) << rest;
    const std::size_t skipped = rest.find("SKIP  both relays");
    ASSERT_NE(skipped, std::string::npos) << rest;
    EXPECT_EQ(rest.find("not run: the check was interrupted", skipped),
              rest.find('\n', skipped) - std::strlen("not run: the check was interrupted"))
        << rest;
    EXPECT_NE(rest.find("PASS  relays as found"), std::string::npos) << rest;
    EXPECT_NE(rest.find("STOP  verdict"), std::string::npos) << rest;
    EXPECT_NE(rest.find("SKIP  relays off"), std::string::npos) << rest;
    EXPECT_NE(rest.find("interrupted at relay 2 alone"), std::string::npos) << rest;

    const Report junit = ReadReport(report);
    EXPECT_TRUE(junit.WellFormed) << junit.Error;
    EXPECT_EQ(junit.Tests, 7);
    EXPECT_EQ(junit.Failures, 0);
    // The module's last word: relays 00, as found.
    module.Signal(SIGTERM);
    ASSERT_TRUE(module.Out().ReadToEnd(5s));
    const std::string traffic = module.Out().Rest();
    const std::size_t lastAck = traffic.rfind("module → tester  ack");
    ASSERT_NE(lastAck, std::string::npos) << traffic;
    EXPECT_NE(traffic.find("relays 00", lastAck), std::string::npos) << traffic.substr(lastAck);
}

// A label names the module in the report: in its suite's name and as a property.
TEST(LineModes, ALabelNamesTheModuleInTheReport) {
    Places places;
    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/check.xml");
    const Ran check =
        RunLine({"--check", "com7", "--report", report.toStdString(), "--label", "SN 0042 <b>"},
                places, 10s);
    EXPECT_TRUE(ExitedWith(check.Status, 2)) << check.Err;
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString suite, label;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QStringLiteral("testsuite"))
            suite = xml.attributes().value(QStringLiteral("name")).toString();
        if (xml.name() == QStringLiteral("property") &&
            xml.attributes().value(QStringLiteral("name")) == QStringLiteral("label"))
            label = xml.attributes().value(QStringLiteral("value")).toString();
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(suite, QStringLiteral("SN 0042 <b>: module 01 on com7"));
    EXPECT_EQ(label, QStringLiteral("SN 0042 <b>"));
}

// A port that cannot be had says why as the listener says it: what stands at an absent port's
// path, and that a held one is in use.
TEST(LineModes, APortThatCannotBeHadSaysWhatStandsThereOrThatItIsInUse) {
    Places places;
    QDir().mkpath(QString::fromStdString(places.Ports));
    const std::string file = places.Config + "/not-a-port";
    {
        QFile f(QString::fromStdString(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    ASSERT_TRUE(
        QFile::link(QString::fromStdString(file), QString::fromStdString(places.Ports + "/com4")));
    PtyPair pty;
    HeldElsewhere held(pty.SlavePath());
    ASSERT_TRUE(QFile::link(pty.SlavePath(), QString::fromStdString(places.Ports + "/com3")));
    // A pseudo-terminal its master never unlocked: every open fails.
    const int locked = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(::grantpt(locked), 0);
    const std::string unlocked = ::ptsname(locked);
    const std::string com4 = places.Ports + "/com4";
    const std::string notAPort = " is not a serial port: ";
    const struct {
        std::string Port, Said;
    } cases[] = {
        {"com4", "Invalid port number (COM4): " + com4 + notAPort + "it is a link to " + file +
                     ", a regular file"},
        {file, "Invalid port (" + file + "): " + file + notAPort + "it is a regular file"},
        {places.Config,
         "Invalid port (" + places.Config + "): " + places.Config + notAPort + "it is a folder"},
        {unlocked, "Invalid port (" + unlocked + "): " + unlocked + notAPort +
                       "it is a device with no hardware behind it (opening it fails: "
                       "Input/output error)"},
        {"com3", "Can't open device COM3: in use by another program, which holds the device's "
                 "lock"},
    };
    for (const char* mode : {"--check", "--emulate"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.Port);
            const Ran ran = RunLine({mode, c.Port}, places, 5s);
            EXPECT_TRUE(ExitedWith(ran.Status, 2));
            EXPECT_EQ(ran.Err, "velmor-line: " + c.Said + "\n");
            EXPECT_TRUE(ran.Out.empty()) << Joined(ran.Out);
        }
    }
    ::close(locked);
    QFile kept(QString::fromStdString(file));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "keep");
}

// The switch's inputs, as its constants name them, are the emulator window's own.
TEST(LineModes, ThePlayedModulesRangesAreTheEmulatorWindowsInputs) {
    emulator::TForm1 window;
    using Switch = emulator::EmulatedSwitch;
    EXPECT_EQ(window.SpinEdit1->MinValue(), Switch::MinTemperature);
    EXPECT_EQ(window.SpinEdit1->MaxValue(), Switch::MaxTemperature);
    EXPECT_EQ(window.SpinEdit1->Value(), Switch::DefaultTemperature);
    EXPECT_EQ(window.SpinEdit2->MinValue(), Switch::MinHumidity);
    EXPECT_EQ(window.SpinEdit2->MaxValue(), Switch::MaxHumidity);
    EXPECT_EQ(window.SpinEdit2->Value(), Switch::DefaultHumidity);
}

// The check sends its requests on the tester's own poll timer: 2100 ms apart, within what a
// loaded machine keeps. The module notes when each request arrived, as it answers it.
TEST(LineModes, CheckSendsItsRequestsOnePollPeriodApart) {
    constexpr qint64 Period = 2100, Tolerance = 150;
    Places places;
    PtyPair pty;
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> arrived;
    BentModule module(
        pty,
        [&](Bytes reply) {
            arrived.push_back(clock.elapsed());
            return reply;
        },
        0x01);
    const Ran check = RunLine({"--check", pty.SlavePath().toStdString()}, places);
    EXPECT_TRUE(ExitedWith(check.Status, 0)) << Joined(check.Out) << check.Err;
    ASSERT_EQ(arrived.size(), 9u) << "a module found with its relays off takes 9 requests";
    std::vector<qint64> gaps;
    for (std::size_t i = 1; i < arrived.size(); ++i)
        gaps.push_back(arrived[i] - arrived[i - 1]);
    std::vector<qint64> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], Period, Tolerance)
        << "gaps " << ::testing::PrintToString(gaps);
    // None comes before the timer's period, however the machine is loaded.
    EXPECT_GE(sorted.front(), Period - Tolerance) << ::testing::PrintToString(gaps);
}

// --humidity-range sets the readings the check takes as plausible, both ways: a narrower range
// fails a module the default one passes, a wider one passes one it fails.
struct HumidityRange {
    const char* Name;
    int HumidityTenths; // what the module reports
    const char* Range;
    bool Plausible;
    const char* Shown; // on the step's line
};

void PrintTo(const HumidityRange& range, std::ostream* out) {
    *out << range.Name;
}

class CheckWithAHumidityRange : public ::testing::TestWithParam<HumidityRange> {};

TEST_P(CheckWithAHumidityRange, JudgesTheReadingByIt) {
    const HumidityRange& range = GetParam();
    Places places;
    PtyPair pty;
    BentModule module(
        pty,
        [&](Bytes reply) {
            if (reply.size() == StatusFrameLength)
                PutBigEndian16(&reply[HumidityOffset],
                               static_cast<std::uint16_t>(range.HumidityTenths));
            return Resealed(reply);
        },
        0x01);
    const Ran check = RunLine(
        {"--check", pty.SlavePath().toStdString(), "--humidity-range", range.Range}, places);
    EXPECT_TRUE(ExitedWith(check.Status, range.Plausible ? 0 : 1))
        << Joined(check.Out) << check.Err;
    const std::optional<std::string> step = LineStarting(
        check.Out, std::string(range.Plausible ? "PASS" : "FAIL") + "  readings plausible");
    ASSERT_TRUE(step) << Joined(check.Out);
    EXPECT_NE(step->find(range.Shown), std::string::npos) << *step;
}

const HumidityRange HumidityRanges[] = {
    {"BelowTheReading", 500, "0:40", false, "humidity 50.0 % (0.0 to 40.0)"},
    {"AboveTheReading", 500, "60:100", false, "humidity 50.0 % (60.0 to 100.0)"},
    {"AroundAReadingTheDefaultRefuses", 1001, "0:101", true, "humidity 100.1 % (0.0 to 101.0)"},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckWithAHumidityRange, ::testing::ValuesIn(HumidityRanges),
                         [](const auto& info) { return std::string(info.param.Name); });

// Several ports after --check: each module checked on its own port, side by side, its lines
// prefixed by the port; a verdict for each and one for all; one report holding a suite each.
// A port that cannot be opened gets the suite that says why, and the others still run.
struct SideBySide {
    const char* Name;
    std::vector<const char*> Ports; // "good", "silent" (answers nothing) or "missing"
    int Status;
    const char* Last; // the last line starts so
};

void PrintTo(const SideBySide& c, std::ostream* out) {
    *out << c.Name;
}

class CheckSideBySide : public ::testing::TestWithParam<SideBySide> {};

// The lines of one port's module, without the port and the spaces that align them.
std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& port) {
    std::vector<std::string> own;
    for (const std::string& line : lines) {
        if (line.rfind(port + "  ", 0) == 0)
            own.push_back(line.substr(line.find_first_not_of(' ', port.size())));
    }
    return own;
}

TEST_P(CheckSideBySide, OneVerdictAPortOneForAllOneSuiteAPort) {
    const SideBySide& c = GetParam();
    Places places;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<BentModule>> modules;
    std::vector<std::string> args = {"--check"};
    for (const std::string kind : c.Ports) {
        if (kind == "missing") {
            args.push_back(places.Config + "/nowhere");
            continue;
        }
        ptys.push_back(std::make_unique<PtyPair>());
        modules.push_back(std::make_unique<BentModule>(
            *ptys.back(),
            kind == "good" ? BentModule::Bend([](Bytes reply) { return reply; })
                           : BentModule::Bend([](Bytes) { return Bytes(); }),
            0x01));
        args.push_back(ptys.back()->SlavePath().toStdString());
    }
    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/check.xml");
    args.insert(args.end(), {"--period", "200", "--report", report.toStdString()});
    const Ran check = RunLine(args, places);
    EXPECT_TRUE(ExitedWith(check.Status, c.Status)) << Joined(check.Out) << check.Err;
    ASSERT_FALSE(check.Out.empty()) << check.Err;
    EXPECT_EQ(check.Out.back().rfind(c.Last, 0), 0u) << check.Out.back();
    const Report junit = ReadReport(report);
    EXPECT_TRUE(junit.WellFormed) << junit.Error;
    ASSERT_EQ(junit.Suites.size(), c.Ports.size()) << FileText(report);
    for (std::size_t i = 0; i < c.Ports.size(); ++i) {
        const std::string kind = c.Ports[i];
        const std::string& port = args[i + 1];
        SCOPED_TRACE(kind + " " + port);
        // Every line of its own starts with its port; its verdict says how it went.
        const std::vector<std::string> own = LinesOf(check.Out, port);
        const std::optional<std::string> verdict =
            LineStarting(own, std::string(kind == "good" ? "PASS" : "FAIL") + "  verdict ");
        EXPECT_TRUE(verdict) << Joined(check.Out);
        const Report::Suite& suite = junit.Suites[i];
        EXPECT_EQ(suite.Name, "module 01 on " + port);
        if (kind == "missing") {
            EXPECT_EQ(suite.Failed, std::vector<std::string>{"opens the port"});
            EXPECT_NE(verdict->find("not checked: Invalid port"), std::string::npos) << *verdict;
        } else {
            EXPECT_EQ(own.size(), 8u) << Joined(check.Out); // 7 steps and the verdict
            EXPECT_TRUE(LineStarting(own, std::string(kind == "good" ? "PASS" : "FAIL") +
                                              "  answers a poll"))
                << Joined(check.Out);
            EXPECT_EQ(suite.Tests, 7);
            EXPECT_EQ(suite.Failed, kind == "good" ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"answers a poll"});
        }
    }
}

const SideBySide SideBySides[] = {
    {"FourThatPass",
     {"good", "good", "good", "good"},
     0,
     "PASS  verdict             4 ports side by side: 4 passed ("},
    {"OneMissingAmongThree",
     {"good", "missing", "good"},
     1,
     "FAIL  verdict             3 ports side by side: 2 passed ("},
    {"OneSilentAmongTwo",
     {"silent", "good"},
     1,
     "FAIL  verdict             2 ports side by side: 1 passed ("},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckSideBySide, ::testing::ValuesIn(SideBySides),
                         [](const auto& info) { return std::string(info.param.Name); });

// Side by side is at once, not in turn: four ports take about the time of one. Checked one
// after another they would take four times as long; the bound is well above one check's time
// and well below two.
TEST(LineModes, FourPortsSideBySideTakeTheTimeOfOne) {
    Places places;
    const auto timed = [&](int count) {
        std::vector<std::unique_ptr<PtyPair>> ptys;
        std::vector<std::unique_ptr<BentModule>> modules;
        std::vector<std::string> args = {"--check"};
        for (int i = 0; i < count; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            modules.push_back(std::make_unique<BentModule>(
                *ptys.back(), [](Bytes reply) { return reply; }, 0x01));
            args.push_back(ptys.back()->SlavePath().toStdString());
        }
        args.insert(args.end(), {"--period", "300"});
        QElapsedTimer clock;
        clock.start();
        const Ran check = RunLine(args, places);
        const qint64 taken = clock.elapsed();
        EXPECT_TRUE(ExitedWith(check.Status, 0)) << Joined(check.Out) << check.Err;
        return taken;
    };
    const qint64 one = timed(1);
    const qint64 four = timed(4);
    // 9 requests at 300 ms: 2.7 s for each check, started together.
    EXPECT_GE(one, 2700);
    EXPECT_LT(four, one * 3 / 2) << "one port " << one << " ms, four " << four << " ms";
}

// Ended by a signal, a check of several ports puts every module's relays back as found, says
// where each stopped, and ends with 128 and the signal.
TEST(LineModes, ASignalEndsEveryPortsCheckWithTheRelaysPutBack) {
    Places places;
    PtyPair first, second;
    BentModule a(
        first, [](Bytes reply) { return reply; }, 0x01);
    BentModule b(
        second, [](Bytes reply) { return reply; }, 0x01);
    posix::ChildProcess check(VELMOR_LINE_PROGRAM,
                              {"--check", first.SlavePath().toStdString(),
                               second.SlavePath().toStdString(), "--period", "300"},
                              places.Environment(), posix::ChildProcess::Stderr::Pipe);
    // Both have switched relay 1 on once the second's step says so.
    const std::string port2 = second.SlavePath().toStdString();
    // The modules answer from this loop: it turns while the lines are awaited.
    bool switched = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            while (const std::optional<std::string> step = check.Out().Next(0ms))
                switched = switched || LineStarting(LinesOf({*step}, port2), "PASS  relay 1 alone");
            return switched;
        },
        10s))
        << "relay 1 was never switched on";
    check.Signal(SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return check.Out().ReadToEnd(0ms); }, 10s));
    const std::string rest = check.Out().Rest();
    EXPECT_TRUE(ExitedWith(check.Wait(5s), 128 + SIGINT)) << rest;
    for (const BentModule* module : {&a, &b}) {
        const Bytes& heard = module->Heard();
        ASSERT_GE(heard.size(), 5u);
        // The last command each heard: relays 00, as found.
        std::optional<Byte> last;
        for (std::size_t at = 0; at + 5 <= heard.size(); at += 5)
            if (heard[at + 3] != 0xFF)
                last = heard[at + 3];
        EXPECT_EQ(last, Byte{0x00}) << rest;
    }
    EXPECT_NE(rest.find("STOP  relay 2 alone"), std::string::npos) << rest;
    EXPECT_NE(rest.find("PASS  relays as found"), std::string::npos) << rest;
    EXPECT_NE(rest.find("STOP  verdict             2 ports side by side"), std::string::npos)
        << rest;
}

// A bus scanned: each address polled once, and a line for what came back from it.
TEST(LineModes, AScanOfABusSaysWhoAnsweredAndWhatCameFromTheOthers) {
    Places places;
    PtyPair pty;
    const auto damaged = [](Bytes reply) {
        reply.back() ^= 0x01;
        return reply;
    };
    BusModules bus(pty, {{0x01, 0x01},
                         {0x02, 0x02, damaged},
                         {0x03, 0x03}, // twice at one address: both answer
                         {0x03, 0x03},
                         {0x04, 0x06}}); // set to the wrong address
    const Ran scan = RunLine(
        {"--check", pty.SlavePath().toStdString(), "--address", "1-5", "--scan", "--period", "200"},
        places);
    EXPECT_TRUE(ExitedWith(scan.Status, 0)) << Joined(scan.Out) << scan.Err;
    const struct {
        const char* Address;
        const char* Line; // the scan's line for it starts so
    } rows[] = {
        {"answered", "scan  addr 01  answered       humidity 50.0 %  temperature 25.0 °C  "
                     "relays 00  in "},
        {"damaged", "scan  addr 02  damaged        the status's checksum fails: sent AB CD 02 FF "
                    "87  received DC BA 02 01 F4 00 FA 00 78"},
        {"doubled", "scan  addr 03  collision      18 bytes where one status of 9 was due"},
        {"set wrong", "scan  addr 04  other address  the status comes from address 06, not 04"},
        {"nobody plays it", "scan  addr 05  no reply       no reply before the next poll: sent "
                            "AB CD 05 FF 84  received nothing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Address);
        EXPECT_TRUE(LineStarting(scan.Out, row.Line)) << Joined(scan.Out);
    }
    ASSERT_FALSE(scan.Out.empty());
    EXPECT_EQ(scan.Out.back().rfind("scan  5 of 5 addresses polled in ", 0), 0u) << scan.Out.back();
    EXPECT_NE(scan.Out.back().find("5 polls at 200 ms: 1 answered (01), 3 with a bad reply "
                                   "(02 03 04), 1 no reply"),
              std::string::npos)
        << scan.Out.back();
    EXPECT_FALSE(LineStarting(scan.Out, "PASS")) << "--scan checks nothing";

    // Nobody at the addresses asked: status 1.
    const Ran none = RunLine(
        {"--check", pty.SlavePath().toStdString(), "--address", "7,8", "--scan", "--period", "100"},
        places);
    EXPECT_TRUE(ExitedWith(none.Status, 1)) << Joined(none.Out) << none.Err;
    EXPECT_TRUE(LineStarting(none.Out, "scan  addr 08  no reply")) << Joined(none.Out);
}

// The whole address range: 31 polls, done in 32 periods, each module found named.
TEST(LineModes, AScanOfEveryAddressTakesAtMost32Periods) {
    Places places;
    PtyPair pty;
    BusModules bus(pty, {{0x01, 0x01}, {0x10, 0x10}, {0x1F, 0x1F}});
    QElapsedTimer clock;
    clock.start();
    const Ran scan = RunLine(
        {"--check", pty.SlavePath().toStdString(), "--address", "all", "--scan", "--period", "100"},
        places);
    const qint64 taken = clock.elapsed();
    EXPECT_TRUE(ExitedWith(scan.Status, 0)) << Joined(scan.Out) << scan.Err;
    ASSERT_EQ(scan.Out.size(), 32u) << Joined(scan.Out);
    EXPECT_NE(scan.Out.back().find("31 of 31 addresses polled"), std::string::npos)
        << scan.Out.back();
    EXPECT_NE(scan.Out.back().find("31 polls at 100 ms: 3 answered (01 10 1F)"), std::string::npos)
        << scan.Out.back();
    // 32 periods are 3.2 s; the program's start and end take well under a second more.
    EXPECT_LT(taken, 3200 + 1500);
}

// The check's tuning holds for the scan: a poll without an answer is sent again with
// --retries, and a reply past --reply-deadline is late, however whole.
struct TunedScan {
    const char* Name;
    BusModules::Module First; // at address 01; 02 answers as it should
    std::vector<std::string> Options;
    const char* Line; // the scan's line for 01 starts so
    const char* Sum;  // in its last line
};

void PrintTo(const TunedScan& c, std::ostream* out) {
    *out << c.Name;
}

class ScanTuned : public ::testing::TestWithParam<TunedScan> {};

TEST_P(ScanTuned, AsTheChecksOptionsSay) {
    const TunedScan& c = GetParam();
    Places places;
    PtyPair pty;
    BusModules bus(pty, {c.First, {0x02, 0x02}});
    std::vector<std::string> args = {"--check", pty.SlavePath().toStdString(), "--address", "1,2",
                                     "--scan"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    const Ran scan = RunLine(args, places);
    EXPECT_TRUE(ExitedWith(scan.Status, 0)) << Joined(scan.Out) << scan.Err;
    EXPECT_TRUE(LineStarting(scan.Out, c.Line)) << Joined(scan.Out);
    ASSERT_FALSE(scan.Out.empty());
    EXPECT_NE(scan.Out.back().find(c.Sum), std::string::npos) << scan.Out.back();
}

// The first reply lost, those after it sent.
BentModule::Bend FirstDropped() {
    return [dropped = false](Bytes reply) mutable {
        if (dropped)
            return reply;
        dropped = true;
        return Bytes();
    };
}

const TunedScan TunedScans[] = {
    {"ALostReplyWithoutRetries",
     {0x01, 0x01, FirstDropped()},
     {"--period", "200"},
     "scan  addr 01  no reply ",
     "2 polls at 200 ms: 1 answered (02)"},
    {"ALostReplyPolledAgain",
     {0x01, 0x01, FirstDropped()},
     {"--period", "200", "--retries", "1"},
     "scan  addr 01  answered ",
     "3 polls at 200 ms: 2 answered (01 02)"},
    {"AReplyPastItsDeadline",
     {0x01, 0x01, [](Bytes reply) { return reply; }, 150ms},
     {"--period", "500", "--reply-deadline", "100"},
     "scan  addr 01  late           the reply came ",
     "1 answered (02)"},
    {"AReplyWithinItsDeadline",
     {0x01, 0x01, [](Bytes reply) { return reply; }, 50ms},
     {"--period", "500", "--reply-deadline", "400"},
     "scan  addr 01  answered ",
     "2 answered (01 02)"},
};

INSTANTIATE_TEST_SUITE_P(Table, ScanTuned, ::testing::ValuesIn(TunedScans),
                         [](const auto& info) { return std::string(info.param.Name); });

// A bus checked: each module found checked in turn, its lines prefixed by its address, a
// verdict for each and one for the bus, and a report of the scan and of each module.
struct BusCheck {
    const char* Name;
    const char* Addresses;
    int Status;
    const char* Bus;                 // the bus's verdict line holds this
    std::vector<std::string> Failed; // the suites with a failing case, and the case
};

void PrintTo(const BusCheck& c, std::ostream* out) {
    *out << c.Name;
}

class CheckABus : public ::testing::TestWithParam<BusCheck> {};

TEST_P(CheckABus, ModuleByModuleAfterTheScan) {
    const BusCheck& c = GetParam();
    Places places;
    PtyPair pty;
    // Module 02's relay 2 does not switch alone.
    const auto relay2Broken = [](Bytes reply) {
        if (reply.size() == AckFrameLength && reply[AckStateOffset] == StateRelay2)
            reply[AckStateOffset] = 0;
        return Resealed(reply);
    };
    BusModules bus(pty, {{0x01, 0x01}, {0x02, 0x02, relay2Broken}, {0x03, 0x03}});
    const QString report = QString::fromStdString(places.Config) + QStringLiteral("/bus.xml");
    const Ran check = RunLine({"--check", pty.SlavePath().toStdString(), "--address", c.Addresses,
                               "--period", "100", "--report", report.toStdString()},
                              places);
    EXPECT_TRUE(ExitedWith(check.Status, c.Status)) << Joined(check.Out) << check.Err;
    for (const char* verdict : {"addr 01  PASS  verdict             module 01 on ",
                                "addr 02  FAIL  verdict             module 02 on ",
                                "addr 03  PASS  verdict             module 03 on "})
        EXPECT_TRUE(LineStarting(check.Out, verdict)) << verdict << "\n" << Joined(check.Out);
    EXPECT_TRUE(LineStarting(check.Out, "addr 02  FAIL  relay 2 alone ")) << Joined(check.Out);
    EXPECT_TRUE(LineStarting(check.Out, "addr 02  PASS  relays as found ")) << Joined(check.Out);
    ASSERT_FALSE(check.Out.empty());
    EXPECT_EQ(check.Out.back().rfind(
                  std::string(c.Status ? "FAIL" : "PASS") + "  verdict             bus on ", 0),
              0u)
        << check.Out.back();
    EXPECT_NE(check.Out.back().find(c.Bus), std::string::npos) << check.Out.back();
    // Module by module: each one's lines follow those of the one before, never mixed.
    std::string order;
    for (const std::string& line : check.Out)
        if (line.rfind("addr ", 0) == 0 && (order.empty() || order.back() != line[6]))
            order += line[6];
    EXPECT_EQ(order, "123") << Joined(check.Out);

    const Report junit = ReadReport(report);
    EXPECT_TRUE(junit.WellFormed) << junit.Error;
    ASSERT_EQ(junit.Suites.size(), 4u) << FileText(report);
    EXPECT_EQ(junit.Suites[0].Name.rfind("scan on ", 0), 0u) << junit.Suites[0].Name;
    std::vector<std::string> failed;
    for (const Report::Suite& suite : junit.Suites)
        for (const std::string& name : suite.Failed)
            failed.push_back(suite.Name.substr(0, suite.Name.find(" on ")) + ": " + name);
    EXPECT_EQ(failed, c.Failed);
    for (std::size_t i = 1; i < junit.Suites.size(); ++i)
        EXPECT_EQ(junit.Suites[i].Tests, 7) << junit.Suites[i].Name;
}

const BusCheck BusChecks[] = {
    {"ThreeWithOneFailing",
     "1-3",
     1,
     "2 of 3 modules found passed and 1 failed (02)",
     {"module 02: relay 2 alone"}},
    {"AListNamingAnAddressNobodyPlays",
     "1-4",
     1,
     "2 of 3 modules found passed, 1 failed (02) and no answer from 1 (04)",
     {"scan: address 04", "module 02: relay 2 alone"}},
    {"AllOfThem",
     "all",
     1,
     "2 of 3 modules found passed and 1 failed (02)",
     {"module 02: relay 2 alone"}},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckABus, ::testing::ValuesIn(BusChecks),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace

// Two emulator windows on one bus: a multi-drop line with the windows connected on com2 and
// com3, both at their first address, 01, and a master's poll for address 07 written on com1.
// Each window answers every address, so both reply to the one poll, and their replies collide on
// the line as two modules set to one address would.
TEST(LineModes, TwoEmulatorWindowsOnOneBusCollide) {
    PortFolder ports;
    const std::string folder = ports.Folder().toStdString();
    QTemporaryDir own;
    RunningProgram line(VELMOR_LINE_PROGRAM, {"--ports", folder, "--drops", "2"},
                        {{"XDG_CONFIG_HOME", own.path().toStdString()},
                         {"VELMOR_DEVICE_ROOT", own.path().toStdString() + "/no-devices"}});
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(ports.Folder() + "/com3"); }, 15s))
        << line.Printed();

    ErrorRecorder errors;
    emulator::TForm1 first, second;
    for (auto [window, port] : {std::pair{&first, "COM 2"}, std::pair{&second, "COM 3"}}) {
        SCOPED_TRACE(port);
        // Taken from the list as a click on its entry takes it: none of the others is opened on
        // the way.
        const int entry = window->AfPortComboBox1->findText(port);
        ASSERT_GE(entry, 0);
        window->AfPortComboBox1->setCurrentIndex(entry);
        emit window->AfPortComboBox1->activated(entry);
        ASSERT_TRUE(window->AfComPort1->Active());
        window->Button1->click();
        ASSERT_TRUE(window->Connected);
    }

    const int master = ::open((folder + "/com1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0) << std::strerror(errno);
    struct termios raw {};
    ASSERT_EQ(::tcgetattr(master, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);
    const Bytes poll = Hex("AB CD 07 FF 82");
    // The two replies leave at once and take longer on the line than the gap between them, so
    // one poll makes a collision; a machine slow enough to part them gets another poll.
    std::optional<std::size_t> collision;
    for (int attempt = 0; attempt < 5 && !collision; ++attempt) {
        const std::size_t mark = line.Lines().size();
        ASSERT_EQ(::write(master, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
        EXPECT_TRUE(
            line.WaitForLine("tester → module  poll       addr 07  AB CD 07 FF 82", 15s, mark))
            << line.Printed();
        const std::string status = "status     addr 01  humidity 50.0  temperature 25.0  "
                                   "relays 00  ";
        EXPECT_TRUE(line.WaitForLine("com2 → tester    " + status, 15s, mark)) << line.Printed();
        EXPECT_TRUE(line.WaitForLine("com3 → tester    " + status, 15s, mark)) << line.Printed();
        collision = line.WaitForLine("module → tester  collision  com2 and com3  18 bytes "
                                     "interleaved  ",
                                     3s, mark);
    }
    EXPECT_TRUE(collision) << line.Printed();
    ::close(master);
    EXPECT_TRUE(errors.Texts.isEmpty()) << errors.Texts.join("; ").toStdString();
}
