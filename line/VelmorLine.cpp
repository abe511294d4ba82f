// velmor-line: the traffic of the module's serial line, one frame a line. It runs in one of two
// ways: as the bench's virtual null-modem line between velmor-tester and velmor-emulator
// (--ports, Relay.cpp), or as a listener on a real line (--listen, Listener.cpp). This file
// reads the arguments and the log, and hands over.
#include "line/LineSupport.h"
#include "platform/serial/PortMap.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace velmor;
using namespace velmor::line;

namespace {

const char* const Usage =
    "usage: velmor-line --ports DIR [--faults SPEC [--seed N]] [COMMON]\n"
    "       velmor-line --listen PORT [--reconnect] [COMMON]\n"
    "       velmor-line --help | --version\n"
    "COMMON is [--quiet] [--log FILE] [--date] [--stats SECONDS].\n"
    "Prints every frame on the module's serial line, one a line: time, direction, kind,\n"
    "fields, bytes. Readings are written 50.0, 0.5, 0.0, whatever the locale. A reply\n"
    "carries its time since the request; noise says why it is noise:\n"
    "  12:00:02.103  module → tester  ack        addr 01  relays 01  in 1.2 ms  DC BA 01 01 68\n"
    "  12:00:02.101  tester → module  noise      5 bytes  checksum 89, expected 88  AB CD 01 FF "
    "89\n"
    "  --ports DIR    makes a virtual null-modem line: DIR/com1 for velmor-tester and\n"
    "                 DIR/com2 for velmor-emulator (DIR is made when missing)\n"
    "  --faults SPEC  makes the virtual line misbehave on purpose.\n"
    "%s"
    "                 Each fault is a line of its own, after the frame's:\n"
    "  12:00:04.201  tester → module  fault      dropped  AB CD 01 01 86\n"
    "  --seed N       the seed of the faults' choices, for a run that repeats exactly\n"
    "                 (without it one is drawn; either way it is printed at start)\n"
    "  --listen PORT  listens on a real serial line at 38400 8N1, read-only: nothing is\n"
    "                 ever written to it. PORT is a device path or comN: the link comN in\n"
    "                 ~/.config/velmor/ports (under $XDG_CONFIG_HOME when set), else\n"
    "                 COM 1-8 /dev/ttyS0-7, COM 9-24 /dev/ttyUSB0-15, COM 25-40\n"
    "                 /dev/ttyACM0-15. Each frame goes the way its header says; noise\n"
    "                 is shown \"on the line\"\n"
    "  --reconnect    when the listened device goes away, waits for it at the same path\n"
    "                 and goes on:\n"
    "  12:00:05.000  on the line      gone       COM 3 (...) went away: it hung up; waiting for "
    "it\n"
    "  12:00:09.250  on the line      back       COM 3 (...) is back after 4250 ms\n"
    "  --quiet        prints nothing but errors\n"
    "  --log FILE     also appends the traffic to FILE, after a header line:\n"
    "  # velmor-line 1.0.0  2026-03-01T12:00:00+0100  virtual line: COM 1 (tester) is ...\n"
    "  --date         writes the full date and time on every line (2026-03-01T12:00:02.101)\n"
    "  --stats SECONDS  prints the summary so far every SECONDS; so does SIGUSR1\n"
    "  --help         prints this and exits\n"
    "  --version      prints \"velmor-line VERSION\" and exits\n"
    "Ctrl-C, SIGTERM or SIGHUP ends the line, and so does a listened device that goes away\n"
    "(unless --reconnect).\n"
    "Its last line sums it up: \"HH:MM:SS.mmm  summary  requests N  replies N  acknowledged\n"
    "commands N  unanswered requests N  noise bytes N  lost bytes N  faults N  reply times\n"
    "min T ms  median T ms  p99 T ms  max T ms\" (\"reply times none\" before any reply).\n"
    "Exit status: 0 when a signal ended it; 1 when the line cannot be set up (a port folder\n"
    "another line holds, a file of yours where a link goes, a port that is absent, in use\n"
    "or refused) or a listened device went away; 2 for a wrong argument.\n";

void PrintUsage(std::FILE* to) {
    std::fprintf(to, Usage, FaultsUsage);
}

struct Options {
    std::string ports;
    std::string listen;
    std::string log;
    bool quiet = false;
    bool help = false;
    bool version = false;
    // The instrument's options.
    std::string faults, seed, stats;
    bool date = false;
    bool reconnect = false;
    LineOptions line;
    std::optional<TrafficTime> statsEvery;
};

bool Whole(const std::string& text, std::uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && at == end;
}

// --faults, --seed, --stats, --date and --reconnect, once the mode is known.
bool CheckInstrumentOptions(Options& options) {
    if (!options.faults.empty()) {
        if (options.ports.empty()) {
            Fail("--faults is for the virtual line (--ports DIR)");
            return false;
        }
        std::string error;
        options.line.Faults = ParseFaults(options.faults, error);
        if (!options.line.Faults) {
            Fail(error);
            return false;
        }
        options.line.FaultsText = options.faults;
        if (options.seed.empty())
            options.line.Seed =
                (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
        else if (!Whole(options.seed, options.line.Seed)) {
            Fail("--seed wants a whole number from 0 to 18446744073709551615: " + options.seed);
            return false;
        }
    } else if (!options.seed.empty()) {
        Fail("--seed goes with --faults");
        return false;
    }
    if (!options.stats.empty()) {
        std::uint64_t seconds = 0;
        if (!Whole(options.stats, seconds) || seconds < 1 || seconds > 86400) {
            Fail("--stats wants whole seconds from 1 to 86400: " + options.stats);
            return false;
        }
        options.statsEvery = std::chrono::seconds(seconds);
    }
    if (options.reconnect && options.listen.empty()) {
        Fail("--reconnect is for the listener (--listen PORT)");
        return false;
    }
    options.line.Reconnect = options.reconnect;
    options.line.Quiet = options.quiet;
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name, std::string& into) {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) {
                into = arg.substr(prefix.size());
                return true;
            }
            if (arg == name && i + 1 < argc) {
                into = argv[++i];
                return true;
            }
            return false;
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--date") {
            options.date = true;
        } else if (arg == "--reconnect") {
            options.reconnect = true;
        } else if (!value("--ports", options.ports) && !value("--listen", options.listen) &&
                   !value("--log", options.log) && !value("--faults", options.faults) &&
                   !value("--seed", options.seed) && !value("--stats", options.stats)) {
            Fail("unknown or incomplete option " + arg);
            return false;
        }
    }
    if (options.help || options.version)
        return true;
    if (options.ports.empty() == options.listen.empty()) {
        Fail("give one of --ports DIR and --listen PORT");
        return false;
    }
    if (const std::optional<int> number = ComNumber(options.listen);
        number && (*number < 1 || *number > PortMap::MaxComPorts)) {
        Fail("COM numbers go from 1 to " + std::to_string(PortMap::MaxComPorts) + ": " +
             options.listen);
        return false;
    }
    while (options.ports.size() > 1 && options.ports.back() == '/')
        options.ports.pop_back();
    return CheckInstrumentOptions(options);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage(stderr);
        return 2;
    }
    if (options.help) {
        PrintUsage(stdout);
        return 0;
    }
    if (options.version) {
        std::puts("velmor-line " VELMOR_VERSION);
        return 0;
    }
    const int endingFd = EndingSignals();
    if (endingFd < 0)
        return 1;
    int log = -1;
    if (!options.log.empty()) {
        log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) {
            Fail(Errno("cannot open " + options.log));
            return 1;
        }
    }
    Output out(options.quiet, log, options.date, options.statsEvery);
    const int status = options.listen.empty()
                           ? RunRelay(options.ports, options.line, out, endingFd)
                           : RunListener(options.listen, options.line, out, endingFd);
    if (log >= 0)
        ::close(log);
    ::close(endingFd);
    return status;
}
