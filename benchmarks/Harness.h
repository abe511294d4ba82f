// What velmor-bench's figures share. Every program measured runs in a process of its own
// (platform/posix/ChildProcess.h), on pseudo-terminals made here (platform/posix/Pty.h) and
// linked into port folders of its own (XDG_CONFIG_HOME), with the default device families
// pointed at an empty folder (VELMOR_DEVICE_ROOT), so that no device of the machine is ever
// reached. Figures are printed as "name value" lines, which ./benchmark reads.
//
// A failure throws, so that on the way out every program is ended and every folder removed;
// an interrupt (SIGINT, SIGTERM, SIGHUP) kills whatever is still running by its pid first.
#pragma once

#include "platform/posix/ChildProcess.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmor::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Environment = posix::ChildProcess::Environment;

[[noreturn]] void Fail(const std::string& what);
long long MonotonicNs();

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Links COM `number` of the port folder under `config` to `device`.
void LinkPort(const std::string& config, int number, const std::string& device);
// What every program gets: its own port folder under `config`, the empty device root
// `devices`, and no display but the one asked for (offscreen without one).
Environment ProgramEnvironment(const std::string& config, const std::string& devices,
                               const std::string& display = {});
// Waits for a path (a link velmor-line makes) to appear.
bool WaitForPath(const std::string& path, std::chrono::milliseconds deadline);

// A program being measured; its standard error goes to ours unless asked for on a pipe.
class Program {
public:
    Program(std::string name, const std::string& path, const std::vector<std::string>& args,
            const Environment& environment,
            posix::ChildProcess::Stderr stderrTo = posix::ChildProcess::Stderr::Inherit);
    ~Program() { End(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return child_.Pid(); }
    // The next line it prints; fails when none comes within `deadline`.
    std::string ReadLine(std::chrono::milliseconds deadline = 30s);
    // Fails unless the next line it prints starts with `start`.
    void Expect(const std::string& start);
    // The next line of its standard error, when that is on a pipe; nothing at the deadline.
    std::optional<std::string> ReadErrorLine(std::chrono::milliseconds deadline = 30s) {
        return child_.Err().Next(deadline);
    }
    // Sends `signal` and waits for it to end; false if it is still running at the deadline.
    bool Stop(int signal, std::chrono::milliseconds deadline = 30s);
    // SIGTERM, then SIGKILL if it is still there after two seconds.
    void End();

private:
    std::string name_;
    posix::ChildProcess child_;
};

// Ends every Program still running when one of the ending signals arrives.
void EndProgramsOnSignals();

// The program `name` on PATH; empty when there is none.
std::string FindOnPath(const std::string& name);
// Keeps this process, and every process it starts from now on, to one CPU: `cpu`, or without
// one the CPU idle longest over the last half second. Returns the CPU.
int PinToOneCpu(int cpu = -1);

// CPU time of a process and all its threads: user + system in clock ticks (/proc/PID/stat),
// and on-CPU nanoseconds from the scheduler's own account (/proc/PID/task/*/schedstat).
long long CpuTicks(pid_t pid);
long long CpuNs(pid_t pid);
// Resident size in KiB (VmRSS).
long ResidentKb(pid_t pid);

double Percentile(std::vector<double> values, int percent);
double Median(std::vector<double> values);
// "name value" on standard output, at once.
void Figure(const std::string& name, double value, int decimals = 1);

// The figures, one file each. The latency figures are named after `run` ("latency",
// "latency.pinned"); the system calls per reply are counted with strace.
int Latency(int requests, int rounds, const std::string& run); // LatencyBench.cpp
int Syscalls(int replies);                                     // LatencyBench.cpp
int Idle(int seconds);                                         // IdleBench.cpp
int Startup(int runs, const std::string& display);             // StartupBench.cpp
int LineSpeed(int requests, const std::string& faults);        // LineBench.cpp
int BusSpeed(int requests);                                    // LineBench.cpp
int LineDropsSpeed(int requests);                              // LineBench.cpp

} // namespace velmor::bench
