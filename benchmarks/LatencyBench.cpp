// Reply latency: polls at velmor-emulator and at the minimal responders (plain C, and the same
// work on a Qt event loop), in turn, each on a pseudo-terminal of its own, timed from the last
// request byte written on the master side to the whole status read there.
//
//   latency.requests, latency.rounds
//   latency.round_ratio_min, latency.round_ratio_max   emulator / C, per round
//   latency.{emulator,c,qt}.{median,p99,max}_us        pooled over the rounds
#include "benchmarks/Harness.h"
#include "platform/posix/Pty.h"
#include "protocol/Frames.h"

#include <algorithm>
#include <filesystem>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace velmor::bench {

namespace {

constexpr RequestFrameBytes Poll = PollRequest(0x01);
// Humidity 50.0, temperature 25.0, no relay on: the emulator's start-up inputs.
constexpr StatusFrameBytes Status = StatusReply(0x01, 500, 250, 0x00);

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

// The three sides of one round, each in a fresh process on a fresh line.
struct LatencySides {
    static constexpr int Count = 3;
    static constexpr const char* Names[Count] = {"emulator", "c", "qt"};
    std::vector<double> us[Count];
};

// One round: fresh processes, `requests` polls to each side in turn, so that whatever the
// machine is doing falls on all three alike.
void LatencyRound(int requests, LatencySides& sides) {
    TempDir base;
    std::filesystem::create_directories(base / "devices");
    posix::Pty emulatorLine, responderLine, qtLine;
    LinkPort(base / "emulator", 1, emulatorLine.SlavePath());

    Program emulator("velmor-emulator", VELMOR_BENCH_EMULATOR, {"--connect"},
                     ProgramEnvironment(base / "emulator", base / "devices"));
    emulator.Expect("shown");
    emulator.Expect("connected");
    Program responder("the C responder", VELMOR_BENCH_RESPONDER, {responderLine.SlavePath()}, {});
    responder.Expect("ready");
    Program qtResponder("the Qt responder", VELMOR_BENCH_QT_RESPONDER, {qtLine.SlavePath()}, {});
    qtResponder.Expect("ready");

    const int masters[LatencySides::Count] = {emulatorLine.Master(), responderLine.Master(),
                                              qtLine.Master()};
    for (int i = -20; i < requests; ++i) { // the first 20 warm up every side
        for (int side = 0; side < LatencySides::Count; ++side) {
            const double us = Exchange(masters[side]);
            if (i >= 0)
                sides.us[side].push_back(us);
            std::this_thread::sleep_for(2ms);
        }
    }
}

} // namespace

// Where the scheduler places three processes beside the driver moves a round's medians by a
// quarter or more, so the polls are spread over rounds of fresh processes and pooled; the
// spread of the rounds' own ratios is printed beside the pooled figures.
int Latency(int requests, int rounds) {
    LatencySides pooled;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        LatencySides sides;
        LatencyRound(requests / rounds + (round < requests % rounds ? 1 : 0), sides);
        ratios.push_back(Median(sides.us[0]) / Median(sides.us[1]));
        for (int side = 0; side < LatencySides::Count; ++side)
            pooled.us[side].insert(pooled.us[side].end(), sides.us[side].begin(),
                                   sides.us[side].end());
    }
    Figure("latency.requests", requests, 0);
    Figure("latency.rounds", rounds, 0);
    Figure("latency.round_ratio_min", *std::min_element(ratios.begin(), ratios.end()), 2);
    Figure("latency.round_ratio_max", *std::max_element(ratios.begin(), ratios.end()), 2);
    for (int side = 0; side < LatencySides::Count; ++side) {
        const std::string name = std::string("latency.") + LatencySides::Names[side];
        Figure(name + ".median_us", Median(pooled.us[side]));
        Figure(name + ".p99_us", Percentile(pooled.us[side], 99));
        Figure(name + ".max_us", Percentile(pooled.us[side], 100));
    }
    return 0;
}

} // namespace velmor::bench
