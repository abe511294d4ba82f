// The real velmor-line program in a port folder of the test's own: frames written into one
// link come out of the other and are printed, closing a port does not hang up the line, bytes
// nobody reads are lost rather than kept, and a signal ends the line, sums it up and takes its
// links away. As a listener it prints what a pseudo-terminal carries and never writes to it,
// ends when the device goes, and refuses what it must not open without touching it. Its
// arguments: --help on standard output, a wrong one on standard error with status 2.
// Every wait is for an event (a line on a pipe, bytes on a device, the end of a process) with a
// deadline; every process started is killed and reaped whatever happens.
#include "platform/posix/ChildProcess.h"
#include "platform/posix/Pty.h"
#include "protocol/Frames.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {

using Clock = std::chrono::steady_clock;

using velmor::posix::MillisLeft;

// velmor-line, started with its output on two pipes (or `program`, which starts it).
class LineProgram {
public:
    explicit LineProgram(std::vector<std::string> args, bool ignoreSigint = false,
                         const posix::ChildProcess::Environment& environment = {},
                         const std::string& program = VELMOR_LINE_PROGRAM)
        : child_(ignoreSigint ? "/bin/sh" : program, ignoreSigint ? Wrapped(std::move(args)) : args,
                 environment, posix::ChildProcess::Stderr::Pipe),
          Out(child_.Out()), Err(child_.Err()) {}
    void Signal(int signal) { child_.Signal(signal); }
    // Waits for the program to end (its pipes close) and gives its wait status.
    std::optional<int> Ended(std::chrono::milliseconds within = 5s) {
        if (!Out.ReadToEnd(within) || !Err.ReadToEnd(within))
            return std::nullopt;
        return child_.Wait(within);
    }

private:
    // As a shell starts a background job: with SIGINT ignored, which must not keep Ctrl-C
    // from ending the line.
    static std::vector<std::string> Wrapped(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "trap '' INT; exec \"$0\" \"$@\"", VELMOR_LINE_PROGRAM});
        return args;
    }
    posix::ChildProcess child_;

public:
    posix::LineReader& Out;
    posix::LineReader& Err;
};

// A program's side of the line: the device a link names, opened as a serial port is, and
// locked as the programs lock it. The lock matters on a machine where other tests run at the
// same time: a program of theirs holding a link to a pseudo-terminal that has gone away could
// otherwise open this line's device once the kernel hands its number out again.
class Port {
public:
    explicit Port(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            Close();
    }
    ~Port() { Close(); }
    bool IsOpen() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Whether something arrives within the deadline; it is left unread.
    bool Readable(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
    }
    // Throws away what waits in its input, as a program opening its port does.
    void EmptyInput() { ::tcflush(fd_, TCIOFLUSH); }
    bool Write(const Bytes& bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // The first `count` bytes that arrive within the deadline.
    Bytes Read(std::size_t count, std::chrono::milliseconds within = 5s) {
        const auto deadline = Clock::now() + within;
        Bytes got;
        while (got.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, MillisLeft(deadline)) <= 0)
                break;
            Byte chunk[64];
            const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0)
                break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }
    // Everything that arrives until nothing has for `quiet`, or for at most `most`.
    Bytes Drain(std::chrono::milliseconds quiet, std::chrono::milliseconds most = 1s) {
        const auto deadline = Clock::now() + most;
        Bytes got;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const int wait = std::min(static_cast<int>(quiet.count()), MillisLeft(deadline));
            if (wait <= 0 || ::poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN))
                return got;
            Byte chunk[256];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return got;
            got.insert(got.end(), chunk, chunk + n);
        }
    }

private:
    int fd_;
};

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A line of the traffic after its time of day; the times it carries, which a real line cannot
// fix ("in 0.153 ms"), read as "N ms".
::testing::AssertionResult IsTrafficLine(const std::optional<std::string>& line,
                                         const std::string& after) {
    static const std::regex clock(R"(^\d\d:\d\d:\d\d\.\d\d\d  )");
    static const std::regex took(R"(\b\d+(\.\d+)? ms\b)");
    if (!line)
        return ::testing::AssertionFailure() << "no line within the deadline";
    if (!std::regex_search(*line, clock) ||
        std::regex_replace(line->substr(14), took, "N ms") != after)
        return ::testing::AssertionFailure() << "got \"" << *line << "\"";
    return ::testing::AssertionSuccess();
}

class VelmorLine : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // A folder that does not exist yet, as on a first run.
    std::string ports = dir.path().toStdString() + "/config/velmor/ports";
    std::string com1 = ports + "/com1";
    std::string com2 = ports + "/com2";

    // Starts the line and waits until it says it is up.
    void Start(std::optional<LineProgram>& line, std::vector<std::string> args = {},
               bool ignoreSigint = false) {
        args.insert(args.begin(), {"--ports", ports});
        line.emplace(std::move(args), ignoreSigint);
        const std::optional<std::string> banner = line->Err.Next(5s);
        ASSERT_TRUE(banner) << "no start-up line";
        EXPECT_NE(banner->find("COM 1 (tester) is /dev/pts/"), std::string::npos) << *banner;
        EXPECT_EQ(LinkTarget(com1).rfind("/dev/pts/", 0), 0u) << LinkTarget(com1);
        EXPECT_EQ(LinkTarget(com2).rfind("/dev/pts/", 0), 0u) << LinkTarget(com2);
    }
};

TEST_F(VelmorLine, CarriesAndPrintsBothWaysSurvivesReopeningAndEndsOnSigterm) {
    const std::string log = dir.path().toStdString() + "/traffic.log";
    std::optional<LineProgram> line;
    ASSERT_NO_FATAL_FAILURE(Start(line, {"--log", log}));
    std::vector<std::string> printed;
    const auto next = [&] {
        std::optional<std::string> got = line->Out.Next(5s);
        if (got)
            printed.push_back(*got);
        return got;
    };

    Port tester(com1), emulator(com2);
    ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
    ASSERT_TRUE(tester.Write(Hex("AB CD 01 FF 88")));
    EXPECT_EQ(HexText(emulator.Read(5)), "AB CD 01 FF 88");
    EXPECT_TRUE(IsTrafficLine(next(), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    ASSERT_TRUE(emulator.Write(Hex("DC BA 01 01 F4 00 FA 00 7A")));
    EXPECT_EQ(HexText(tester.Read(9)), "DC BA 01 01 F4 00 FA 00 7A");
    EXPECT_TRUE(IsTrafficLine(next(),
                              "module → tester  status     addr 01  humidity 50.0  "
                              "temperature 25.0  relays 00  in N ms  DC BA 01 01 F4 00 FA 00 7A"));

    // Both programs close their ports and open them again: the line is still there.
    tester.Close();
    emulator.Close();
    Port tester2(com1), emulator2(com2);
    ASSERT_TRUE(tester2.IsOpen() && emulator2.IsOpen());
    ASSERT_TRUE(tester2.Write(Hex("AB CD 01 01 86")));
    EXPECT_EQ(HexText(emulator2.Read(5)), "AB CD 01 01 86");
    EXPECT_TRUE(
        IsTrafficLine(next(), "tester → module  command    addr 01  relays 01  AB CD 01 01 86"));
    ASSERT_TRUE(emulator2.Write(Hex("DC BA 01 01 68")));
    EXPECT_EQ(HexText(tester2.Read(5)), "DC BA 01 01 68");
    EXPECT_TRUE(IsTrafficLine(
        next(), "module → tester  ack        addr 01  relays 01  in N ms  DC BA 01 01 "
                "68"));

    // A poll the emulator's side does not read within a second is lost, as on a line with no
    // one listening, rather than handed to the next program that reads or opens the port. (The
    // relay cannot tell a closed port from one not read; keeping it open keeps other programs
    // off it meanwhile.)
    ASSERT_TRUE(tester2.Write(Hex("AB CD 02 FF 87")));
    EXPECT_TRUE(IsTrafficLine(next(), "tester → module  poll       addr 02  AB CD 02 FF 87"));
    EXPECT_TRUE(
        IsTrafficLine(next(), "tester → module  lost       5 bytes  not read on COM 2 within 1 s"));
    ASSERT_TRUE(tester2.Write(Hex("AB CD 1F FF 6A")));
    EXPECT_EQ(HexText(emulator2.Read(5)), "AB CD 1F FF 6A");
    EXPECT_TRUE(IsTrafficLine(
        next(), "module → tester  no reply   addr 02  N ms since the poll  AB CD 02 FF 87"));
    EXPECT_TRUE(IsTrafficLine(next(), "tester → module  poll       addr 1F  AB CD 1F FF 6A"));

    line->Signal(SIGTERM);
    // The poll to 02 had no reply before the next request, the one to 1F none before the end.
    EXPECT_TRUE(IsTrafficLine(
        next(), "summary  requests 4  replies 2  acknowledged commands 1  "
                "unanswered requests 2  noise bytes 0  lost bytes 5  faults 0  "
                "to module: sent 4, delivered 3, dropped 0, damaged 0, noise arrived 0 bytes  "
                "to tester: sent 2, delivered 2, dropped 0, damaged 0, noise arrived 0 bytes  "
                "reply times min N ms  median N ms  p99 N ms  max N ms"));
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    EXPECT_EQ(line->Out.Rest(), "");
    EXPECT_FALSE(Exists(com1));
    EXPECT_FALSE(Exists(com2));

    // The log: a header that says when, which version, the mode and the ports; then the lines
    // as printed.
    std::ifstream logged(log);
    std::vector<std::string> logLines;
    for (std::string text; std::getline(logged, text);)
        logLines.push_back(text);
    ASSERT_FALSE(logLines.empty());
    static const std::regex header(
        R"(^# velmor-line \S+  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}  virtual line: COM 1 )"
        R"(\(tester\) is /dev/pts/\d+, COM 2 \(emulator\) is /dev/pts/\d+, in (.*)$)");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(logLines[0], match, header)) << logLines[0];
    EXPECT_EQ(match.size() > 1 ? match[1].str() : "", ports);
    EXPECT_EQ(logLines[0].substr(0, 16 + std::strlen(VELMOR_VERSION)),
              "# velmor-line " VELMOR_VERSION "  ");
    logLines.erase(logLines.begin());
    EXPECT_EQ(logLines, printed);
}

TEST_F(VelmorLine, SigintAndSighupEndItTooShowingWhatWasHeld) {
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT, ignored by the starting shell" : "SIGHUP");
        std::optional<LineProgram> line;
        ASSERT_NO_FATAL_FAILURE(Start(line, {}, signal == SIGINT));
        Port tester(com1), emulator(com2);
        ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
        ASSERT_TRUE(tester.Write(Hex("AB CD")));
        // Once the bytes are through, the line holds them as the start of a frame.
        ASSERT_EQ(HexText(emulator.Read(2)), "AB CD");
        line->Signal(signal);
        EXPECT_TRUE(
            IsTrafficLine(line->Out.Next(5s),
                          "tester → module  noise      2 bytes  cut short by a silence  AB CD"));
        EXPECT_TRUE(IsTrafficLine(
            line->Out.Next(5s),
            "summary  requests 0  replies 0  acknowledged commands 0  "
            "unanswered requests 0  noise bytes 2  lost bytes 0  faults 0  "
            "to module: sent 1, delivered 1, dropped 0, damaged 0, noise arrived 0 bytes  "
            "to tester: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  "
            "reply times none"));
        EXPECT_TRUE(ExitedWith(line->Ended(), 0));
        EXPECT_FALSE(Exists(com1));
        EXPECT_FALSE(Exists(com2));
    }
}

TEST_F(VelmorLine, WhatIsSentBeforeTheFarSideOpensIsReadThereOrReportedLostNeverGoneUnseen) {
    std::optional<LineProgram> line;
    ASSERT_NO_FATAL_FAILURE(Start(line));
    Port tester(com1);
    ASSERT_TRUE(tester.IsOpen());

    // A poll sent while COM 2 is closed, shortly before a program opens it and empties its
    // input, reaches that program: it was held for it, not waiting in the device to be thrown
    // away.
    ASSERT_TRUE(tester.Write(Hex("AB CD 01 FF 88")));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    {
        Port emulator(com2);
        ASSERT_TRUE(emulator.IsOpen());
        emulator.EmptyInput();
        EXPECT_EQ(HexText(emulator.Read(5)), "AB CD 01 FF 88");
    }

    // Sent after the program opened its port and before it emptied its input, which it does at
    // once: the line holds it for the opener, so the program reads it.
    {
        Port emulator(com2);
        ASSERT_TRUE(emulator.IsOpen());
        ASSERT_TRUE(tester.Write(Hex("AB CD 02 FF 87")));
        emulator.EmptyInput();
        EXPECT_EQ(HexText(emulator.Read(5, 3s)), "AB CD 02 FF 87");
        EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s), "module → tester  no reply   addr 01  N ms "
                                                      "since the poll  AB CD 01 FF 88"));
        EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                                  "tester → module  poll       addr 02  AB CD 02 FF 87"));
    }

    // A program that empties its input only after the line stopped waiting for it (the poll has
    // been handed over by then): it throws the poll away itself, and the line says so.
    {
        Port emulator(com2);
        ASSERT_TRUE(emulator.IsOpen());
        ASSERT_TRUE(tester.Write(Hex("AB CD 04 FF 85")));
        ASSERT_TRUE(emulator.Readable(3s)) << "the line never handed the poll over";
        emulator.EmptyInput();
        EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s), "module → tester  no reply   addr 02  N ms "
                                                      "since the poll  AB CD 02 FF 87"));
        EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                                  "tester → module  poll       addr 04  AB CD 04 FF 85"));
        EXPECT_TRUE(IsTrafficLine(
            line->Out.Next(5s),
            "tester → module  lost       5 bytes  emptied by the program opening COM 2"));
        EXPECT_TRUE(emulator.Read(1, 100ms).empty());
    }

    // Nobody opens COM 2: the poll is lost, as on a line with no one at the far end.
    ASSERT_TRUE(tester.Write(Hex("AB CD 03 FF 86")));
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "module → tester  no reply   addr 04  N ms since the poll  AB CD 04 "
                              "FF 85"));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s), "tester → module  poll       addr 03  AB CD 03 FF 86"));
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "tester → module  lost       5 bytes  COM 2 not open within 1 s"));
    // ... and is not handed to the next program that opens it.
    {
        Port emulator(com2);
        ASSERT_TRUE(emulator.IsOpen());
        ASSERT_TRUE(tester.Write(Hex("AB CD 1F FF 6A")));
        EXPECT_EQ(HexText(emulator.Read(5)), "AB CD 1F FF 6A");
    }

    line->Signal(SIGTERM);
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "module → tester  no reply   addr 03  N ms since the poll  AB CD 03 "
                              "FF 86"));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s), "tester → module  poll       addr 1F  AB CD 1F FF 6A"));
    EXPECT_TRUE(IsTrafficLine(
        line->Out.Next(5s),
        "summary  requests 5  replies 0  acknowledged commands 0  "
        "unanswered requests 5  noise bytes 0  lost bytes 10  faults 0  "
        "to module: sent 5, delivered 3, dropped 0, damaged 0, noise arrived 0 bytes  "
        "to tester: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  "
        "reply times none"));
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

TEST_F(VelmorLine, LeavesWhatIsNotItsOwnAndReplacesALinkLeftDangling) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(ports)));
    // A link to a real adapter, say, is the user's: the line refuses to start.
    ASSERT_EQ(::symlink(dir.path().toStdString().c_str(), com2.c_str()), 0);
    {
        LineProgram line({"--ports", ports});
        EXPECT_TRUE(ExitedWith(line.Ended(), 1));
        EXPECT_NE(line.Err.Rest().find("com2 exists already"), std::string::npos)
            << line.Err.Rest();
        EXPECT_FALSE(Exists(com1)) << "its own first link is taken back";
        EXPECT_EQ(LinkTarget(com2), dir.path().toStdString());
    }
    // A link whose device is gone is what a killed line leaves behind.
    ASSERT_EQ(::unlink(com2.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/pts/no-such-device", com1.c_str()), 0);
    std::optional<LineProgram> line;
    ASSERT_NO_FATAL_FAILURE(Start(line));
    line->Signal(SIGTERM);
    ASSERT_TRUE(line->Ended());
    EXPECT_FALSE(Exists(com1));
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The two devices a line's start-up line names: "COM 1 (tester) is /dev/pts/3, COM 2
// (emulator) is /dev/pts/4, in …".
std::pair<std::string, std::string> BannerDevices(const std::string& banner) {
    static const std::regex devices(R"(COM 1 \(tester\) is (\S+), COM 2 \(emulator\) is (\S+),)");
    std::smatch match;
    if (!std::regex_search(banner, match, devices))
        return {};
    return {match[1], match[2]};
}

TEST_F(VelmorLine, ReplacesTheLinksOfAKilledLineWhenTheirNumbersAreTakenAgainAndRefusesALiveOne) {
    std::optional<LineProgram> killed;
    ASSERT_NO_FATAL_FAILURE(Start(killed));
    killed->Signal(SIGKILL);
    ASSERT_TRUE(killed->Ended());
    ASSERT_TRUE(Exists(com1) && Exists(com2)) << "a killed line cannot take its links away";

    // The kernel hands the freed numbers out again: once new pseudo-terminals (ours, or another
    // program's on this machine) have them, the old links lead to live devices that are not
    // the line's.
    std::vector<posix::Pty> others;
    struct stat device {};
    while (others.size() < 64 &&
           (::stat(com1.c_str(), &device) != 0 || ::stat(com2.c_str(), &device) != 0))
        others.emplace_back();
    ASSERT_EQ(::stat(com1.c_str(), &device), 0);
    ASSERT_EQ(::stat(com2.c_str(), &device), 0);

    std::optional<LineProgram> line;
    line.emplace(std::vector<std::string>{"--ports", ports});
    const std::optional<std::string> banner = line->Err.Next(5s);
    ASSERT_TRUE(banner) << "no start-up line: " << line->Err.Rest();
    const auto [tester, emulator] = BannerDevices(*banner);
    EXPECT_EQ(LinkTarget(com1), tester) << *banner;
    EXPECT_EQ(LinkTarget(com2), emulator) << *banner;
    for (const posix::Pty& other : others) {
        EXPECT_NE(other.SlavePath(), tester);
        EXPECT_NE(other.SlavePath(), emulator);
    }
    {
        Port testerPort(com1), emulatorPort(com2);
        ASSERT_TRUE(testerPort.IsOpen() && emulatorPort.IsOpen());
        ASSERT_TRUE(testerPort.Write(Hex("AB CD 01 FF 88")));
        EXPECT_EQ(HexText(emulatorPort.Read(5)), "AB CD 01 FF 88");
    }

    // A second line on the folder of a live one is refused and takes nothing from it.
    {
        LineProgram second({"--ports", ports});
        EXPECT_TRUE(ExitedWith(second.Ended(), 1));
        const std::string err = second.Err.Rest();
        EXPECT_EQ(
            err.rfind("velmor-line: " + ports + " is in use by another velmor-line (process ", 0),
            0u)
            << err;
        EXPECT_NE(err.find("); end it, or give another port folder\n"), std::string::npos) << err;
        EXPECT_EQ(LinkTarget(com1), tester);
        EXPECT_EQ(LinkTarget(com2), emulator);
    }

    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    EXPECT_FALSE(Exists(com1));
    EXPECT_FALSE(Exists(com2));
    EXPECT_FALSE(Exists(ports + "/.velmor-line.lock")) << "the folder is left as it was found";
}

TEST_F(VelmorLine, RefusesWhatTheUserPutInPlaceOfItsLinksAndLeavesItThere) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(ports)));
    const std::string lock = ports + "/.velmor-line.lock";
    // A device of the user's, live, as an adapter would be.
    posix::Pty users;
    const std::string refusal = " exists already and is not this line's (";
    const std::string remedy = "); remove it or give another port folder\n";
    const struct {
        const char* what;
        std::string linkTo;  // empty: a plain file named com1
        std::string record;  // a dead line's lock file, when there is one
        std::string message; // after "velmor-line: " and com1
    } cases[] = {
        {"a link to the user's device", users.SlavePath(), "",
         refusal + "a link to " + users.SlavePath() + remedy},
        {"a link to a folder", dir.path().toStdString(), "",
         refusal + "a link to " + dir.path().toStdString() + remedy},
        {"a file", "", "", refusal + "a file" + remedy},
        // The dead line's com1 led elsewhere: this one the user made since.
        {"a link a dead line did not make", users.SlavePath(),
         "velmor-line 999999\ncom1 /dev/pts/999\ncom2 /dev/pts/998\n",
         refusal + "a link to " + users.SlavePath() + remedy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.linkTo.empty())
            std::ofstream(com1) << "mine\n";
        else
            ASSERT_EQ(::symlink(c.linkTo.c_str(), com1.c_str()), 0);
        if (!c.record.empty())
            std::ofstream(lock) << c.record;
        LineProgram line({"--ports", ports});
        EXPECT_TRUE(ExitedWith(line.Ended(), 1));
        EXPECT_EQ(line.Err.Rest(), "velmor-line: " + com1 + c.message);
        if (c.linkTo.empty())
            EXPECT_EQ(FileText(com1), "mine\n");
        else
            EXPECT_EQ(LinkTarget(com1), c.linkTo);
        EXPECT_FALSE(Exists(com2));
        // What a dead line left on record stays known for the next start; else nothing is left.
        if (c.record.empty())
            EXPECT_FALSE(Exists(lock));
        else
            EXPECT_EQ(FileText(lock), c.record);
        ::unlink(com1.c_str());
        ::unlink(lock.c_str());
    }
}

// Faults on demand, for seed 7: what one side writes, a frame at a time, the lines each must
// give (the frame as written, then each fault), and what must come out at the far side, byte
// for byte.
struct FaultedFrame {
    const char* bytes;
    std::vector<std::string> lines;
};
struct FaultCase {
    const char* faults;
    bool fromModule;
    std::vector<FaultedFrame> frames;
    const char* out;
};

const std::string Status01 = "DC BA 01 01 F4 00 FA 00 7A";
const std::string StatusLine01 = "module → tester  status     addr 01  humidity 50.0  temperature "
                                 "25.0  relays 00  no request  " +
                                 Status01;

TEST_F(VelmorLine, InjectsTheFaultsAskedForRepeatablyForASeedAndTellsEach) {
    const FaultCase cases[] = {
        {"tester:drop=2",
         false,
         {{"AB CD 01 FF 88", {"tester → module  poll       addr 01  AB CD 01 FF 88"}},
          {"AB CD 02 FF 87",
           {"module → tester  no reply   addr 01  N ms since the poll  AB CD 01 FF 88",
            "tester → module  poll       addr 02  AB CD 02 FF 87",
            "tester → module  fault      dropped  AB CD 02 FF 87"}},
          {"AB CD 03 FF 86",
           {"module → tester  no reply   addr 02  N ms since the poll  AB CD 02 FF 87",
            "tester → module  poll       addr 03  AB CD 03 FF 86"}}},
         "AB CD 01 FF 88 AB CD 03 FF 86"},
        {"tester:corrupt=100%",
         false,
         {{"AB CD 01 FF 88",
           {"tester → module  poll       addr 01  AB CD 01 FF 88",
            "tester → module  fault      corrupted byte 5 of 5 (88 to 4C)  AB CD 01 FF 4C"}}},
         "AB CD 01 FF 4C"},
        // The module's faults apply to what the module writes; the tester's are not asked for.
        {"module:split=3/10ms,module:delay=5",
         true,
         {{Status01.c_str(),
           {StatusLine01, "module → tester  fault      delayed N ms  " + Status01,
            "module → tester  fault      split in 3 (4+1+4 bytes), N ms apart  " + Status01}},
          {"AB CD",
           {"module → tester  fault      delayed N ms  AB CD",
            "module → tester  fault      split in 2 (1+1 bytes), N ms apart  AB CD"}}},
         "DC BA 01 01 F4 00 FA 00 7A AB CD"},
        {"mute",
         true,
         {{Status01.c_str(),
           {StatusLine01,
            "module → tester  fault      swallowed: the module is silent  " + Status01}}},
         ""},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.faults);
        std::optional<LineProgram> line;
        line.emplace(
            std::vector<std::string>{"--ports", ports, "--faults", c.faults, "--seed", "7"});
        ASSERT_TRUE(line->Err.Next(5s)) << "no start-up line";
        EXPECT_EQ(line->Err.Next(5s), "velmor-line: faults " + std::string(c.faults) + ", seed 7");
        Port tester(com1), emulator(com2);
        ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
        Port& from = c.fromModule ? emulator : tester;
        Port& to = c.fromModule ? tester : emulator;
        std::size_t faults = 0;
        for (const FaultedFrame& frame : c.frames) {
            SCOPED_TRACE(frame.bytes);
            ASSERT_TRUE(from.Write(Hex(frame.bytes)));
            for (const std::string& expected : frame.lines) {
                EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s), expected));
                faults += expected.find("fault  ") != std::string::npos;
            }
        }
        const Bytes out = Hex(c.out);
        EXPECT_EQ(HexText(to.Read(out.size())), c.out);
        line->Signal(SIGTERM);
        std::string summary;
        while (const std::optional<std::string> next = line->Out.Next(5s))
            summary = *next;
        EXPECT_NE(summary.find("  faults " + std::to_string(faults) + "  "), std::string::npos)
            << summary;
        EXPECT_TRUE(ExitedWith(line->Ended(), 0));
        // Nothing came after: what was dropped or swallowed is gone for good.
        EXPECT_EQ(HexText(to.Read(1, 0ms)), "");
    }
}

TEST_F(VelmorLine, NoiseBurstsReachTheFarSideAsTheirLinesSay) {
    std::optional<LineProgram> line;
    ASSERT_NO_FATAL_FAILURE(Start(line, {"--faults", "tester:noise=3/20ms"}));
    Port tester(com1), emulator(com2);
    ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
    static const std::regex burst(R"(^.{14}tester → module  fault      noise burst of 3 bytes  )"
                                  R"(([0-9A-F]{2} [0-9A-F]{2} [0-9A-F]{2})$)");
    for (int i = 0; i < 3; ++i) {
        const std::optional<std::string> next = line->Out.Next(5s);
        ASSERT_TRUE(next);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*next, match, burst)) << *next;
        EXPECT_EQ(HexText(emulator.Read(3)), match[1].str());
    }
    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

// Noise behind a frame held back for an hour: the line holds at most 64 KiB for a side, and
// what would go past it is skipped, and said, instead of the line growing for that hour.
TEST_F(VelmorLine, NoiseHeldBackBehindADelayedFrameIsBoundedAndEachSkipIsSaid) {
    std::optional<LineProgram> line;
    ASSERT_NO_FATAL_FAILURE(Start(line, {"--faults", "tester:noise=4096/1ms,delay=3600000"}));
    Port tester(com1), emulator(com2);
    ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
    ASSERT_TRUE(tester.Write(Hex("AB CD 01 FF 88")));
    std::size_t held = 5;
    int skipped = 0;
    const auto deadline = Clock::now() + 10s;
    while (skipped < 3 && Clock::now() < deadline) {
        const std::optional<std::string> next = line->Out.Next(5s);
        ASSERT_TRUE(next) << "no skip said; " << held << " bytes held";
        if (next->find("fault      noise burst of 4096 bytes  ") != std::string::npos)
            held += 4096;
        if (next->find("fault      noise burst of 4096 bytes skipped: ") != std::string::npos) {
            EXPECT_GT(held + 4096, std::size_t{65536}) << *next;
            EXPECT_NE(
                next->find(" skipped: " + std::to_string(held) + " bytes already wait on the line"),
                std::string::npos)
                << *next;
            ++skipped;
        }
    }
    EXPECT_EQ(skipped, 3);
    EXPECT_LE(held, std::size_t{65536});
    EXPECT_TRUE(emulator.Read(1, 100ms).empty()); // all of it behind the delayed poll
    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

// A responder of known delay: the line itself holds each request back 30 ms on its way to the
// module, which answers as soon as it reads it; the line times the reply from the request it
// read, so at least that long.
TEST_F(VelmorLine, TimesEachReplyAndSumsTheTimesUpOnSigusr1AndEverySoOften) {
    std::optional<LineProgram> line;
    ASSERT_NO_FATAL_FAILURE(Start(line, {"--faults", "tester:delay=30", "--stats", "1", "--date"}));
    ASSERT_TRUE(line->Err.Next(5s)); // the faults and the seed
    Port tester(com1), emulator(com2);
    ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
    static const std::regex took(R"( in (\d+(\.\d+)?) ms  )");
    static const std::regex dated(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\d  )");
    std::vector<std::string> summaries;
    // A line of the traffic, with the periodic summaries set apart.
    const auto next = [&]() -> std::optional<std::string> {
        for (;;) {
            std::optional<std::string> got = line->Out.Next(5s);
            if (got && !std::regex_search(*got, dated))
                ADD_FAILURE() << "no date: " << *got;
            if (!got || got->find("  summary  ") == std::string::npos)
                return got ? std::optional(got->substr(11)) : got;
            summaries.push_back(*got);
        }
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tester.Write(Hex("AB CD 01 FF 88")));
        EXPECT_TRUE(IsTrafficLine(next(), "tester → module  poll       addr 01  AB CD 01 FF 88"));
        EXPECT_TRUE(
            IsTrafficLine(next(), "tester → module  fault      delayed N ms  AB CD 01 FF 88"));
        EXPECT_EQ(HexText(emulator.Read(5)), "AB CD 01 FF 88");
        ASSERT_TRUE(emulator.Write(Hex(Status01.c_str())));
        EXPECT_EQ(HexText(tester.Read(9)), Status01);
        const std::optional<std::string> reply = next();
        ASSERT_TRUE(reply);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(*reply, match, took)) << *reply;
        EXPECT_GE(std::stod(match[1]), 30.0) << *reply;
    }
    // Asked for, the summary so far; the line goes on.
    line->Signal(SIGUSR1);
    std::optional<std::string> asked;
    while (!asked || asked->find("  summary  ") == std::string::npos) {
        asked = line->Out.Next(5s);
        ASSERT_TRUE(asked);
    }
    EXPECT_TRUE(IsTrafficLine(
        asked->substr(11),
        "summary  requests 3  replies 3  acknowledged commands 0  "
        "unanswered requests 0  noise bytes 0  lost bytes 0  faults 3  "
        "to module: sent 3, delivered 3, dropped 0, damaged 0, noise arrived 0 bytes  "
        "to tester: sent 3, delivered 3, dropped 0, damaged 0, noise arrived 0 bytes  "
        "reply times min N ms  median N ms  p99 N ms  max N ms"));
    std::smatch match;
    static const std::regex least(R"(min (\d+(\.\d+)?) ms)");
    ASSERT_TRUE(std::regex_search(*asked, match, least));
    EXPECT_GE(std::stod(match[1]), 30.0);
    ASSERT_TRUE(tester.Write(Hex("AB CD 02 FF 87")));
    EXPECT_EQ(HexText(emulator.Read(5)), "AB CD 02 FF 87");
    // Every second, whatever the traffic: two more come.
    EXPECT_TRUE(IsTrafficLine(next(), "tester → module  poll       addr 02  AB CD 02 FF 87"));
    EXPECT_TRUE(IsTrafficLine(next(), "tester → module  fault      delayed N ms  AB CD 02 FF 87"));
    for (int more = 0; more < 2;) {
        const std::optional<std::string> got = line->Out.Next(5s);
        ASSERT_TRUE(got) << "no summary every second";
        if (got->find("  summary  ") != std::string::npos) {
            summaries.push_back(*got);
            ++more;
        }
    }
    EXPECT_NE(summaries.back().find("  summary  requests 4  "), std::string::npos)
        << summaries.back();
    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

// The summary from both sides: a tester polls, a module answers each poll that reached it
// whole, each through a line that spoils the traffic for a seed; each end counts what it read
// (the frames as sent, and the bytes that are not: damaged frames and the line's noise). The
// summary's counts for each side must be those, the requests the tester got no reply to must
// be its unanswered ones, and each of them but a last one has its "no reply" line.
struct BothSidesCase {
    const char* name;
    const char* faults;
    // What the faults must have done, so that the case shows something: dropped, damaged or
    // noise on the way to the module, then to the tester.
    bool toModule[3];
    bool toTester[3];
};

struct WayCount {
    std::size_t sent = 0, delivered = 0, dropped = 0, damaged = 0, noise = 0;
};

// "to WHO: sent N, delivered N, dropped N, damaged N, noise arrived N bytes".
std::optional<WayCount> WayOf(const std::string& summary, const std::string& who) {
    const std::regex way("  to " + who +
                         R"(: sent (\d+), delivered (\d+), dropped (\d+), damaged (\d+), )"
                         R"(noise arrived (\d+) bytes  )");
    std::smatch m;
    if (!std::regex_search(summary, m, way))
        return std::nullopt;
    const auto n = [&](int i) { return static_cast<std::size_t>(std::stoul(m[i])); };
    return WayCount{n(1), n(2), n(3), n(4), n(5)};
}

// How often `frame` stands whole in `got`.
std::size_t Occurrences(const Bytes& got, const Bytes& frame) {
    std::size_t found = 0;
    for (auto at = got.begin();
         (at = std::search(at, got.end(), frame.begin(), frame.end())) != got.end();
         at += static_cast<std::ptrdiff_t>(frame.size()))
        ++found;
    return found;
}

void PrintTo(const BothSidesCase& c, std::ostream* os) {
    *os << c.faults;
}

class BothSides : public VelmorLine, public ::testing::WithParamInterface<BothSidesCase> {};

TEST_P(BothSides, TheSummaryCountsWhatEachSideWasSentAndWhatItRead) {
    const BothSidesCase& c = GetParam();
    std::optional<LineProgram> line;
    ASSERT_NO_FATAL_FAILURE(Start(line, {"--faults", c.faults, "--seed", "11"}));
    Port tester(com1), emulator(com2);
    ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
    const Bytes poll = Hex("AB CD 01 FF 88");
    const Bytes status = Hex(Status01.c_str());
    constexpr std::size_t Polls = 24;
    Bytes atModule, atTester;
    std::size_t replies = 0;
    std::vector<std::string> lines;
    // Until the line has printed a frame of this kind: it has read it, and so takes what the
    // other side writes next after it, however slow the machine.
    const auto printed = [&](const std::string& kind) {
        while (const std::optional<std::string> next = line->Out.Next(5s)) {
            lines.push_back(*next);
            if (next->find(kind) != std::string::npos)
                return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < Polls; ++i) {
        ASSERT_TRUE(tester.Write(poll));
        ASSERT_TRUE(printed("  poll       addr 01  "));
        const Bytes got = emulator.Drain(120ms, 300ms);
        atModule.insert(atModule.end(), got.begin(), got.end());
        if (Occurrences(got, poll) > 0) {
            ASSERT_TRUE(emulator.Write(status));
            ASSERT_TRUE(printed("  status     addr 01  "));
            ++replies;
        }
        const Bytes back = tester.Drain(120ms, 300ms);
        atTester.insert(atTester.end(), back.begin(), back.end());
    }
    // What is still unread when the line ends is gone with it, and so counted.
    line->Signal(SIGTERM);
    while (const std::optional<std::string> next = line->Out.Next(5s))
        lines.push_back(*next);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    ASSERT_FALSE(lines.empty());
    const std::string& summary = lines.back();
    SCOPED_TRACE(summary);
    const std::optional<WayCount> toModule = WayOf(summary, "module");
    const std::optional<WayCount> toTester = WayOf(summary, "tester");
    ASSERT_TRUE(toModule && toTester);

    const struct {
        const char* who;
        const WayCount& way;
        std::size_t sent;
        const Bytes& read;
        const Bytes& frame;
        const bool (&must)[3];
    } ends[] = {{"the module", *toModule, Polls, atModule, poll, c.toModule},
                {"the tester", *toTester, replies, atTester, status, c.toTester}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.who);
        const std::size_t whole = Occurrences(end.read, end.frame);
        EXPECT_EQ(end.way.sent, end.sent);
        EXPECT_EQ(end.way.delivered, whole);
        EXPECT_EQ(end.way.damaged * end.frame.size() + end.way.noise,
                  end.read.size() - whole * end.frame.size());
        EXPECT_EQ(end.way.delivered + end.way.dropped + end.way.damaged, end.way.sent);
        EXPECT_EQ(end.way.dropped > 0, end.must[0]);
        EXPECT_EQ(end.way.damaged > 0, end.must[1]);
        EXPECT_EQ(end.way.noise > 0, end.must[2]);
    }
    // As the tester saw it: every poll without a whole or damaged reply went unanswered.
    const std::size_t answered = toTester->delivered + toTester->damaged;
    EXPECT_NE(summary.find("  unanswered requests " + std::to_string(Polls - answered) + "  "),
              std::string::npos);
    const std::size_t noReply = static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& text) {
            return text.find("  module → tester  no reply   addr 01  ") != std::string::npos;
        }));
    EXPECT_LE(noReply, Polls - answered);
    EXPECT_GE(noReply + 1, Polls - answered);
}

INSTANTIATE_TEST_SUITE_P(
    VelmorLine, BothSides,
    ::testing::Values(
        BothSidesCase{
            "DroppedReplies", "module:drop=30%", {false, false, false}, {true, false, false}},
        BothSidesCase{
            "DroppedRequests", "tester:drop=3", {true, false, false}, {false, false, false}},
        BothSidesCase{"DamagedBothWays", "corrupt=30%", {false, true, false}, {false, true, false}},
        BothSidesCase{"NoiseToTheTesterWithDroppedReplies",
                      "module:noise=3/60ms,module:drop=25%",
                      {false, false, false},
                      {true, false, true}},
        BothSidesCase{"AllAtOnce",
                      "tester:corrupt=4,module:drop=20%,noise=2/80ms",
                      {false, true, true},
                      {true, false, true}}),
    [](const ::testing::TestParamInfo<BothSidesCase>& info) { return info.param.name; });

// A multi-drop line: COM 1 the tester's, COM 2 on the drops. The ports of a line with `drops`.
class DropLine : public VelmorLine {
protected:
    std::optional<LineProgram> line;
    std::vector<std::unique_ptr<Port>> drops; // drops[0] is COM 2; nullptr where not opened
    std::optional<Port> tester;
    std::string Com(int n) const { return ports + "/com" + std::to_string(n); }
    void Open(int count, std::vector<std::string> args = {}, std::vector<int> closed = {}) {
        args.insert(args.begin(), {"--drops", std::to_string(count)});
        ASSERT_NO_FATAL_FAILURE(Start(line, args));
        tester.emplace(com1);
        ASSERT_TRUE(tester->IsOpen());
        for (int n = 2; n <= count + 1; ++n) {
            ASSERT_EQ(LinkTarget(Com(n)).rfind("/dev/pts/", 0), 0u) << Com(n);
            if (std::find(closed.begin(), closed.end(), n) != closed.end()) {
                drops.push_back(nullptr);
                continue;
            }
            drops.push_back(std::make_unique<Port>(Com(n)));
            ASSERT_TRUE(drops.back()->IsOpen()) << Com(n);
        }
        EXPECT_FALSE(Exists(Com(count + 2)));
    }
    Port& Drop(int com) { return *drops[static_cast<std::size_t>(com - 2)]; }
    std::optional<std::string> Next() { return line->Out.Next(5s); }
};

std::string HexOf(const Byte* bytes, std::size_t count) {
    return HexText(Bytes(bytes, bytes + count));
}

TEST_F(DropLine, APollReachesEveryDropAndAReplyNamesItsDrop) {
    // As many drops as a line takes: a bus of 31 modules.
    ASSERT_NO_FATAL_FAILURE(Open(31));
    ASSERT_TRUE(tester->Write(Hex("AB CD 01 FF 88")));
    for (int com = 2; com <= 32; ++com) {
        SCOPED_TRACE("com" + std::to_string(com));
        EXPECT_EQ(HexText(Drop(com).Read(5)), "AB CD 01 FF 88");
    }
    EXPECT_TRUE(IsTrafficLine(Next(), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    ASSERT_TRUE(Drop(3).Write(Hex(Status01.c_str())));
    EXPECT_EQ(HexText(tester->Read(9)), Status01);
    EXPECT_TRUE(IsTrafficLine(Next(), "com3 → tester    status     addr 01  humidity 50.0  "
                                      "temperature 25.0  relays 00  in N ms  " +
                                          Status01));
    // Nothing went back to the other drops.
    for (const int com : {2, 3, 4, 32})
        EXPECT_EQ(HexText(Drop(com).Read(1, 100ms)), "") << com;
    line->Signal(SIGTERM);
    std::string summary;
    while (const std::optional<std::string> next = Next())
        summary = *next;
    // Each drop was sent the poll; the tester, the one reply.
    EXPECT_NE(summary.find("to module: sent 31, delivered 31, dropped 0, damaged 0, noise arrived "
                           "0 bytes  to tester: sent 1, delivered 1, "),
              std::string::npos)
        << summary;
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    for (int n = 1; n <= 32; ++n)
        EXPECT_FALSE(Exists(Com(n))) << n;
}

// Two drops writing at once: their bytes reach the tester interleaved, as on a bus with no
// arbitration, with a line naming both; each drop's frames are shown as that drop wrote them.
TEST_F(DropLine, TwoDropsWritingAtOnceCollideAndTheLineNamesBoth) {
    ASSERT_NO_FATAL_FAILURE(Open(3));
    // Six statuses each: 54 bytes take 14 ms on the bus, so the two writes overlap.
    constexpr std::size_t Frames = 6;
    Bytes mine, theirs;
    const StatusFrameBytes a = StatusReply(0x01, 500, 250, 0x00);
    const StatusFrameBytes b = StatusReply(0x02, 400, 200, 0x03);
    for (std::size_t i = 0; i < Frames; ++i) {
        mine.insert(mine.end(), a.begin(), a.end());
        theirs.insert(theirs.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(Drop(3).Write(mine));
    ASSERT_TRUE(Drop(4).Write(theirs));
    const std::size_t total = mine.size() + theirs.size();
    const Bytes got = tester->Read(total);
    ASSERT_EQ(got.size(), total);
    Bytes together = mine, reversed = theirs;
    together.insert(together.end(), theirs.begin(), theirs.end());
    reversed.insert(reversed.end(), mine.begin(), mine.end());
    EXPECT_NE(got, together);
    EXPECT_NE(got, reversed);
    Bytes sorted = got, expected = together;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected); // every byte of both, none lost
    std::size_t from3 = 0, from4 = 0;
    std::optional<std::string> collision;
    for (std::size_t i = 0; i < 2 * Frames + 1; ++i) {
        const std::optional<std::string> next = Next();
        ASSERT_TRUE(next);
        from3 += next->find("  com3 → tester    status     addr 01  ") != std::string::npos;
        from4 += next->find("  com4 → tester    status     addr 02  ") != std::string::npos;
        if (next->find("collision") != std::string::npos)
            collision = next;
    }
    EXPECT_EQ(from3, Frames);
    EXPECT_EQ(from4, Frames);
    EXPECT_TRUE(IsTrafficLine(collision, "module → tester  collision  com3 and com4  " +
                                             std::to_string(total) + " bytes interleaved  " +
                                             HexText(got)));
    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

// A drop's own faults: com3's link drops half of what goes to it; the other drops get every
// poll.
TEST_F(DropLine, ADropsOwnFaultsHitThatDropAlone) {
    ASSERT_NO_FATAL_FAILURE(Open(3, {"--faults", "com3:drop=50%", "--seed", "5"}));
    ASSERT_TRUE(line->Err.Next(5s)); // the faults and the seed
    constexpr int Polls = 12;
    const RequestFrameBytes poll = PollRequest(0x01);
    std::size_t dropped = 0;
    for (int i = 0; i < Polls; ++i) {
        ASSERT_TRUE(tester->Write(Bytes(poll.begin(), poll.end())));
        EXPECT_EQ(HexText(Drop(2).Read(5)), "AB CD 01 FF 88");
        EXPECT_EQ(HexText(Drop(4).Read(5)), "AB CD 01 FF 88");
    }
    const std::size_t reached = Drop(3).Drain(200ms).size() / poll.size();
    line->Signal(SIGTERM);
    while (const std::optional<std::string> next = Next()) {
        if (next->find("  fault      ") != std::string::npos) {
            EXPECT_TRUE(IsTrafficLine(next, "tester → module  fault      com3: dropped  " +
                                                HexOf(poll.data(), poll.size())));
            ++dropped;
        }
    }
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, std::size_t{Polls});
    EXPECT_EQ(reached + dropped, std::size_t{Polls});
}

// A drop nobody has open loses what comes to it, as today's second side does, and the others
// get it all the same.
TEST_F(DropLine, ADropNotOpenLosesItsCopyAndTheOthersGetTheirs) {
    ASSERT_NO_FATAL_FAILURE(Open(3, {}, {3}));
    ASSERT_TRUE(tester->Write(Hex("AB CD 01 FF 88")));
    EXPECT_EQ(HexText(Drop(2).Read(5)), "AB CD 01 FF 88");
    EXPECT_EQ(HexText(Drop(4).Read(5)), "AB CD 01 FF 88");
    EXPECT_TRUE(IsTrafficLine(Next(), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    EXPECT_TRUE(
        IsTrafficLine(Next(), "tester → module  lost       5 bytes  COM 3 not open within 1 s"));
    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

// --drops 1 is the null-modem line: two links, the emulator's side named as ever.
TEST_F(DropLine, OneDropIsTheNullModemLine) {
    ASSERT_NO_FATAL_FAILURE(Open(1, {"--ready"}));
    const std::optional<std::string> ready = Next();
    ASSERT_TRUE(ready);
    const std::regex said(R"(^ready: COM 1 \(tester\) is /dev/pts/\d+, COM 2 \(emulator\) is )"
                          R"(/dev/pts/\d+, in )" +
                          ports + "$");
    EXPECT_TRUE(std::regex_match(*ready, said)) << *ready;
    ASSERT_TRUE(tester->Write(Hex("AB CD 01 FF 88")));
    EXPECT_EQ(HexText(Drop(2).Read(5)), "AB CD 01 FF 88");
    ASSERT_TRUE(Drop(2).Write(Hex(Status01.c_str())));
    EXPECT_EQ(HexText(tester->Read(9)), Status01);
    EXPECT_TRUE(IsTrafficLine(Next(), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    EXPECT_TRUE(IsTrafficLine(Next(), "module → tester  status     addr 01  humidity 50.0  "
                                      "temperature 25.0  relays 00  in N ms  " +
                                          Status01));
    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

// --csv: a row a frame, read back by another program's CSV reader, with the same frames as
// the log; a second run adds its rows to the file under the one header row.
TEST_F(VelmorLine, WritesEveryFrameAsACsvRowAProgramReadsBack) {
    const std::string csv = dir.path().toStdString() + "/traffic.csv";
    const std::string log = dir.path().toStdString() + "/traffic.log";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::optional<LineProgram> line;
        ASSERT_NO_FATAL_FAILURE(
            Start(line, {"--csv", csv, "--log", log, "--faults", "tester:delay=30"}));
        Port tester(com1), emulator(com2);
        ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
        ASSERT_TRUE(tester.Write(Hex("AB CD 01 FF 88")));
        EXPECT_EQ(HexText(emulator.Read(5)), "AB CD 01 FF 88");
        ASSERT_TRUE(emulator.Write(Hex("DC BA 01 00 09 FF 9C 02 C3")));
        EXPECT_EQ(HexText(tester.Read(9)), "DC BA 01 00 09 FF 9C 02 C3");
        // A damaged request: noise, whose reason holds a comma (held back as well).
        ASSERT_TRUE(tester.Write(Hex("AB CD 01 FF 89")));
        EXPECT_EQ(HexText(emulator.Read(5)), "AB CD 01 FF 89");
        line->Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    }
    std::string error;
    const auto rows = ReadCsv(csv, error);
    ASSERT_TRUE(rows) << error << FileText(csv);
    ASSERT_EQ(rows->size(), 1u + 2 * 5) << FileText(csv);
    const std::vector<std::string> header = {"time",     "direction",   "kind",   "address",
                                             "humidity", "temperature", "relays", "reply_ms",
                                             "reason",   "fault",       "bytes"};
    EXPECT_EQ((*rows)[0], header);
    static const std::regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)");
    // kind, direction, address, humidity, temperature, relays, reason, fault, bytes.
    const std::vector<std::vector<std::string>> frames = {
        {"poll", "tester to module", "01", "", "", "", "", "", "AB CD 01 FF 88"},
        {"fault", "tester to module", "", "", "", "", "", "delayed 30 ms  AB CD 01 FF 88", ""},
        {"status", "module to tester", "01", "0.9", "-10.0", "02", "", "",
         "DC BA 01 00 09 FF 9C 02 C3"},
        {"noise", "tester to module", "", "", "", "", "checksum 89, expected 88", "",
         "AB CD 01 FF 89"},
        {"fault", "tester to module", "", "", "", "", "", "delayed 30 ms  AB CD 01 FF 89", ""},
    };
    for (std::size_t i = 1; i < rows->size(); ++i) {
        const std::vector<std::string>& row = (*rows)[i];
        SCOPED_TRACE("row " + std::to_string(i));
        ASSERT_EQ(row.size(), header.size());
        EXPECT_TRUE(std::regex_match(row[0], iso)) << row[0];
        const std::vector<std::string>& frame = frames[(i - 1) % frames.size()];
        EXPECT_EQ((std::vector<std::string>{row[2], row[1], row[3], row[4], row[5], row[6], row[8],
                                            row[9], row[10]}),
                  frame);
        if (row[2] == "status") {
            EXPECT_GE(std::stod(row[7]), 30.0) << "held back 30 ms on the way";
        } else {
            EXPECT_EQ(row[7], "");
        }
    }
    // The log's frames are the CSV's rows: the same times, in the same order.
    std::ifstream logged(log);
    std::vector<std::string> times;
    for (std::string text; std::getline(logged, text);) {
        if (text.rfind("#", 0) != 0 && text.find("  summary  ") == std::string::npos)
            times.push_back(text.substr(0, 12));
    }
    ASSERT_EQ(times.size(), rows->size() - 1);
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ((*rows)[i + 1][0].substr(11), times[i]) << i;
}

TEST_F(VelmorLine, AReaderThatWentAwayEndsThePrintingNotTheLineAndTheSummaryGoesToStderr) {
    const std::string log = dir.path().toStdString() + "/traffic.log";
    // Its standard output goes to a reader that takes one line and goes away.
    posix::ChildProcess line("/bin/bash",
                             {"-c", "exec \"$0\" \"$@\" > >(head -n 1)", VELMOR_LINE_PROGRAM,
                              "--ports", ports, "--log", log},
                             {}, posix::ChildProcess::Stderr::Pipe);
    ASSERT_TRUE(line.Err().Next(5s)) << "no start-up line";
    Port tester(com1), emulator(com2);
    ASSERT_TRUE(tester.IsOpen() && emulator.IsOpen());
    ASSERT_TRUE(tester.Write(Hex("AB CD 01 FF 88")));
    EXPECT_TRUE(
        IsTrafficLine(line.Out().Next(5s), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    ASSERT_TRUE(line.Out().ReadToEnd(5s)) << "the reader is still there";
    // The line goes on carrying.
    ASSERT_TRUE(tester.Write(Hex("AB CD 02 FF 87")));
    EXPECT_EQ(HexText(emulator.Read(10)), "AB CD 01 FF 88 AB CD 02 FF 87");
    line.Signal(SIGTERM);
    EXPECT_TRUE(IsTrafficLine(
        line.Err().Next(5s),
        "summary  requests 2  replies 0  acknowledged commands 0  "
        "unanswered requests 2  noise bytes 0  lost bytes 0  faults 0  "
        "to module: sent 2, delivered 2, dropped 0, damaged 0, noise arrived 0 bytes  "
        "to tester: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  "
        "reply times none"));
    EXPECT_TRUE(ExitedWith(line.Wait(5s), 0));
    std::ifstream logged(log);
    std::string last;
    for (std::string text; std::getline(logged, text);)
        last = text;
    EXPECT_TRUE(IsTrafficLine(
        last, "summary  requests 2  replies 0  acknowledged commands 0  "
              "unanswered requests 2  noise bytes 0  lost bytes 0  faults 0  "
              "to module: sent 2, delivered 2, dropped 0, damaged 0, noise arrived 0 bytes  "
              "to tester: sent 0, delivered 0, dropped 0, damaged 0, noise arrived 0 bytes  "
              "reply times none"));
}

template <typename... Frames> Bytes Join(const Frames&... frames) {
    Bytes bytes;
    (bytes.insert(bytes.end(), frames.begin(), frames.end()), ...);
    return bytes;
}

// The listener's world: a port folder in a config folder of the test's own and an empty device
// root, handed to the program through its environment, so that no comN reaches a real device.
class Listener : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string config = dir.path().toStdString() + "/config";
    std::string ports = config + "/velmor/ports";
    std::string devices = dir.path().toStdString() + "/no-devices";
    std::optional<LineProgram> line;

    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(ports)));
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(devices)));
    }
    void Link(int number, const std::string& target) {
        ASSERT_EQ(::symlink(target.c_str(), (ports + "/com" + std::to_string(number)).c_str()), 0);
    }
    void Listen(const std::string& port, std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"--listen", port});
        line.emplace(std::move(more), false,
                     posix::ChildProcess::Environment{{"XDG_CONFIG_HOME", config},
                                                      {"VELMOR_DEVICE_ROOT", devices}});
    }
};

TEST_F(Listener, PrintsWhatItHearsWritesNothingBackAndEndsWhenTheDeviceGoes) {
    PtyPair pty;
    // Worse than a terminal as the kernel hands it out: cooked (echoing, held for a newline,
    // 0x03 an interrupt), 9600 baud with parity and two stop bits, the carrier watched. A
    // listener that left any of it would echo frames back, hold them, or read them wrong.
    termios left{};
    ASSERT_EQ(::tcgetattr(pty.SlaveFd(), &left), 0);
    left.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    left.c_iflag |= ICRNL | IXON;
    left.c_cflag |= PARENB | CSTOPB;
    left.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    ::cfsetispeed(&left, B9600);
    ::cfsetospeed(&left, B9600);
    ASSERT_EQ(::tcsetattr(pty.SlaveFd(), TCSANOW, &left), 0);
    Link(3, pty.SlavePath().toStdString());
    pty.CloseSlave(); // the listener's alone: one beside another holder is refused

    Listen("com3");
    EXPECT_EQ(line->Err.Next(5s),
              "velmor-line: listening on COM 3 (" + ports + "/com3), 38400 8N1, read-only");
    termios set{}; // the master reads the slave's settings
    ASSERT_EQ(::tcgetattr(pty.MasterFd(), &set), 0);
    EXPECT_EQ(set.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(set.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(set.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(::cfgetispeed(&set), static_cast<speed_t>(B38400));
    EXPECT_EQ(::cfgetospeed(&set), static_cast<speed_t>(B38400));

    // Both ways on the one wire: each frame goes the way its header says.
    pty.Write(Join(PollRequest(0x01), StatusReply(0x01, 500, 250, 0x00)));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "module → tester  status     addr 01  humidity 50.0  temperature "
                              "25.0  relays 00  in N ms  DC BA 01 01 F4 00 FA 00 7A"));
    pty.Write(Join(CommandRequest(0x01, 0x03)));
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "tester → module  command    addr 01  relays 03  AB CD 01 03 84"));
    pty.Write(Join(AckReply(0x01, 0x03)));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s),
                      "module → tester  ack        addr 01  relays 03  in N ms  DC BA 01 03 66"));
    // Whose noise it is cannot be told.
    pty.Write(Hex("12 34 56"));
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "on the line      noise      3 bytes  no header  12 34 56"));
    // Everything written was read and printed by now, so an echo would be waiting here.
    EXPECT_EQ(HexText(pty.Drain(100ms)), "");

    pty.CloseMaster();
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "summary  requests 2  replies 2  acknowledged commands 1  "
                              "unanswered requests 0  noise bytes 3  lost bytes 0  faults 0  "
                              "reply times min N ms  median N ms  p99 N ms  max N ms"));
    EXPECT_TRUE(ExitedWith(line->Ended(), 1));
    EXPECT_EQ(line->Out.Rest(), "");
    EXPECT_EQ(line->Err.Rest(), "velmor-line: COM 3 (" + ports + "/com3) went away: it hung up\n");
}

// --csv for the listener: each frame the way its header says, noise on the line.
TEST_F(Listener, WritesWhatItHearsAsCsvRows) {
    PtyPair pty;
    Link(3, pty.SlavePath().toStdString());
    pty.CloseSlave();
    const std::string csv = dir.path().toStdString() + "/heard.csv";
    Listen("com3", {"--csv", csv, "--quiet"});
    ASSERT_TRUE(WaitUntil([&] { return ::access(csv.c_str(), F_OK) == 0; }));
    pty.Write(Join(PollRequest(0x01), StatusReply(0x01, 500, 250, 0x00), Hex("12 34")));
    // The noise is closed by the gap; the device's end then ends the listener.
    ASSERT_TRUE(WaitUntil([&] { return FileText(csv).find(",noise,") != std::string::npos; }));
    pty.CloseMaster();
    EXPECT_TRUE(ExitedWith(line->Ended(), 1));
    std::string error;
    const auto rows = ReadCsv(csv, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 4u) << FileText(csv);
    const std::vector<std::vector<std::string>> expected = {
        {"tester to module", "poll", "01", "", "", "", "AB CD 01 FF 88"},
        {"module to tester", "status", "01", "50.0", "25.0", "00", "DC BA 01 01 F4 00 FA 00 7A"},
        {"on the line", "noise", "", "", "", "", "12 34"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::vector<std::string>& row = (*rows)[i + 1];
        ASSERT_EQ(row.size(), 11u);
        EXPECT_EQ(
            (std::vector<std::string>{row[1], row[2], row[3], row[4], row[5], row[6], row[10]}),
            expected[i]);
    }
}

TEST_F(Listener, TakesADevicePathAndASignalEndsItWithStatus0) {
    PtyPair pty;
    const std::string device = pty.SlavePath().toStdString();
    pty.CloseSlave();
    Listen(device);
    EXPECT_EQ(line->Err.Next(5s), "velmor-line: listening on " + device + ", 38400 8N1, read-only");
    pty.Write(Join(PollRequest(0x1F)));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s), "tester → module  poll       addr 1F  AB CD 1F FF 6A"));
    line->Signal(SIGTERM);
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "summary  requests 1  replies 0  acknowledged commands 0  "
                              "unanswered requests 1  noise bytes 0  lost bytes 0  faults 0  "
                              "reply times none"));
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    EXPECT_EQ(line->Err.Rest(), "");
}

TEST_F(Listener, WaitsForADeviceThatWentAwayAndGoesOnWhenItIsBack) {
    std::optional<PtyPair> pty;
    pty.emplace();
    pty->CloseSlave();
    const std::string link = ports + "/com3";
    Link(3, pty->SlavePath().toStdString());
    Listen("com3", {"--reconnect"});
    const std::string name = "COM 3 (" + link + ")";
    EXPECT_EQ(line->Err.Next(5s), "velmor-line: listening on " + name + ", 38400 8N1, read-only");
    pty->Write(Join(PollRequest(0x01)));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s), "tester → module  poll       addr 01  AB CD 01 FF 88"));

    // The adapter is pulled out, and plugged in again where its link now leads.
    pty.reset();
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s), "on the line      gone       " + name +
                                                      " went away: it hung up; waiting for it"));
    pty.emplace();
    pty->CloseSlave();
    ASSERT_EQ(::unlink(link.c_str()), 0);
    Link(3, pty->SlavePath().toStdString());
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "on the line      back       " + name + " is back after N ms"));
    pty->Write(Join(StatusReply(0x01, 500, 250, 0x00)));
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "module → tester  status     addr 01  humidity 50.0  temperature "
                              "25.0  relays 00  in N ms  DC BA 01 01 F4 00 FA 00 7A"));

    line->Signal(SIGTERM);
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "summary  requests 1  replies 1  acknowledged commands 0  "
                              "unanswered requests 0  noise bytes 0  lost bytes 0  faults 0  "
                              "reply times min N ms  median N ms  p99 N ms  max N ms"));
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    EXPECT_EQ(line->Err.Rest(), "");
}

TEST_F(Listener, RefusesWhatItMustNotUseAndLeavesItUntouched) {
    const std::string file = dir.path().toStdString() + "/not-a-port";
    { std::ofstream(file) << "keep me\n"; }
    // Any open of the file, for reading or writing, and any change to it shows here.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(),
                                  IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_CLOSE_NOWRITE),
              0);
    Link(6, file);
    Link(7, dir.path().toStdString() + "/gone");
    // A port another program holds, locked as the programs lock one.
    PtyPair busy;
    ASSERT_EQ(::flock(busy.SlaveFd(), LOCK_EX | LOCK_NB), 0);
    Link(8, busy.SlavePath().toStdString());
    Link(9, dir.path().toStdString());
    Link(10, ports + "/com11");
    Link(11, ports + "/com10");
    // A node with nothing behind it: a pseudo-terminal whose master has not unlocked it yet
    // fails every open, as a device node left by an adapter that was pulled out does.
    const int locked = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(::grantpt(locked), 0);
    const std::string lockedPath = ::ptsname(locked);
    Link(12, lockedPath);
    Link(13, "/dev/null");

    const auto canonical = [](const std::string& path) {
        char resolved[PATH_MAX];
        return std::string(::realpath(path.c_str(), resolved) ? resolved : "?");
    };
    const std::string notAPort = " is not a serial port: ";
    const auto com = [&](int n) {
        return "COM " + std::to_string(n) + " (" + ports + "/com" + std::to_string(n) + ")";
    };
    const struct {
        std::string port;
        std::string message;
    } cases[] = {
        {"com5", "COM 5 (" + devices + "/ttyS4)" + notAPort + "there is nothing at that path"},
        {"com6", com(6) + notAPort + "it is a link to " + canonical(file) + ", a regular file"},
        {"com7", com(7) + notAPort + "it is a link to " + dir.path().toStdString() +
                     "/gone, which does not exist"},
        {"com9", com(9) + notAPort + "it is a link to " + canonical(dir.path().toStdString()) +
                     ", a folder"},
        {"com10", com(10) + notAPort + "it is a link that leads round in a loop"},
        {"com12", com(12) + notAPort + "it is a link to " + lockedPath +
                      ", a device with no hardware behind it (opening it fails: Input/output "
                      "error)"},
        {"com13", com(13) + notAPort +
                      "it is a link to /dev/null, a device that is not a "
                      "terminal"},
        {file, file + notAPort + "it is a regular file"},
        {dir.path().toStdString(), dir.path().toStdString() + notAPort + "it is a folder"},
        {"/dev/null", "/dev/null" + notAPort + "it is a device that is not a terminal"},
        {devices + "/ttyUSB0", devices + "/ttyUSB0" + notAPort + "there is nothing at that path"},
        {"com8", com(8) + " is in use by another program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        Listen(c.port);
        EXPECT_TRUE(ExitedWith(line->Ended(), 1));
        EXPECT_EQ(line->Out.Rest(), "");
        EXPECT_EQ(line->Err.Rest(), "velmor-line: " + c.message + "\n");
    }
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the file was opened or changed";
    ::close(watch);
    ::close(locked);
    std::ifstream kept(file);
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me\n");
}

// A terminal as someone types at it: cooked, echoing, a line waiting to be read.
struct TypedAt {
    termios Settings{};
    static constexpr char Typed[] = "secret\n";
    explicit TypedAt(PtyPair& pty) {
        EXPECT_EQ(::tcgetattr(pty.SlaveFd(), &Settings), 0);
        Settings.c_lflag |= ECHO | ICANON | ISIG;
        Settings.c_iflag |= ICRNL;
        EXPECT_EQ(::tcsetattr(pty.SlaveFd(), TCSANOW, &Settings), 0);
        EXPECT_EQ(::tcgetattr(pty.SlaveFd(), &Settings), 0);
        pty.Write(Bytes(Typed, Typed + sizeof Typed - 1));
        pty.Drain(); // the echo
    }
    // The settings as they were and, when `queue` (a descriptor of the slave) is given, the
    // typed line still waiting there, unread.
    ::testing::AssertionResult Untouched(int fd, int queue = -1) const {
        termios now{};
        if (::tcgetattr(fd, &now) != 0)
            return ::testing::AssertionFailure() << "tcgetattr: " << std::strerror(errno);
        if (now.c_lflag != Settings.c_lflag || now.c_iflag != Settings.c_iflag ||
            now.c_oflag != Settings.c_oflag || now.c_cflag != Settings.c_cflag ||
            ::cfgetispeed(&now) != ::cfgetispeed(&Settings))
            return ::testing::AssertionFailure() << "the terminal's settings changed";
        int waiting = -1;
        if (queue >= 0 && (::ioctl(queue, FIONREAD, &waiting) != 0 ||
                           waiting != static_cast<int>(sizeof Typed - 1)))
            return ::testing::AssertionFailure() << waiting << " bytes left of what was typed";
        return ::testing::AssertionSuccess();
    }
};

// Its own terminal, however it is named, is refused without a look: the one it was started on
// (here a pseudo-terminal the test made its controlling terminal and standard input), /dev/tty
// that names it, and the consoles. Nothing typed is read and the terminal keeps its settings.
TEST_F(Listener, RefusesItsOwnTerminalAndTheConsolesLeavingThemAsTheyWere) {
    PtyPair pty;
    const TypedAt typed(pty);
    const std::string terminal = pty.SlavePath().toStdString();
    Link(5, "/dev/console");
    Link(6, "/dev/tty0");
    const std::string never = " is a terminal (/dev/tty or a session's controlling terminal); a "
                              "listener never opens it";
    const std::string console = " is this machine's system console; a listener never opens it";
    const struct {
        std::string Port, Said;
    } cases[] = {
        // First: a listener that took it would hold it raw from here on.
        {"/dev/tty", "/dev/tty" + never},
        {terminal, terminal + never},
        {"com5", "COM 5 (" + ports + "/com5)" + console},
        {"com6", "COM 6 (" + ports + "/com6)" + console},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        // A session of its own with the pseudo-terminal as its controlling terminal, as a
        // shell started in it would have it.
        line.emplace(std::vector<std::string>{"-c", "exec setsid -c \"$0\" --listen \"$1\" <\"$2\"",
                                              VELMOR_LINE_PROGRAM, c.Port, terminal},
                     false,
                     posix::ChildProcess::Environment{{"XDG_CONFIG_HOME", config},
                                                      {"VELMOR_DEVICE_ROOT", devices}},
                     "/bin/sh");
        ASSERT_TRUE(ExitedWith(line->Ended(), 1));
        EXPECT_EQ(line->Out.Rest(), "");
        EXPECT_EQ(line->Err.Rest(), "velmor-line: " + c.Said + "\n");
        ASSERT_TRUE(typed.Untouched(pty.MasterFd(), pty.SlaveFd()));
    }
}

// Another program that has the device open, with no lock, as a serial terminal program or a
// script would: a listener beside it would read the bytes that program waits for. It is
// refused, naming the holder, whose name is the holder's to choose and is said escaped.
TEST_F(Listener, RefusesADeviceAnotherProgramHoldsOpenAndLeavesItAsItWas) {
    PtyPair pty;
    const TypedAt typed(pty);
    const std::string device = pty.SlavePath().toStdString();
    Link(3, device);
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) { // only calls that are safe after fork() in a process with threads
        ::close(ready[0]);
        ::close(release[1]); // so that the parent's close is the end of the pipe
        ::close(pty.MasterFd());
        ::prctl(PR_SET_NAME, "py\x1b[2Jthon", 0, 0, 0);
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        char held = fd >= 0 ? 1 : 0;
        (void)!::write(ready[1], &held, 1);
        (void)!::read(release[0], &held, 1);
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    ::close(ready[1]);
    ::close(release[0]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 1);
    pty.CloseSlave(); // the other program's alone now

    const std::string by = " is open in process " + std::to_string(holder) +
                           " (py\\x1B[2Jthon): a listener would take bytes that program waits "
                           "for; listen on a tap of its own";
    const struct {
        std::string Port, Said;
    } cases[] = {{device, device + by}, {"com3", "COM 3 (" + ports + "/com3)" + by}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        Listen(c.Port);
        EXPECT_TRUE(ExitedWith(line->Ended(), 1));
        EXPECT_EQ(line->Out.Rest(), "");
        EXPECT_EQ(line->Err.Rest(), "velmor-line: " + c.Said + "\n");
        EXPECT_TRUE(typed.Untouched(pty.MasterFd()));
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
}

// Waiting for its device, it finds it back but held open by another program: that is said in
// a line, once, and waited out; when the holder lets go, the listener goes on.
TEST_F(Listener, WaitsOutAHolderOfTheDeviceItWaitsFor) {
    std::optional<PtyPair> pty;
    pty.emplace();
    pty->CloseSlave();
    const std::string link = ports + "/com3";
    Link(3, pty->SlavePath().toStdString());
    Listen("com3", {"--reconnect"});
    const std::string name = "COM 3 (" + link + ")";
    EXPECT_EQ(line->Err.Next(5s), "velmor-line: listening on " + name + ", 38400 8N1, read-only");
    // Where it comes back, this test holds it open. The link leads there before the first one
    // goes, so that it never leads to a number the kernel may hand to someone else meanwhile.
    PtyPair back;
    ASSERT_EQ(::unlink(link.c_str()), 0);
    Link(3, back.SlavePath().toStdString());
    pty.reset();
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s), "on the line      gone       " + name +
                                                      " went away: it hung up; waiting for it"));
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "on the line      held       " + name + " is open in process " +
                                  std::to_string(::getpid()) + " (" + self +
                                  "): a listener would take bytes that program waits for; "
                                  "listen on a tap of its own; waiting for it"));
    back.CloseSlave();
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "on the line      back       " + name + " is back after N ms"));
    back.Write(Join(PollRequest(0x01)));
    EXPECT_TRUE(
        IsTrafficLine(line->Out.Next(5s), "tester → module  poll       addr 01  AB CD 01 FF 88"));
    line->Signal(SIGTERM);
    EXPECT_TRUE(IsTrafficLine(line->Out.Next(5s),
                              "summary  requests 1  replies 0  acknowledged commands 0  "
                              "unanswered requests 1  noise bytes 0  lost bytes 0  faults 0  "
                              "reply times none"));
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
    EXPECT_EQ(line->Err.Rest(), "");
}

TEST(VelmorLineArguments, HelpAndVersionOnStandardOutputAWrongArgumentOnStandardErrorWithStatus2) {
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        LineProgram line({help});
        EXPECT_TRUE(ExitedWith(line.Ended(), 0));
        EXPECT_EQ(line.Out.Rest().rfind("usage: velmor-line --ports DIR", 0), 0u)
            << line.Out.Rest();
        EXPECT_NE(line.Out.Rest().find("--listen PORT"), std::string::npos);
        EXPECT_NE(line.Out.Rest().find("--version"), std::string::npos);
        EXPECT_EQ(line.Err.Rest(), "");
    }
    {
        LineProgram line({"--version"});
        EXPECT_TRUE(ExitedWith(line.Ended(), 0));
        EXPECT_EQ(line.Out.Rest(), "velmor-line " VELMOR_VERSION "\n");
        EXPECT_EQ(line.Err.Rest(), "");
    }
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--bogus"},
        {"extra"},
        {"--listen"},
        {"--ports", "/nonexistent/ports", "--listen", "com1"},
        {"--listen", "com0"},
        {"--listen", "com41"},
        {"--ports", "/nonexistent/ports", "--faults", "drop=2%,lose=1"},
        {"--ports", "/nonexistent/ports", "--faults"},
        {"--listen", "com1", "--faults", "drop=2"},
        {"--ports", "/nonexistent/ports", "--seed", "7"},
        {"--ports", "/nonexistent/ports", "--faults", "drop=2", "--seed", "-1"},
        {"--ports", "/nonexistent/ports", "--stats", "0"},
        {"--ports", "/nonexistent/ports", "--stats", "1.5"},
        {"--ports", "/nonexistent/ports", "--reconnect"},
    };
    for (const std::vector<std::string>& args : wrong) {
        SCOPED_TRACE(::testing::PrintToString(args));
        LineProgram line(args);
        EXPECT_TRUE(ExitedWith(line.Ended(), 2));
        EXPECT_EQ(line.Out.Rest(), "");
        const std::string& err = line.Err.Rest();
        // The reason on the first line, then the short usage and the way to the whole one.
        EXPECT_EQ(err.rfind("velmor-line: ", 0), 0u) << err;
        EXPECT_NE(err.find("\nusage: velmor-line --ports DIR"), std::string::npos) << err;
        EXPECT_NE(err.find("--help"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    }
    // A wrong fault says which rule and why.
    LineProgram faulty({"--ports", "/nonexistent/ports", "--faults", "module:drop=5%,tester:mute"});
    EXPECT_TRUE(ExitedWith(faulty.Ended(), 2));
    EXPECT_EQ(faulty.Err.Rest().substr(0, faulty.Err.Rest().find('\n')),
              "velmor-line: --faults: tester:mute: mute is the module's: a tester that sends "
              "nothing is tester:drop=100%");
}

} // namespace

// Two opens of a held drop that follow each other, then their closes one at a time, as the port
// lists of two windows starting beside a played bus look at its port: the drop is still held
// and still gets every poll.
TEST_F(DropLine, ADropHeldThroughOtherOpensAndClosesStillGetsThePolls) {
    ASSERT_NO_FATAL_FAILURE(Open(1));
    const Bytes poll = Hex("AB CD 01 FF 88");
    auto reaches = [&] {
        Drop(2).EmptyInput();
        return tester->Write(poll) && HexText(Drop(2).Read(5)) == HexText(poll);
    };
    ASSERT_TRUE(reaches());
    const std::string device = LinkTarget(Com(2));
    const int first = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int second = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ::close(first);
    EXPECT_TRUE(reaches()) << "after the first close";
    ::close(second);
    EXPECT_TRUE(reaches()) << "after the second close";
    line->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(line->Ended(), 0));
}

// The device half is a module that a program loads beside itself when it first opens a port. A
// program copied away from it opens nothing and says why, in the loader's words, with the path it
// looked at; it loads no module from anywhere else.
TEST(DeviceModule, AProgramWithoutItsModuleSaysSoWhenItOpensAPort) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("bin")));
    const QString copy = folder.filePath(QStringLiteral("bin/velmor-line"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELMOR_LINE_PROGRAM), copy));
    posix::Pty pty;
    RunningProgram line(copy.toStdString(), {"--check", pty.SlavePath(), "--wait", "1"});
    std::string printed;
    EXPECT_TRUE(WaitUntil(
        [&] {
            printed = line.Printed();
            return printed.find("libvelmor-serial-device.so") != std::string::npos;
        },
        15s))
        << printed;
    EXPECT_NE(
        printed.find("the serial-port module cannot be loaded: " + folder.path().toStdString() +
                     "/bin/../lib/velmor/modules/libvelmor-serial-device.so"),
        std::string::npos)
        << printed;
}
