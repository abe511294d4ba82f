// The real velmor-line program in a port folder of the test's own: frames written into one
// link come out of the other and are printed, closing a port does not hang up the line, bytes
// nobody reads are lost rather than kept, and a signal ends the line and takes its links away.
// Every wait is for an event (a line on a pipe, bytes on a device, the end of the pipe) with a
// deadline; every process started is killed and reaped whatever happens.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace velmor;
using namespace velmor::testing;

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// One end of a pipe from the program, read a line at a time.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The next whole line, or nothing when the deadline passes or the pipe ends first.
    std::optional<std::string> Next(std::chrono::milliseconds within = 5s) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            const auto end = held_.find('\n');
            if (end != std::string::npos) {
                std::string line = held_.substr(0, end);
                held_.erase(0, end + 1);
                return line;
            }
            if (ended_ || !fill(deadline))
                return std::nullopt;
        }
    }
    // Reads until the pipe ends; false if the deadline comes first.
    bool ReadToEnd(std::chrono::milliseconds within = 5s) {
        const auto deadline = Clock::now() + within;
        while (!ended_)
            if (!fill(deadline))
                return false;
        return true;
    }
    // What is held and not yet taken as lines.
    const std::string& Rest() const { return held_; }

private:
    bool fill(Clock::time_point deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, MillisLeft(deadline)) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0)
            ended_ = true;
        else
            held_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string held_;
    bool ended_ = false;
};

// velmor-line, started with its output on two pipes.
class LineProgram {
public:
    explicit LineProgram(std::vector<std::string> args, bool ignoreSigint = false) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // As a shell starts a background job: with SIGINT ignored, which must not keep Ctrl-C
        // from ending the line.
        if (ignoreSigint)
            args.insert(args.begin(), {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""});
        args.insert(args.begin() + (ignoreSigint ? 3 : 0), VELMOR_LINE_PROGRAM);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        Out.emplace(out[0]);
        Err.emplace(err[0]);
        if (failed != 0)
            pid_ = -1;
    }
    ~LineProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    void Signal(int signal) { ::kill(pid_, signal); }
    // Waits for the program to end (its pipes close) and gives its wait status.
    std::optional<int> Ended(std::chrono::milliseconds within = 5s) {
        if (!Out->ReadToEnd(within) || !Err->ReadToEnd(within))
            return std::nullopt;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::optional<LineReader> Out;
    std::optional<LineReader> Err;

private:
    pid_t pid_ = -1;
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

::testing::AssertionResult IsTrafficLine(const std::optional<std::string>& line,
                                         const std::string& after) {
    static const std::regex clock(R"(^\d\d:\d\d:\d\d\.\d\d\d  )");
    if (!line)
        return ::testing::AssertionFailure() << "no line within the deadline";
    if (!std::regex_search(*line, clock) || line->substr(14) != after)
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
        ASSERT_TRUE(line->Started());
        const std::optional<std::string> banner = line->Err->Next();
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
        std::optional<std::string> got = line->Out->Next();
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
    EXPECT_TRUE(IsTrafficLine(next(), "module → tester  status     addr 01  humidity 50,0  "
                                      "temperature 25,0  relays 00  DC BA 01 01 F4 00 FA 00 7A"));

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
    EXPECT_TRUE(
        IsTrafficLine(next(), "module → tester  ack        addr 01  relays 01  DC BA 01 01 68"));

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
    EXPECT_TRUE(IsTrafficLine(next(), "tester → module  poll       addr 1F  AB CD 1F FF 6A"));

    line->Signal(SIGTERM);
    const std::optional<int> status = line->Ended();
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(line->Out->Rest(), "");
    EXPECT_FALSE(Exists(com1));
    EXPECT_FALSE(Exists(com2));

    std::ifstream logged(log);
    std::vector<std::string> logLines;
    for (std::string text; std::getline(logged, text);)
        logLines.push_back(text);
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
        EXPECT_TRUE(IsTrafficLine(line->Out->Next(), "tester → module  noise      2 bytes  AB CD"));
        const std::optional<int> status = line->Ended();
        ASSERT_TRUE(status) << "still running after the signal";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_FALSE(Exists(com1));
        EXPECT_FALSE(Exists(com2));
    }
}

TEST_F(VelmorLine, LeavesWhatIsNotItsOwnAndReplacesALinkLeftDangling) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(ports)));
    // A link to a real adapter, say, is the user's: the line refuses to start.
    ASSERT_EQ(::symlink(dir.path().toStdString().c_str(), com2.c_str()), 0);
    {
        LineProgram line({"--ports", ports});
        const std::optional<int> status = line.Ended();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_NE(line.Err->Rest().find("com2 exists already"), std::string::npos)
            << line.Err->Rest();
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

} // namespace
