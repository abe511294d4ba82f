// The line's own speed: polls written into velmor-line's COM 1 and read at its COM 2, and a
// status written back at COM 2 and read at COM 1, by one thread playing both programs, so
// that the line's relaying is all there is between them. Timed from the last byte written to
// the whole frame read: one way (the poll), and there and back (poll and status). The line
// logs its traffic to a file, as on a bench, and prints nothing.
//
//   velmor-bench line [REQUESTS] [--faults RULES]
//   line.requests
//   line.one_way.{median,p99}_us, line.round_trip.{median,p99}_us
//   (line.faults.* with faults on, all given with seed 1)
//
// And the played bus's reply latency: velmor-line --emulate playing one module, and playing all
// 31 addresses as a bus, each on a pseudo-terminal of its own, polled in turn (the bus at its
// last address, 1F, which every module before it hears and lets pass), in rounds of fresh
// processes, each logging its traffic to a file and printing nothing.
//
//   velmor-bench bus [REQUESTS]
//   bus.requests, bus.rounds
//   bus.{one,all}.{median,p99}_us, bus.ratio (all / one, the medians)
//
// And the multi-drop line's round trip, with 1, 2, 8 and 31 drops: a poll written at COM 1
// read at every drop, and one status written back by the last drop, read at COM 1.
//
//   velmor-bench line-drops [REQUESTS]
//   line.drops.{1,2,8,31}.round_trip.{median,p99}_us, line.drops.ratio_31_to_{1,2} (of the
//   medians)
//
// VELMOR_BENCH_LINE names another velmor-line to measure (an older build, for a pair of
// figures taken back to back).
#include "benchmarks/Harness.h"
#include "protocol/Frames.h"

#include "platform/posix/Pty.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace velmor::bench {

namespace {

constexpr RequestFrameBytes Poll = PollRequest(0x01);
constexpr StatusFrameBytes Status = StatusReply(0x01, 500, 250, 0x00);

int OpenPort(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        Fail("cannot open " + path);
    return fd;
}

void WriteFrame(int fd, const Byte* bytes, std::size_t count) {
    if (::write(fd, bytes, count) != static_cast<ssize_t>(count))
        Fail("write to the line failed");
}

void ReadFrame(int fd, std::size_t count) {
    Byte frame[16];
    std::size_t got = 0;
    while (got < count) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 2000) <= 0)
            Fail("nothing came through the line within 2 s");
        const ssize_t n = ::read(fd, frame + got, count - got);
        if (n <= 0)
            Fail("the line went away");
        got += static_cast<std::size_t>(n);
    }
}

const char* LineProgram() {
    const char* other = std::getenv("VELMOR_BENCH_LINE");
    return other && *other ? other : VELMOR_LINE_PROGRAM;
}

// One poll for `address` on `master`: microseconds from its last byte written to the whole
// status read.
double Exchange(int master, Byte address) {
    const RequestFrameBytes poll = PollRequest(address);
    WriteFrame(master, poll.data(), poll.size());
    const long long sent = MonotonicNs();
    ReadFrame(master, StatusFrameLength);
    return static_cast<double>(MonotonicNs() - sent) / 1000.0;
}

// The round trips of a line with `drops` drops, in microseconds.
std::vector<double> DropsRoundTrips(int drops, int requests) {
    TempDir base;
    Program line("velmor-line", LineProgram(),
                 {"--ports", base / "line", "--drops", std::to_string(drops), "--quiet", "--log",
                  base / "line.log"},
                 {});
    std::vector<int> ports;
    for (int n = 1; n <= drops + 1; ++n) {
        const std::string path = base / ("line/com" + std::to_string(n));
        if (!WaitForPath(path, 10s))
            Fail("velmor-line made no " + path);
        ports.push_back(OpenPort(path));
    }
    const int tester = ports.front();
    const int last = ports.back();
    // Past the line's wait for a program that opens a port without emptying its input.
    WriteFrame(tester, Poll.data(), Poll.size());
    for (std::size_t d = 1; d < ports.size(); ++d)
        ReadFrame(ports[d], Poll.size());

    std::vector<double> roundTrip;
    for (int i = 0; i < requests; ++i) {
        WriteFrame(tester, Poll.data(), Poll.size());
        const long long sent = MonotonicNs();
        for (std::size_t d = 1; d < ports.size(); ++d)
            ReadFrame(ports[d], Poll.size());
        WriteFrame(last, Status.data(), Status.size());
        ReadFrame(tester, Status.size());
        roundTrip.push_back(static_cast<double>(MonotonicNs() - sent) / 1000.0);
    }
    for (const int fd : ports)
        ::close(fd);
    line.End();
    return roundTrip;
}

} // namespace

int BusSpeed(int requests) {
    constexpr int Rounds = 10;
    constexpr int WarmUp = 20;
    std::vector<double> one, all;
    for (int round = 0; round < Rounds; ++round) {
        TempDir base;
        std::filesystem::create_directories(base / "devices");
        const Environment environment = ProgramEnvironment(base / "config", base / "devices");
        posix::Pty lines[2];
        const std::vector<std::string> extra[2] = {{}, {"--address", "all"}};
        std::unique_ptr<Program> played[2];
        for (int side = 0; side < 2; ++side) {
            std::vector<std::string> args = {
                "--emulate", lines[side].SlavePath(),
                "--quiet",   "--ready",
                "--log",     base / ("played.log" + std::to_string(side))};
            args.insert(args.end(), extra[side].begin(), extra[side].end());
            played[side] = std::make_unique<Program>(side ? "the bus" : "the module", LineProgram(),
                                                     args, environment);
            played[side]->Expect("ready");
        }
        const int count = requests / Rounds + (round < requests % Rounds ? 1 : 0);
        // Each goes first every other time, so that neither gains from its place.
        for (int i = -WarmUp; i < count; ++i) {
            double us[2];
            for (const int side : {i & 1, 1 - (i & 1)}) {
                us[side] = Exchange(lines[side].Master(), side ? 0x1F : 0x01);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (i >= 0) {
                one.push_back(us[0]);
                all.push_back(us[1]);
            }
        }
    }
    Figure("bus.requests", requests, 0);
    Figure("bus.rounds", Rounds, 0);
    Figure("bus.one.median_us", Median(one));
    Figure("bus.one.p99_us", Percentile(one, 99));
    Figure("bus.all.median_us", Median(all));
    Figure("bus.all.p99_us", Percentile(all, 99));
    Figure("bus.ratio", Median(all) / Median(one), 3);
    return 0;
}

int LineDropsSpeed(int requests) {
    // Two drops are the smallest bus, whose replies take their time on the wire so that two
    // drops answering at once can interleave; one drop is the null-modem line, which holds
    // nothing back.
    double one = 0, two = 0;
    for (const int drops : {1, 2, 8, 31}) {
        const std::vector<double> times = DropsRoundTrips(drops, requests);
        const std::string name = "line.drops." + std::to_string(drops) + ".round_trip.";
        Figure(name + "median_us", Median(times));
        Figure(name + "p99_us", Percentile(times, 99));
        if (drops == 1)
            one = Median(times);
        if (drops == 2)
            two = Median(times);
        if (drops == 31) {
            Figure("line.drops.ratio_31_to_1", Median(times) / one, 2);
            Figure("line.drops.ratio_31_to_2", Median(times) / two, 2);
        }
    }
    return 0;
}

int LineSpeed(int requests, const std::string& faults) {
    TempDir base;
    std::vector<std::string> args = {"--ports", base / "line", "--quiet", "--log",
                                     base / "line.log"};
    if (!faults.empty())
        args.insert(args.end(), {"--faults", faults, "--seed", "1"});
    Program line("velmor-line", LineProgram(), args, {});
    if (!WaitForPath(base / "line/com1", 10s) || !WaitForPath(base / "line/com2", 10s))
        Fail("velmor-line made no ports");
    const int tester = OpenPort(base / "line/com1");
    const int module = OpenPort(base / "line/com2");
    // Past the line's wait for a program that opens a port without emptying its input.
    WriteFrame(tester, Poll.data(), Poll.size());
    ReadFrame(module, Poll.size());

    std::vector<double> oneWay, roundTrip;
    for (int i = 0; i < requests; ++i) {
        WriteFrame(tester, Poll.data(), Poll.size());
        const long long sent = MonotonicNs();
        ReadFrame(module, Poll.size());
        const long long there = MonotonicNs();
        WriteFrame(module, Status.data(), Status.size());
        ReadFrame(tester, Status.size());
        const long long back = MonotonicNs();
        oneWay.push_back(static_cast<double>(there - sent) / 1000.0);
        roundTrip.push_back(static_cast<double>(back - sent) / 1000.0);
    }
    ::close(tester);
    ::close(module);
    line.End();
    const std::string name = faults.empty() ? "line." : "line.faults.";
    Figure(name + "requests", requests, 0);
    Figure(name + "one_way.median_us", Median(oneWay));
    Figure(name + "one_way.p99_us", Percentile(oneWay, 99));
    Figure(name + "round_trip.median_us", Median(roundTrip));
    Figure(name + "round_trip.p99_us", Percentile(roundTrip, 99));
    return 0;
}

} // namespace velmor::bench
