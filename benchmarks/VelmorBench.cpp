// velmor-bench: the measuring side of ./benchmark. Every program it measures runs in a process
// of its own, on pseudo-terminals this program makes and links into port folders of its own
// (XDG_CONFIG_HOME), with the default device families pointed at an empty folder
// (VELMOR_DEVICE_ROOT), so that no device of the machine is ever reached. It prints its
// figures as "name value" lines.
//
//   velmor-bench latency [REQUESTS]   polls at velmor-emulator and at the minimal responders
//                                     (plain C, and on a Qt event loop), in turn, each on its
//                                     own line: from the last request byte written to the
//                                     whole reply read; in up to 5 rounds of fresh processes
//   velmor-bench idle [SECONDS]       velmor-tester and velmor-emulator connected over
//                                     velmor-line: CPU used, from /proc/PID/stat
//   velmor-bench startup [RUNS] [--display :N]
//                                     both windows and the minimal Qt Widgets windows (bare,
//                                     and with one caption): from the start
//                                     of the process to the window exposed and painted, and
//                                     the resident size half a second later; offscreen, or on
//                                     the X display given
//
// Everything it starts is ended by its pid before it returns, also when it is interrupted.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Byte = unsigned char;

// The processes started and not yet ended, for the signal handler.
constexpr int MaxChildren = 16;
volatile sig_atomic_t childPids[MaxChildren];

void EndAllNow(int signal) {
    for (int i = 0; i < MaxChildren; ++i)
        if (childPids[i] > 0)
            ::kill(childPids[i], SIGKILL);
    ::_exit(128 + signal);
}

// Thrown, so that on the way out every child is ended and every folder removed.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

long long MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

class TempDir {
public:
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmor-bench.XXXXXX";
        if (!::mkdtemp(name.data()))
            Fail("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One pseudo-terminal: we hold the master (the far end); the slave is the device a program
// opens. Both ends stay open here for the pair's life, so neither side ever sees a hang-up.
class Pty {
public:
    Pty() {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            Fail(std::string("openpty: ") + std::strerror(errno));
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        slavePath = name;
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master = -1;
    int slave = -1;
    std::string slavePath;
};

// Links COM `number` of the port folder under `config` to `device`.
void LinkPort(const std::string& config, int number, const std::string& device) {
    const std::string folder = config + "/velmor/ports";
    fs::create_directories(folder);
    fs::create_symlink(device, folder + "/com" + std::to_string(number));
}

using Environment = std::map<std::string, std::string>;

// What every program gets: its own port folder, an empty device root, no display but the one
// asked for.
Environment ProgramEnvironment(const std::string& config, const std::string& devices,
                               const std::string& display = {}) {
    Environment env{{"XDG_CONFIG_HOME", config}, {"VELMOR_DEVICE_ROOT", devices}};
    // Qt wants a private runtime folder; the config folder's parent is ours and private.
    const std::string runtime = fs::path(config).parent_path() / "runtime";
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

class Child {
public:
    Child(std::string name, const std::string& program, const std::vector<std::string>& args,
          const Environment& overrides)
        : name_(std::move(name)) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            Fail("pipe failed");
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!overrides.count(entry.substr(0, entry.find('='))))
                envText.push_back(entry);
        }
        for (const auto& [key, value] : overrides)
            envText.push_back(key + "=" + value);
        std::vector<std::string> argText{program};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        const int failed =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        out_ = pipe[0];
        if (failed)
            Fail("cannot start " + program + ": " + std::strerror(failed));
        for (int i = 0; i < MaxChildren; ++i)
            if (childPids[i] == 0) {
                childPids[i] = pid_;
                break;
            }
    }
    ~Child() { End(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }

    // The next line it prints, waiting up to `deadline`.
    std::string ReadLine(std::chrono::milliseconds deadline = 30s) {
        const auto until = Clock::now() + deadline;
        for (;;) {
            const auto end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd wait{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                Fail(name_ + " printed nothing in time");
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                Fail(name_ + " ended before it printed what was awaited");
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void Expect(const std::string& start) {
        const std::string line = ReadLine();
        if (line.rfind(start, 0) != 0)
            Fail(name_ + " printed \"" + line + "\" where \"" + start + "\" was awaited");
    }

    // Ends it: SIGTERM, then SIGKILL if it is still there after two seconds.
    void End() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + 2s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        for (int i = 0; i < MaxChildren; ++i)
            if (childPids[i] == pid_)
                childPids[i] = 0;
        ::close(out_);
        pid_ = -1;
    }

private:
    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// User and system CPU time of a process and all its threads, in clock ticks.
long long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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

// CPU time of all its threads in nanoseconds, from the scheduler's own account: the clock
// ticks of /proc/PID/stat are 10 ms, a tenth of what the idle target allows in a minute.
long long CpuNs(pid_t pid) {
    long long total = 0;
    std::error_code ignored;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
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
    const std::size_t rank = (values.size() * static_cast<std::size_t>(percent) + 99) / 100;
    return values[std::max<std::size_t>(rank, 1) - 1];
}
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Figure(const std::string& name, double value, int decimals = 1) {
    std::printf("%s %.*f\n", name.c_str(), decimals, value);
    std::fflush(stdout);
}

constexpr std::array<Byte, 5> Poll = {0xAB, 0xCD, 0x01, 0xFF, 0x88};
// Humidity 50, temperature 25, no relay on: the emulator's start-up inputs.
constexpr std::array<Byte, 9> Status = {0xDC, 0xBA, 0x01, 0x01, 0xF4, 0x00, 0xFA, 0x00, 0x7A};

// One poll on `master`: microseconds from its last byte written to the whole status read.
double Exchange(int master) {
    if (::write(master, Poll.data(), Poll.size()) != static_cast<ssize_t>(Poll.size()))
        Fail("write to the line failed");
    const long long sent = MonotonicNs();
    std::array<Byte, 9> reply{};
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
    fs::create_directories(base / "devices");
    Pty emulatorLine, responderLine, qtLine;
    LinkPort(base / "emulator", 1, emulatorLine.slavePath);

    Child emulator("velmor-emulator", VELMOR_BENCH_EMULATOR, {"--connect"},
                   ProgramEnvironment(base / "emulator", base / "devices"));
    emulator.Expect("shown");
    emulator.Expect("connected");
    Child responder("the C responder", VELMOR_BENCH_RESPONDER, {responderLine.slavePath}, {});
    responder.Expect("ready");
    Child qtResponder("the Qt responder", VELMOR_BENCH_QT_RESPONDER, {qtLine.slavePath}, {});
    qtResponder.Expect("ready");

    const int masters[LatencySides::Count] = {emulatorLine.master, responderLine.master,
                                              qtLine.master};
    for (int i = -20; i < requests; ++i) { // the first 20 warm up every side
        for (int side = 0; side < LatencySides::Count; ++side) {
            const double us = Exchange(masters[side]);
            if (i >= 0)
                sides.us[side].push_back(us);
            std::this_thread::sleep_for(2ms);
        }
    }
}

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

// A line of our own when velmor-line is not built: two pseudo-terminals, each master's bytes
// copied to the other, on a thread that sleeps in poll() while the line is quiet.
class Relay {
public:
    Relay() {
        if (::pipe2(stop_, O_CLOEXEC) != 0)
            Fail("pipe failed");
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    Pty a, b;

private:
    void Run() {
        for (;;) {
            pollfd waits[3] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(waits, 3, -1) < 0 && errno != EINTR)
                return;
            if (waits[2].revents)
                return;
            for (int side = 0; side < 2; ++side) {
                if (!(waits[side].revents & POLLIN))
                    continue;
                char chunk[4096];
                const ssize_t n = ::read(waits[side].fd, chunk, sizeof chunk);
                if (n > 0)
                    (void)!::write(side == 0 ? b.master : a.master, chunk,
                                   static_cast<std::size_t>(n));
            }
        }
    }
    int stop_[2];
    std::thread thread_;
};

bool WaitForPath(const std::string& path, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::error_code ignored;
    while (!fs::exists(fs::symlink_status(path, ignored))) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int Idle(int seconds) {
    TempDir base;
    fs::create_directories(base / "devices");
    std::optional<Child> line;
    std::optional<Relay> relay;
    std::string testerDevice, emulatorDevice;
#ifdef VELMOR_LINE_PROGRAM
    line.emplace(
        "velmor-line", VELMOR_LINE_PROGRAM,
        std::vector<std::string>{"--ports", base / "line", "--quiet", "--log", base / "line.log"},
        Environment{});
    testerDevice = base / "line/com1";
    emulatorDevice = base / "line/com2";
    if (!WaitForPath(testerDevice, 10s) || !WaitForPath(emulatorDevice, 10s))
        Fail("velmor-line made no ports");
#else
    relay.emplace();
    testerDevice = relay->a.slavePath;
    emulatorDevice = relay->b.slavePath;
#endif
    LinkPort(base / "tester", 1, testerDevice);
    LinkPort(base / "emulator", 1, emulatorDevice);

    Child emulator("velmor-emulator", VELMOR_BENCH_EMULATOR, {"--connect"},
                   ProgramEnvironment(base / "emulator", base / "devices"));
    emulator.Expect("shown");
    emulator.Expect("connected");
    Child tester("velmor-tester", VELMOR_BENCH_TESTER, {"--connect"},
                 ProgramEnvironment(base / "tester", base / "devices"));
    tester.Expect("shown");
    tester.Expect("connected");
    std::this_thread::sleep_for(3s); // past the first poll and the settling after start-up

    struct Measured {
        const char* name;
        pid_t pid;
        long long ticks, ns;
    };
    std::vector<Measured> measured{{"tester", tester.Pid(), 0, 0},
                                   {"emulator", emulator.Pid(), 0, 0}};
    if (line)
        measured.push_back({"line", line->Pid(), 0, 0});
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
    if (line) {
        line->End();
        // What crossed the line, as velmor-line logged it: the exchange really ran.
        std::ifstream log(base / "line.log");
        int polls = 0, statuses = 0;
        for (std::string text; std::getline(log, text);) {
            polls += text.find(" poll ") != std::string::npos;
            statuses += text.find(" status ") != std::string::npos;
        }
        Figure("idle.polls", polls, 0);
        Figure("idle.statuses", statuses, 0);
    }
    return 0;
}

int Startup(int runs, const std::string& display) {
    TempDir base;
    fs::create_directories(base / "config");
    fs::create_directories(base / "devices");
    const Environment env = ProgramEnvironment(base / "config", base / "devices", display);
    struct Program {
        const char* name;
        const char* path;
        std::vector<double> ms, kb;
    };
    Program programs[] = {{"tester", VELMOR_BENCH_TESTER, {}, {}},
                          {"emulator", VELMOR_BENCH_EMULATOR, {}, {}},
                          {"minimal", VELMOR_BENCH_MINIMAL, {}, {}},
                          {"minimal_text", VELMOR_BENCH_MINIMAL_TEXT, {}, {}}};
    constexpr int programCount = static_cast<int>(std::size(programs));
    for (int round = -1; round < runs; ++round) { // the first round only fills the caches
        // Each round starts with the next program, so that none always follows the same one.
        for (int turn = 0; turn < programCount; ++turn) {
            Program& program = programs[(turn + std::max(round, 0)) % programCount];
            const long long started = MonotonicNs();
            Child child(program.name, program.path, {}, env);
            const std::string shown = child.ReadLine();
            if (shown.rfind("shown ", 0) != 0)
                Fail(std::string(program.name) + " printed \"" + shown + "\"");
            const long long at = std::stoll(shown.substr(6));
            std::this_thread::sleep_for(500ms);
            const long kb = ResidentKb(child.Pid());
            child.End();
            if (round >= 0) {
                program.ms.push_back(static_cast<double>(at - started) / 1e6);
                program.kb.push_back(static_cast<double>(kb));
            }
        }
    }
    const std::string where = display.empty() ? "offscreen" : "xvfb";
    Figure("startup." + where + ".runs", runs, 0);
    for (const Program& program : programs) {
        Figure("startup." + where + "." + program.name + ".median_ms", Median(program.ms));
        Figure("rss." + where + "." + program.name + ".median_kb", Median(program.kb), 0);
    }
    // A busy neighbour slows a whole round alike, so each program is also set against the
    // yardsticks of its own round, and the median of those paired ratios is printed.
    const Program& bare = programs[2];
    const Program& captioned = programs[3];
    for (const Program* program : {&programs[0], &programs[1]}) {
        std::vector<double> toBare, toCaptioned;
        for (std::size_t round = 0; round < program->ms.size(); ++round) {
            toBare.push_back(program->ms[round] / bare.ms[round]);
            toCaptioned.push_back(program->ms[round] / captioned.ms[round]);
        }
        const std::string name = "startup." + where + "." + program->name;
        Figure(name + ".paired_ratio_bare", Median(toBare), 2);
        Figure(name + ".paired_ratio_text", Median(toCaptioned), 2);
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: velmor-bench latency [REQUESTS] | idle [SECONDS] |"
                         " startup [RUNS] [--display :N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, EndAllNow);
    std::signal(SIGTERM, EndAllNow);
    std::signal(SIGHUP, EndAllNow);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        return Usage();
    const std::string what = argv[1];
    const int count = argc > 2 && argv[2][0] != '-' ? std::atoi(argv[2]) : 0;
    try {
        if (what == "latency")
            return Latency(count > 0 ? count : 1000, std::clamp(count > 0 ? count / 200 : 5, 1, 5));
        if (what == "idle")
            return Idle(count > 0 ? count : 60);
        if (what == "startup") {
            std::string display;
            for (int i = 2; i + 1 < argc; ++i)
                if (std::strcmp(argv[i], "--display") == 0)
                    display = argv[i + 1];
            return Startup(count > 0 ? count : 15, display);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-bench: %s\n", error.what());
        return 1;
    }
    return Usage();
}
