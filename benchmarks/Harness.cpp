/*
 * Gives the benchmarks what they need to start programs in throwaway folders, follow their output,
 * read their CPU and memory use from /proc and print figures. A run makes a TempDir, links ports
 * and builds an environment inside it, starts each Program and reads its lines until it is ready.
 * The pid table is shared by Program, which fills and clears it, and the signal handler, which
 * kills whatever it still lists. Declare the TempDir before the programs that use it, so that they
 * are ended before their folder is removed.
 */
#include "benchmarks/Harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace velmor::bench {

namespace fs = std::filesystem;

namespace {

// The processes started and not yet ended, for the signal handler.
constexpr int MaxPrograms = 16;
// A slot of 0 is free. The type is one that a signal handler may read while the main code writes
// it.
volatile sig_atomic_t programPids[MaxPrograms];

// Calls only kill and _exit, which are allowed inside a signal handler; no destructor runs from
// here. The status follows the shell's habit: SIGINT, 2, gives 130.
void EndAllNow(int signal) {
    for (int i = 0; i < MaxPrograms; ++i)
        if (programPids[i] > 0)
            ::kill(programPids[i], SIGKILL);
    ::_exit(128 + signal);
}

} // namespace

void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

// The same clock as the windows' "shown" stamps, so times taken in different processes can be
// subtracted.
long long MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmor-bench.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, hence the writable buffer, copied to
    // path_ only on success.
    if (!::mkdtemp(name.data()))
        Fail("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw for a file it cannot remove, which matters
    // when this runs while a Fail is unwinding.
    fs::remove_all(path_, ignored);
}

void LinkPort(const std::string& config, int number, const std::string& device) {
    const std::string folder = config + "/velmor/ports";
    fs::create_directories(folder);
    // Throws if the link already exists, so a number can be linked only once per config folder.
    fs::create_symlink(device, folder + "/com" + std::to_string(number));
}

Environment ProgramEnvironment(const std::string& config, const std::string& devices,
                               const std::string& display) {
    Environment env{{"XDG_CONFIG_HOME", config}, {"VELMOR_DEVICE_ROOT", devices}};
    // Qt wants a private runtime folder; the config folder's parent is ours and private.
    const std::string runtime = fs::path(config).parent_path() / "runtime";
    // Programs whose config folders share a parent share this folder too: base/tester and
    // base/emulator both get base/runtime.
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = runtime;
    if (display.empty()) {
        env["QT_QPA_PLATFORM"] = "offscreen";
    } else {
        env["QT_QPA_PLATFORM"] = "xcb";
        env["DISPLAY"] = display;
    }
    return env;
}

bool WaitForPath(const std::string& path, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link counts as soon as it is made, whatever
    // its target. The path is tested before the clock, so one already there succeeds even with a
    // zero deadline.
    while (!fs::exists(fs::symlink_status(path, ignored))) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Program::Program(std::string name, const std::string& path, const std::vector<std::string>& args,
                 const Environment& environment, posix::ChildProcess::Stderr stderrTo)
    : name_(std::move(name)), child_(path, args, environment, stderrTo) {
    // Takes the first free slot; with all 16 taken the program runs unlisted, out of the signal
    // handler's reach.
    for (int i = 0; i < MaxPrograms; ++i)
        if (programPids[i] == 0) {
            programPids[i] = child_.Pid();
            break;
        }
}

std::string Program::ReadLine(std::chrono::milliseconds deadline) {
    std::optional<std::string> line = child_.Out().Next(deadline);
    if (!line)
        Fail(name_ + " printed nothing in time, or ended before it printed what was awaited");
    return *line;
}

void Program::Expect(const std::string& start) {
    const std::string line = ReadLine();
    // Compares at position 0 only, so "shown" accepts "shown 123". The line is used up either way,
    // so calls must follow the order of printing.
    if (line.rfind(start, 0) != 0)
        Fail(name_ + " printed \"" + line + "\" where \"" + start + "\" was awaited");
}

bool Program::Stop(int signal, std::chrono::milliseconds deadline) {
    const pid_t pid = child_.Pid();
    if (pid <= 0)
        return true;
    child_.Signal(signal);
    // On a timeout the slot stays filled, so the signal handler can still kill the program and End
    // can still be called.
    if (!child_.Wait(deadline))
        return false;
    for (int i = 0; i < MaxPrograms; ++i)
        if (programPids[i] == pid)
            programPids[i] = 0;
    return true;
}

void Program::End() {
    const pid_t pid = child_.Pid();
    if (pid <= 0)
        return;
    child_.End(2s);
    // Cleared only after the child has been ended, so that an interrupt during the two seconds'
    // grace still finds it.
    for (int i = 0; i < MaxPrograms; ++i)
        if (programPids[i] == pid)
            programPids[i] = 0;
}

void EndProgramsOnSignals() {
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        std::signal(s, EndAllNow);
    // A write to a pipe whose reader has gone then returns an error instead of killing the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty entry in PATH means the current folder.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

namespace {
// Idle and iowait time of each CPU so far, in clock ticks (/proc/stat), by CPU number.
std::vector<long long> IdleTicks() {
    std::ifstream stat("/proc/stat");
    std::vector<long long> idle;
    std::string line;
    while (std::getline(stat, line)) {
        unsigned cpu = 0;
        long long user, nice, system, idleTicks, iowait;
        if (std::sscanf(line.c_str(), "cpu%u %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system,
                        &idleTicks, &iowait) != 6)
            continue;
        // CPU numbers may have gaps; those skipped over hold -1, which IdlestCpu passes by.
        if (idle.size() <= cpu)
            idle.resize(cpu + 1, -1);
        idle[cpu] = idleTicks + iowait;
    }
    return idle;
}

// Of the CPUs this process may run on, the one idle longest over half a second: on a shared
// machine that is the one where the neighbours disturb a pinned run least.
int IdlestCpu() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return ::sched_getcpu();
    const std::vector<long long> before = IdleTicks();
    std::this_thread::sleep_for(500ms);
    const std::vector<long long> after = IdleTicks();
    int best = ::sched_getcpu();
    long long bestIdle = -1;
    for (std::size_t cpu = 0; cpu < std::min(before.size(), after.size()); ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || before[cpu] < 0 || after[cpu] < 0)
            continue;
        // Strictly greater, so of two equally idle CPUs the lower number wins. If none qualifies,
        // the CPU running now is kept.
        if (after[cpu] - before[cpu] > bestIdle) {
            bestIdle = after[cpu] - before[cpu];
            best = static_cast<int>(cpu);
        }
    }
    return best;
}
} // namespace

int PinToOneCpu(int cpu) {
    if (cpu < 0)
        cpu = IdlestCpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The number is still negative here if sched_getcpu failed inside IdlestCpu.
    if (cpu < 0 || ::sched_setaffinity(0, sizeof one, &one) != 0)
        Fail("cannot keep the benchmark to CPU " + std::to_string(cpu));
    return cpu;
}

long long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so
    // fields are counted from the last one. Two characters on, field[0] is the state, so field[11]
    // is field 14.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;)
        field.push_back(f);
    // After the name: state is field 3 of the file, utime 14, stime 15.
    return std::stoll(field.at(11)) + std::stoll(field.at(12));
}

// The clock ticks of /proc/PID/stat are 10 ms, a tenth of what the idle target allows in a
// minute; the scheduler counts nanoseconds.
long long CpuNs(pid_t pid) {
    long long total = 0;
    std::error_code ignored;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        // The first number is the time spent on a CPU. A thread that ends before its file is read
        // adds nothing, and the total covers only threads alive now.
        std::ifstream schedstat(task.path() / "schedstat");
        long long onCpu = 0;
        if (schedstat >> onCpu)
            total += onCpu;
    }
    return total;
}

long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    Fail("no VmRSS for " + std::to_string(pid));
}

double Percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    // Nearest rank, rounded up: the 99th percentile of 250 values is (24750 + 99) / 100 = 248, the
    // 248th smallest. 100 gives the largest, and the floor of 1 keeps percent 0 on the smallest.
    // Needs at least one value.
    const std::size_t rank = (values.size() * static_cast<std::size_t>(percent) + 99) / 100;
    return values[std::max<std::size_t>(rank, 1) - 1];
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values, not their mean: 1, 2, 3, 4
    // gives 3. Needs at least one value.
    return values[values.size() / 2];
}

void Figure(const std::string& name, double value, int decimals) {
    std::printf("%s %.*f\n", name.c_str(), decimals, value);
    std::fflush(stdout);
}

} // namespace velmor::bench
