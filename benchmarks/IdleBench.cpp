// Idle CPU: velmor-tester and velmor-emulator connected over velmor-line, the tester polling
// every 2.1 s, measured over SECONDS after 3 s of settling.
//
//   idle.seconds
//   idle.{tester,emulator,line}_pct         utime + stime, /proc/PID/stat (10 ms ticks)
//   idle.{tester,emulator,line}_sched_pct   on-CPU time, /proc/PID/task/*/schedstat (ns)
//   idle.polls, idle.statuses               what crossed the line, as velmor-line logged it
#include "benchmarks/Harness.h"

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace velmor::bench {

int Idle(int seconds) {
    TempDir base;
    std::filesystem::create_directories(base / "devices");
    Program line("velmor-line", VELMOR_LINE_PROGRAM,
                 {"--ports", base / "line", "--quiet", "--log", base / "line.log"}, {});
    const std::string testerDevice = base / "line/com1";
    const std::string emulatorDevice = base / "line/com2";
    if (!WaitForPath(testerDevice, 10s) || !WaitForPath(emulatorDevice, 10s))
        Fail("velmor-line made no ports");
    LinkPort(base / "tester", 1, testerDevice);
    LinkPort(base / "emulator", 1, emulatorDevice);

    Program emulator("velmor-emulator", VELMOR_BENCH_EMULATOR, {"--connect"},
                     ProgramEnvironment(base / "emulator", base / "devices"));
    emulator.Expect("shown");
    emulator.Expect("connected");
    Program tester("velmor-tester", VELMOR_BENCH_TESTER, {"--connect"},
                   ProgramEnvironment(base / "tester", base / "devices"));
    tester.Expect("shown");
    tester.Expect("connected");
    std::this_thread::sleep_for(3s); // past the first poll and the settling after start-up

    struct Measured {
        const char* name;
        pid_t pid;
        long long ticks, ns;
    };
    Measured measured[] = {{"tester", tester.Pid(), 0, 0},
                           {"emulator", emulator.Pid(), 0, 0},
                           {"line", line.Pid(), 0, 0}};
    for (Measured& m : measured) {
        m.ticks = CpuTicks(m.pid);
        m.ns = CpuNs(m.pid);
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    Figure("idle.seconds", wall);
    for (const Measured& m : measured) {
        const long long ticks = CpuTicks(m.pid) - m.ticks, ns = CpuNs(m.pid) - m.ns;
        Figure(std::string("idle.") + m.name + "_pct", ticks / tick / wall * 100.0, 3);
        Figure(std::string("idle.") + m.name + "_sched_pct", ns / 1e9 / wall * 100.0, 4);
    }
    tester.End();
    emulator.End();
    line.End();
    // What crossed the line, as velmor-line logged it: the exchange really ran.
    std::ifstream log(base / "line.log");
    int polls = 0, statuses = 0;
    for (std::string text; std::getline(log, text);) {
        polls += text.find(" poll ") != std::string::npos;
        statuses += text.find(" status ") != std::string::npos;
    }
    Figure("idle.polls", polls, 0);
    Figure("idle.statuses", statuses, 0);
    return 0;
}

} // namespace velmor::bench
