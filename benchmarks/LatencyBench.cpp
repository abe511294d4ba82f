// Reply latency: polls at velmor-emulator, at the same window on an experimental device half of
// our own on termios (TermiosDevice.cpp), and at the minimal responders (plain C, and the same
// work on a Qt event loop), in turn, each on a pseudo-terminal of its own, timed from the last
// request byte written on the master side to the whole status read there. And the system calls
// each of them makes for one reply, counted by strace over a fixed number of replies.
//
//   RUN.requests, RUN.rounds                     RUN is "latency" or "latency.pinned"
//   RUN.cpu                                      the one CPU of a pinned run
//   RUN.round_ratio_min, RUN.round_ratio_max     emulator / C, per round
//   RUN.{emulator,termios,c,qt}.{median,p99,max}_us   pooled over the rounds
//   syscalls.replies
//   syscalls.{emulator,termios,c,qt}.per_reply   all calls of all its threads, per reply
//   syscalls.SIDE.CALL                           the same for each kind of call
#include "benchmarks/Harness.h"
#include "platform/posix/Pty.h"
#include "protocol/Frames.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace velmor::bench {

namespace {

constexpr RequestFrameBytes Poll = PollRequest(0x01);
// Humidity 50.0, temperature 25.0, no relay on: the emulator's start-up inputs.
constexpr StatusFrameBytes Status = StatusReply(0x01, 500, 250, 0x00);
constexpr int WarmUpPolls = 20;

// One poll on `master`: microseconds from its last byte written to the whole status read.
double Exchange(int master) {
    if (::write(master, Poll.data(), Poll.size()) != static_cast<ssize_t>(Poll.size()))
        Fail("write to the line failed");
    const long long sent = MonotonicNs();
    StatusFrameBytes reply{};
    std::size_t got = 0;
    while (got < reply.size()) {
        pollfd wait{master, POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0)
            Fail("no reply within a second");
        const ssize_t n = ::read(master, reply.data() + got, reply.size() - got);
        if (n <= 0)
            Fail("the line went away");
        got += static_cast<std::size_t>(n);
    }
    const long long read = MonotonicNs();
    if (reply != Status)
        Fail("a reply that is not the expected status");
    return static_cast<double>(read - sent) / 1000.0;
}

// The sides measured.
constexpr int SideCount = 4;
constexpr const char* SideNames[SideCount] = {"emulator", "termios", "c", "qt"};

// Side `side` started on a fresh line, ready to answer.
std::unique_ptr<Program> StartSide(int side, const TempDir& base, const posix::Pty& line) {
    std::unique_ptr<Program> program;
    if (side <= 1) {
        const std::string config = base / SideNames[side];
        LinkPort(config, 1, line.SlavePath());
        program = std::make_unique<Program>(
            SideNames[side], side == 0 ? VELMOR_BENCH_EMULATOR : VELMOR_BENCH_EMULATOR_TERMIOS,
            std::vector<std::string>{"--connect"}, ProgramEnvironment(config, base / "devices"));
        program->Expect("shown");
        program->Expect("connected");
    } else {
        program = std::make_unique<Program>(
            side == 2 ? "the C responder" : "the Qt responder",
            side == 2 ? VELMOR_BENCH_RESPONDER : VELMOR_BENCH_QT_RESPONDER,
            std::vector<std::string>{line.SlavePath()}, Environment{});
        program->Expect("ready");
    }
    return program;
}

using SideTimes = std::vector<double>[SideCount];

// One round: fresh processes, `requests` polls to each side in turn, so that whatever the
// machine is doing falls on all of them alike.
void LatencyRound(int requests, SideTimes& sides) {
    TempDir base;
    std::filesystem::create_directories(base / "devices");
    posix::Pty lines[SideCount];
    std::unique_ptr<Program> programs[SideCount];
    for (int side = 0; side < SideCount; ++side)
        programs[side] = StartSide(side, base, lines[side]);
    for (int i = -WarmUpPolls; i < requests; ++i) {
        for (int side = 0; side < SideCount; ++side) {
            const double us = Exchange(lines[side].Master());
            if (i >= 0)
                sides[side].push_back(us);
            std::this_thread::sleep_for(2ms);
        }
    }
}

// strace -c's table: "% time  seconds  usecs/call  calls  [errors]  syscall", rows between two
// rules of dashes, the last one "total".
std::vector<std::pair<std::string, long>> StraceCounts(const std::string& path) {
    std::ifstream table(path);
    std::vector<std::pair<std::string, long>> counts;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;)
            field.push_back(f);
        if (field.size() < 5 || field[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        counts.emplace_back(field.back(), std::stol(field[3]));
    }
    return counts;
}

} // namespace

// Where the scheduler places the processes beside the driver moves a round's medians by a
// quarter or more, so the polls are spread over rounds of fresh processes and pooled; the
// spread of the rounds' own ratios is printed beside the pooled figures.
int Latency(int requests, int rounds, const std::string& run) {
    SideTimes pooled;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        SideTimes sides;
        LatencyRound(requests / rounds + (round < requests % rounds ? 1 : 0), sides);
        ratios.push_back(Median(sides[0]) / Median(sides[2]));
        for (int side = 0; side < SideCount; ++side)
            pooled[side].insert(pooled[side].end(), sides[side].begin(), sides[side].end());
    }
    Figure(run + ".requests", requests, 0);
    Figure(run + ".rounds", rounds, 0);
    Figure(run + ".round_ratio_min", *std::min_element(ratios.begin(), ratios.end()), 2);
    Figure(run + ".round_ratio_max", *std::max_element(ratios.begin(), ratios.end()), 2);
    for (int side = 0; side < SideCount; ++side) {
        const std::string name = run + "." + SideNames[side];
        Figure(name + ".median_us", Median(pooled[side]));
        Figure(name + ".p99_us", Percentile(pooled[side], 99));
        Figure(name + ".max_us", Percentile(pooled[side], 100));
    }
    return 0;
}

// Each side on its own, warmed up, then strace attached to all its threads for `replies` polls:
// what a reply costs in system calls, the waits of the event loop included.
int Syscalls(int replies) {
    const std::string strace = FindOnPath("strace");
    if (strace.empty())
        Fail("strace is not installed");
    Figure("syscalls.replies", replies, 0);
    for (int side = 0; side < SideCount; ++side) {
        TempDir base;
        std::filesystem::create_directories(base / "devices");
        posix::Pty line;
        const std::unique_ptr<Program> program = StartSide(side, base, line);
        for (int i = 0; i < WarmUpPolls; ++i) {
            Exchange(line.Master());
            std::this_thread::sleep_for(2ms);
        }
        const std::string table = base / "strace.txt";
        Program tracer("strace", strace,
                       {"-c", "-f", "-o", table, "-p", std::to_string(program->Pid())}, {},
                       posix::ChildProcess::Stderr::Pipe);
        // "strace: Process N attached with M threads" once every thread is held.
        for (;;) {
            const std::optional<std::string> said = tracer.ReadErrorLine(10s);
            if (!said)
                Fail("strace did not attach to " + std::string(SideNames[side]));
            if (said->find("attached") != std::string::npos)
                break;
        }
        for (int i = 0; i < replies; ++i) {
            Exchange(line.Master());
            std::this_thread::sleep_for(2ms);
        }
        if (!tracer.Stop(SIGINT))
            Fail("strace did not detach");
        const std::string name = std::string("syscalls.") + SideNames[side];
        for (const auto& [call, count] : StraceCounts(table))
            Figure(name + (call == "total" ? ".per_reply" : "." + call),
                   static_cast<double>(count) / replies, 2);
    }
    return 0;
}

} // namespace velmor::bench
