// velmor-line: the traffic of the module's serial line, one frame a line. It runs in one of two
// ways: as the bench's virtual null-modem line between velmor-tester and velmor-emulator
// (--ports, Relay.cpp), or as a listener on a real line (--listen, Listener.cpp). This file
// reads the arguments and the log, and hands over.
#include "line/Check.h"
#include "line/Emulate.h"
#include "line/LineSupport.h"
#include "platform/serial/PortMap.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>

using namespace velmor;
using namespace velmor::line;

namespace {

const char* const Usage =
    "usage: velmor-line --ports DIR [--faults RULES [--seed N]] [COMMON]\n"
    "       velmor-line --listen PORT [--reconnect] [COMMON]\n"
    "       velmor-line --check PORT [--address HEX] [--report FILE]\n"
    "                   [--humidity-range MIN:MAX] [--temperature-range MIN:MAX]\n"
    "       velmor-line --emulate PORT [--address HEX] [--temperature T] [--humidity H]\n"
    "                   [--relays HEX] [--faults RULES [--seed N]]\n"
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
    "  --faults RULES makes the virtual line misbehave on purpose.\n"
    "{faults}"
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
    "  --check PORT   checks one module on PORT through the tester's own exchange, one\n"
    "                 request every 2100 ms: it answers a poll with a status at its address,\n"
    "                 its readings are plausible (humidity 0 to 100 %, temperature -40 to\n"
    "                 85 C unless the ranges say otherwise), relay 1 on, relay 2 on, relays\n"
    "                 off are each acknowledged and shown in the next status, and its relays\n"
    "                 are left as found. One line a step: PASS, FAIL or SKIP, its time, what\n"
    "                 was sent and received; the last line is the verdict. Exit status 0 when\n"
    "                 every step passed, 1 when one failed\n"
    "  --emulate PORT plays the module on PORT as velmor-emulator does, printing each frame;\n"
    "                 SIGUSR1 prints the summary. Temperature 10 to 40 (25), humidity 0 to\n"
    "                 100 (50), relays 0 to 3 (0): the keys pressed at start. With --faults\n"
    "                 it spoils what it sends (module: rules, or rules with no side)\n"
    "  --address HEX  the module's address, 1 to 1F (1)\n"
    "  --report FILE  also writes the check's steps to FILE as JUnit XML\n"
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
    "commands N  unanswered requests N  noise bytes N  lost bytes N\".\n"
    "--check and --emulate take PORT as --listen does, and exit with status 2 for a wrong\n"
    "argument or a port that cannot be opened.\n"
    "Exit status: 0 when a signal ended it; 1 when the line cannot be set up (a port folder\n"
    "another line holds, a file of yours where a link goes, a port that is absent, in use\n"
    "or refused) or a listened device went away; 2 for a wrong argument.\n";

void PrintUsage(std::FILE* to) {
    // The faults' grammar is the fault engine's own, put where the usage names --faults.
    const std::string usage = Usage;
    const std::string marker = "{faults}";
    const std::size_t at = usage.find(marker);
    std::fputs((usage.substr(0, at) + FaultsUsage + usage.substr(at + marker.size())).c_str(), to);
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

// --faults RULES and --seed N: the rules, and the seed given or one drawn; false (said) for a
// wrong one.
bool ReadFaults(const std::string& faults, const std::string& seedText,
                std::optional<FaultRules>& rules, std::uint64_t& seed) {
    std::string error;
    rules = ParseFaults(faults, error);
    if (!rules) {
        Fail(error);
        return false;
    }
    if (seedText.empty()) {
        seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    } else if (!Whole(seedText, seed)) {
        Fail("--seed wants a whole number from 0 to 18446744073709551615: " + seedText);
        return false;
    }
    return true;
}

// --faults, --seed, --stats, --date and --reconnect, once the mode is known.
bool CheckInstrumentOptions(Options& options) {
    if (!options.faults.empty()) {
        if (options.ports.empty()) {
            Fail("--faults is for the virtual line (--ports DIR)");
            return false;
        }
        if (!ReadFaults(options.faults, options.seed, options.line.Faults, options.line.Seed))
            return false;
        options.line.FaultsText = options.faults;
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

// --check and --emulate: a module checked or played without a window. Their options are read
// here apart from the line's own; nothing is returned when neither is asked for.
std::optional<int> RunModes(int argc, char** argv) {
    bool check = false;
    bool emulate = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        check = check || arg == "--check" || arg.rfind("--check=", 0) == 0;
        emulate = emulate || arg == "--emulate" || arg.rfind("--emulate=", 0) == 0;
    }
    if (!check && !emulate)
        return std::nullopt;
    const auto wrong = [](const std::string& what) {
        Fail(what);
        PrintUsage(stderr);
        return 2;
    };
    if (check && emulate)
        return wrong("give one of --check PORT and --emulate PORT");

    // "1f", "0x1F": 1 to 1F, as the programs' address lists offer.
    const auto hex = [](const std::string& text, int most) -> std::optional<int> {
        std::string digits = text;
        if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
            digits = digits.substr(2);
        if (digits.empty() || digits.size() > 2 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        const int value = std::stoi(digits, nullptr, 16);
        return value <= most ? std::optional<int>(value) : std::nullopt;
    };
    // A whole number, or with `tenths` one with at most one decimal: its value in tenths.
    const auto number = [](const std::string& text, bool tenths) -> std::optional<int> {
        std::size_t at = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
        const std::size_t point = text.find('.');
        const std::string whole = text.substr(at, point == std::string::npos ? point : point - at);
        const std::string decimals = point == std::string::npos ? "" : text.substr(point + 1);
        if (whole.empty() || whole.size() > 6 ||
            whole.find_first_not_of("0123456789") != std::string::npos ||
            (point != std::string::npos &&
             (!tenths || decimals.size() != 1 ||
              !std::isdigit(static_cast<unsigned char>(decimals[0])))))
            return std::nullopt;
        int value =
            std::stoi(whole) * (tenths ? 10 : 1) + (decimals.empty() ? 0 : decimals[0] - '0');
        return text[0] == '-' ? -value : value;
    };

    CheckOptions checking;
    EmulateOptions playing;
    std::string faultsText;
    std::string seedText;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name = arg;
        std::optional<std::string> given;
        if (const std::size_t equals = arg.find('=');
            arg.rfind("--", 0) == 0 && equals != arg.npos) {
            name = arg.substr(0, equals);
            given = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            given = argv[i + 1];
        }
        const auto take = [&]() -> std::string {
            if (arg == name)
                ++i;
            return *given;
        };
        const auto only = [&](bool mode) { return mode && given; };
        if ((name == "--check" || name == "--emulate") && given) {
            const std::string port = take();
            if (const std::optional<int> com = ComNumber(port);
                com && (*com < 1 || *com > PortMap::MaxComPorts)) {
                return wrong("COM numbers go from 1 to " + std::to_string(PortMap::MaxComPorts) +
                             ": " + port);
            }
            if (port.empty())
                return wrong("give the port as a device path or comN");
            checking.Port = playing.Port = port;
        } else if (name == "--address" && given) {
            const std::string text = take();
            const std::optional<int> address = hex(text, 0x1F);
            if (!address || *address < 1)
                return wrong("addresses go from 1 to 1F (hexadecimal): " + text);
            checking.Address = playing.Address = static_cast<Byte>(*address);
        } else if (name == "--report" && only(check)) {
            checking.Report = take();
            if (checking.Report.empty())
                return wrong("give the report's file after --report");
        } else if ((name == "--humidity-range" || name == "--temperature-range") && only(check)) {
            const std::string text = take();
            const std::size_t colon = text.find(':');
            const std::optional<int> low =
                colon == text.npos ? std::nullopt : number(text.substr(0, colon), true);
            const std::optional<int> high =
                colon == text.npos ? std::nullopt : number(text.substr(colon + 1), true);
            if (!low || !high || *low > *high)
                return wrong(name + " takes MIN:MAX, MIN not above MAX: " + text);
            (name == "--humidity-range" ? checking.Humidity : checking.Temperature) = {*low, *high};
        } else if ((name == "--temperature" || name == "--humidity") && only(emulate)) {
            const std::string text = take();
            const bool temperature = name == "--temperature";
            const int low = temperature ? emulator::EmulatedSwitch::MinTemperature
                                        : emulator::EmulatedSwitch::MinHumidity;
            const int high = temperature ? emulator::EmulatedSwitch::MaxTemperature
                                         : emulator::EmulatedSwitch::MaxHumidity;
            const std::optional<int> value = number(text, false);
            if (!value || *value < low || *value > high) {
                return wrong(name + " goes from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", as the emulator's input: " + text);
            }
            (temperature ? playing.Temperature : playing.Humidity) = *value;
        } else if ((name == "--faults" || name == "--seed") && only(emulate)) {
            (name == "--faults" ? faultsText : seedText) = take();
        } else if (name == "--relays" && only(emulate)) {
            const std::string text = take();
            const std::optional<int> relays = hex(text, MaxRelays);
            if (!relays)
                return wrong("--relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): " + text);
            playing.Relays = static_cast<Byte>(*relays);
        } else {
            return wrong("unknown or incomplete option for --" +
                         std::string(check ? "check" : "emulate") + ": " + arg);
        }
    }
    if (!faultsText.empty()) {
        if (!ReadFaults(faultsText, seedText, playing.Faults, playing.Seed))
            return 2;
        // A rule with no side is the module's here: the played module can only spoil what it
        // sends.
        if (faultsText.find("tester:") != std::string::npos) {
            return wrong("--emulate misbehaves in what it sends, the module's side: tester: rules "
                         "are for the virtual line: " +
                         faultsText);
        }
        playing.FaultsText = faultsText;
    } else if (!seedText.empty()) {
        return wrong("--seed goes with --faults");
    }
    const int endingFd = EndingSignals();
    if (endingFd < 0)
        return 1;
    const int status = check ? RunCheck(checking, endingFd) : RunEmulate(playing, endingFd);
    ::close(endingFd);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> status = RunModes(argc, argv))
        return *status;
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
        std::string why;
        log = OpenForWriting(AT_FDCWD, options.log, O_APPEND | O_CREAT, why);
        if (log < 0) {
            Fail("cannot open " + options.log + ": " + why);
            return 1;
        }
    }
    Output out(options.quiet, log, options.date, options.statsEvery, options.log);
    const int status = options.listen.empty()
                           ? RunRelay(options.ports, options.line, out, endingFd)
                           : RunListener(options.listen, options.line, out, endingFd);
    if (log >= 0)
        ::close(log);
    ::close(endingFd);
    return status == 0 && out.LogFailed() ? 1 : status;
}
