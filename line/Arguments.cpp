#include "line/Arguments.h"

#include "line/Printable.h"
#include "platform/serial/PortMap.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <strings.h>

namespace velmor::line {

std::optional<int> ComNumber(const std::string& port) {
    if (port.size() < 4 || port.size() > 6 || ::strncasecmp(port.c_str(), "com", 3) != 0)
        return std::nullopt;
    for (std::size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9')
            return std::nullopt;
    }
    return std::atoi(port.c_str() + 3);
}

namespace {

// The modes an option is for, as bits.
enum : unsigned {
    ForRelay = 1u << static_cast<int>(LineMode::Relay),
    ForListen = 1u << static_cast<int>(LineMode::Listen),
    ForCheck = 1u << static_cast<int>(LineMode::Check),
    ForEmulate = 1u << static_cast<int>(LineMode::Emulate),
    ForEvery = ForRelay | ForListen | ForCheck | ForEmulate,
};

const char* ModeName(LineMode mode) {
    switch (mode) {
    case LineMode::Relay:
        return "--ports DIR";
    case LineMode::Listen:
        return "--listen PORT";
    case LineMode::Check:
        return "--check PORT";
    case LineMode::Emulate:
        return "--emulate PORT";
    default:
        return "";
    }
}

bool Whole(const std::string& text, std::uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && at == end;
}

// A whole number from `low` to `high`; nothing for anything else.
std::optional<int> Within(const std::string& value, std::uint64_t low, std::uint64_t high) {
    std::uint64_t number = 0;
    if (!Whole(value, number) || number < low || number > high)
        return std::nullopt;
    return static_cast<int>(number);
}

// "1f", "0x1F": 0 to `most`.

// Each reader takes an option's value into the arguments, or says why it cannot.
using Reader = std::string (*)(const std::string& name, const std::string& value, Arguments& into);

std::string ReadPorts(const std::string&, const std::string& value, Arguments& into) {
    if (value.empty())
        return "give the port folder after --ports";
    into.Ports = value;
    while (into.Ports.size() > 1 && into.Ports.back() == '/')
        into.Ports.pop_back();
    return {};
}

std::string ReadPort(const std::string& name, const std::string& value, Arguments& into) {
    if (value.empty())
        return "give the port after " + name + " as a device path or comN";
    if (const std::optional<int> com = ComNumber(value);
        com && (*com < 1 || *com > PortMap::MaxComPorts)) {
        return "COM numbers go from 1 to " + std::to_string(PortMap::MaxComPorts) + ": " + value;
    }
    into.Listen = into.Check.Port = into.Emulate.Port = value;
    return {};
}

std::string ReadQuiet(const std::string&, const std::string&, Arguments& into) {
    into.Quiet = into.Line.Quiet = true;
    return {};
}

std::string ReadDate(const std::string&, const std::string&, Arguments& into) {
    into.Date = true;
    return {};
}

std::string ReadReady(const std::string&, const std::string&, Arguments& into) {
    into.Ready = true;
    return {};
}

std::string ReadWait(const std::string&, const std::string& value, Arguments& into) {
    const std::optional<int> seconds = Within(value, 1, 3600);
    if (!seconds)
        return "--wait wants whole seconds from 1 to 3600: " + value;
    into.Line.Wait = into.Check.Wait = into.Emulate.Wait = std::chrono::seconds(*seconds);
    return {};
}

std::string ReadReconnect(const std::string&, const std::string&, Arguments& into) {
    into.Line.Reconnect = true;
    return {};
}

std::string ReadLog(const std::string&, const std::string& value, Arguments& into) {
    if (value.empty())
        return "give the log's file after --log";
    into.Log = value;
    return {};
}

std::string ReadCsv(const std::string&, const std::string& value, Arguments& into) {
    if (value.empty())
        return "give the csv's file after --csv";
    into.Csv = value;
    return {};
}

std::string ReadStats(const std::string&, const std::string& value, Arguments& into) {
    const std::optional<int> seconds = Within(value, 1, 86400);
    if (!seconds)
        return "--stats wants whole seconds from 1 to 86400: " + value;
    into.StatsEvery = std::chrono::seconds(*seconds);
    return {};
}

std::string ReadFaults(const std::string&, const std::string& value, Arguments& into) {
    std::string error;
    std::optional<FaultRules> rules = ParseFaults(value, error);
    if (!rules)
        return error;
    if (into.Mode == LineMode::Emulate) {
        // The played module can only spoil what it sends: a rule with no side is its own.
        if (value.find("tester:") != std::string::npos) {
            return "--emulate misbehaves in what it sends, the module's side: tester: rules are "
                   "for the virtual line: " +
                   value;
        }
        if (!rules->Drops.empty()) {
            return "--emulate plays one module: comN: rules are for the drops of a virtual "
                   "line: " +
                   value;
        }
        into.Emulate.Faults = rules;
        into.Emulate.FaultsText = value;
    } else {
        into.Line.Faults = rules;
        into.Line.FaultsText = value;
    }
    return {};
}

std::string ReadDrops(const std::string&, const std::string& value, Arguments& into) {
    const std::optional<int> drops = Within(value, 1, 31);
    if (!drops)
        return "--drops wants a whole number of drops from 1 to 31: " + value;
    into.Line.Drops = *drops;
    return {};
}

std::string ReadSeed(const std::string&, const std::string& value, Arguments& into) {
    std::uint64_t seed = 0;
    if (!Whole(value, seed))
        return "--seed wants a whole number from 0 to 18446744073709551615: " + value;
    into.Seed = seed;
    return {};
}

std::string ReadAddress(const std::string&, const std::string& value, Arguments& into) {
    std::string error;
    const std::optional<AddressList> list = ParseAddressList(value, error);
    if (!list)
        return error;
    into.Check.Address = into.Emulate.Address = list->Addresses.front();
    into.Check.Addresses = into.Emulate.Addresses = *list;
    return {};
}

std::string ReadReport(const std::string&, const std::string& value, Arguments& into) {
    if (value.empty())
        return "give the report's file after --report";
    into.Check.Report = value;
    return {};
}

std::string ReadRange(const std::string& name, const std::string& value, Arguments& into) {
    const std::size_t colon = value.find(':');
    const std::optional<int> low =
        colon == value.npos ? std::nullopt : ParseTenths(value.substr(0, colon));
    const std::optional<int> high =
        colon == value.npos ? std::nullopt : ParseTenths(value.substr(colon + 1));
    if (!low || !high || *low > *high)
        return name + " takes MIN:MAX, MIN not above MAX: " + value;
    (name == "--humidity-range" ? into.Check.Humidity : into.Check.Temperature) = {*low, *high};
    return {};
}

// A reading as a module sends it: tenths over the frame's 16 bits, below zero too, fixed or
// moving.
std::string ReadReading(const std::string& name, const std::string& value, Arguments& into) {
    std::string error;
    const std::optional<ReadingPlan> plan = ParseReading(value, error);
    if (!plan)
        return name + " takes " + error;
    (name == "--temperature" ? into.Emulate.Temperature : into.Emulate.Humidity) = *plan;
    return {};
}

std::string ReadRelays(const std::string&, const std::string& value, Arguments& into) {
    const std::optional<Byte> relays = RelaysValue(value);
    if (!relays)
        return "--relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): " + value;
    into.Emulate.Relays = *relays;
    return {};
}

std::string ReadPeriod(const std::string&, const std::string& value, Arguments& into) {
    const std::optional<int> ms = Within(value, 100, 10000);
    if (!ms)
        return "--period wants whole milliseconds from 100 to 10000: " + value;
    into.Check.PeriodMs = *ms;
    return {};
}

std::string ReadDeadline(const std::string&, const std::string& value, Arguments& into) {
    const std::optional<int> ms = Within(value, 1, 60000);
    if (!ms)
        return "--reply-deadline wants whole milliseconds from 1 to 60000: " + value;
    into.Check.ReplyDeadline = std::chrono::milliseconds(*ms);
    return {};
}

std::string ReadRetries(const std::string&, const std::string& value, Arguments& into) {
    const std::optional<int> retries = Within(value, 0, 10);
    if (!retries)
        return "--retries wants a whole number from 0 to 10: " + value;
    into.Check.Retries = *retries;
    return {};
}

std::string ReadLabel(const std::string&, const std::string& value, Arguments& into) {
    if (value.empty() || value.size() > 200)
        return "--label wants a text of 1 to 200 bytes";
    into.Check.Label = value;
    return {};
}

std::string ReadControl(const std::string&, const std::string& value, Arguments& into) {
    if (value.empty())
        return "give the control socket's path after --control, or - for standard input";
    into.Emulate.Control = value;
    return {};
}

struct Option {
    const char* Name;
    const char* Alias; // a short form, or nullptr
    const char* Value; // what its value is, for messages; nullptr for a flag
    unsigned Modes;    // the modes it is for; 0 for the mode options themselves
    Reader Read;
    LineMode Mode = LineMode::Help; // the mode it chooses, for a mode option
};

const Option Options[] = {
    {"--ports", nullptr, "DIR", 0, ReadPorts, LineMode::Relay},
    {"--listen", nullptr, "PORT", 0, ReadPort, LineMode::Listen},
    {"--check", nullptr, "PORT", 0, ReadPort, LineMode::Check},
    {"--emulate", nullptr, "PORT", 0, ReadPort, LineMode::Emulate},
    {"--help", "-h", nullptr, 0, nullptr, LineMode::Help},
    {"--version", nullptr, nullptr, 0, nullptr, LineMode::Version},
    {"--quiet", "-q", nullptr, ForEvery, ReadQuiet},
    {"--log", nullptr, "FILE", ForEvery, ReadLog},
    {"--csv", nullptr, "FILE", ForEvery, ReadCsv},
    {"--date", nullptr, nullptr, ForEvery, ReadDate},
    {"--stats", nullptr, "SECONDS", ForEvery, ReadStats},
    {"--faults", nullptr, "RULES", ForRelay | ForEmulate, ReadFaults},
    {"--seed", nullptr, "N", ForRelay | ForEmulate, ReadSeed},
    {"--drops", nullptr, "N", ForRelay, ReadDrops},
    {"--ready", nullptr, nullptr, ForEvery, ReadReady},
    {"--wait", nullptr, "SECONDS", ForListen | ForCheck | ForEmulate, ReadWait},
    {"--reconnect", nullptr, nullptr, ForListen, ReadReconnect},
    {"--address", nullptr, "HEX", ForCheck | ForEmulate, ReadAddress},
    {"--report", nullptr, "FILE", ForCheck, ReadReport},
    {"--humidity-range", nullptr, "MIN:MAX", ForCheck, ReadRange},
    {"--period", nullptr, "MS", ForCheck, ReadPeriod},
    {"--reply-deadline", nullptr, "MS", ForCheck, ReadDeadline},
    {"--retries", nullptr, "N", ForCheck, ReadRetries},
    {"--label", nullptr, "TEXT", ForCheck, ReadLabel},
    {"--temperature-range", nullptr, "MIN:MAX", ForCheck, ReadRange},
    {"--temperature", nullptr, "T", ForEmulate, ReadReading},
    {"--humidity", nullptr, "H", ForEmulate, ReadReading},
    {"--relays", nullptr, "HEX", ForEmulate, ReadRelays},
    {"--control", nullptr, "PATH", ForEmulate, ReadControl},
};

const Option* Find(const std::string& name) {
    for (const Option& option : Options) {
        if (name == option.Name || (option.Alias && name == option.Alias))
            return &option;
    }
    return nullptr;
}

// "--ports DIR and --emulate PORT": the modes an option is for.
std::string ModesText(unsigned modes) {
    std::vector<std::string> names;
    for (const LineMode mode :
         {LineMode::Relay, LineMode::Listen, LineMode::Check, LineMode::Emulate}) {
        if (modes & (1u << static_cast<int>(mode)))
            names.emplace_back(ModeName(mode));
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

struct Given {
    const Option* Spec;
    std::string Value;
};

} // namespace

namespace {

std::optional<Arguments> Parse(const std::vector<std::string>& args, std::string& error) {
    Arguments into;
    std::vector<Given> given;
    const Option* mode = nullptr;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string name = arg;
        std::optional<std::string> value;
        if (const std::size_t equals = arg.find('=');
            arg.rfind("--", 0) == 0 && equals != arg.npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const Option* option = Find(name);
        if (!option) {
            error = arg.rfind('-', 0) == 0
                        ? "unknown option " + arg
                        : "unexpected argument \"" + arg + "\": every value follows its option";
            return std::nullopt;
        }
        if (!option->Read) { // --help, --version: nothing else matters
            if (value) {
                error = name + " takes no value";
                return std::nullopt;
            }
            into.Mode = option->Mode;
            return into;
        }
        if (!option->Value && value) {
            error = name + " takes no value: " + arg;
            return std::nullopt;
        }
        if (option->Value && !value) {
            if (i + 1 == args.size()) {
                error = name + " wants a value: " + name + " " + option->Value;
                return std::nullopt;
            }
            value = args[++i];
        }
        const auto same = [&](const Given& g) { return g.Spec == option; };
        if (std::find_if(given.begin(), given.end(), same) != given.end()) {
            error = std::string(option->Name) + " is given twice";
            return std::nullopt;
        }
        if (option->Modes == 0) {
            if (mode) {
                error = std::string("give one of --ports DIR, --listen PORT, --check PORT and "
                                    "--emulate PORT, not ") +
                        mode->Name + " and " + option->Name;
                return std::nullopt;
            }
            mode = option;
        }
        given.push_back({option, value.value_or(std::string())});
    }
    if (!mode) {
        error = "give one of --ports DIR, --listen PORT, --check PORT and --emulate PORT";
        return std::nullopt;
    }
    into.Mode = mode->Mode;
    const unsigned modeBit = 1u << static_cast<int>(into.Mode);
    // The mode's own value first, so that what follows is judged for it.
    std::stable_partition(given.begin(), given.end(),
                          [](const Given& g) { return g.Spec->Modes == 0; });
    for (const Given& g : given) {
        if (g.Spec->Modes != 0 && !(g.Spec->Modes & modeBit)) {
            error = std::string(g.Spec->Name) + " is for " + ModesText(g.Spec->Modes);
            return std::nullopt;
        }
        error = g.Spec->Read(g.Spec->Name, g.Value, into);
        if (!error.empty())
            return std::nullopt;
    }
    if (into.Line.Faults && HighestDrop(*into.Line.Faults) > into.Line.Drops + 1) {
        const int drops = into.Line.Drops;
        error = "--faults names com" + std::to_string(HighestDrop(*into.Line.Faults)) +
                ", but the line's drops are " +
                (drops == 1 ? std::string("com2 alone (--drops 1)")
                            : "com2 to com" + std::to_string(drops + 1) + " (--drops " +
                                  std::to_string(drops) + ")");
        return std::nullopt;
    }
    if (into.Seed && !into.Line.Faults && !into.Emulate.Faults &&
        into.Emulate.Temperature.Shape != ReadingPlan::Kind::Walk &&
        into.Emulate.Humidity.Shape != ReadingPlan::Kind::Walk) {
        error = "--seed goes with --faults or a reading that walks (--temperature 40~5/1s)";
        return std::nullopt;
    }
    return into;
}

} // namespace

std::optional<Byte> RelaysValue(const std::string& text) {
    const std::optional<int> relays = HexValue(text, MaxRelays);
    return relays ? std::optional<Byte>(static_cast<Byte>(*relays)) : std::nullopt;
}

std::optional<Arguments> ParseArguments(const std::vector<std::string>& args, std::string& error) {
    std::optional<Arguments> parsed = Parse(args, error);
    if (!parsed)
        error = Printable(error); // it names what was typed, which may hold anything
    return parsed;
}

namespace {

const char* const Usage =
    "usage: velmor-line --ports DIR [--drops N] [--faults RULES [--seed N]] [COMMON]\n"
    "       velmor-line --listen PORT [--reconnect] [--wait SECONDS] [COMMON]\n"
    "       velmor-line --check PORT [--address HEX] [--report FILE] [--wait SECONDS]\n"
    "                   [--humidity-range MIN:MAX] [--temperature-range MIN:MAX]\n"
    "                   [--period MS] [--reply-deadline MS] [--retries N] [--label TEXT]\n"
    "                   [COMMON]\n"
    "       velmor-line --emulate PORT [--address HEX] [--temperature T] [--humidity H]\n"
    "                   [--relays HEX] [--faults RULES [--seed N]] [--wait SECONDS]\n"
    "                   [--control PATH|-] [COMMON]\n"
    "       velmor-line --help | --version\n"
    "COMMON is [--quiet] [--log FILE] [--csv FILE] [--date] [--stats SECONDS] [--ready],\n"
    "for every mode.\n"
    "Prints every frame on the module's serial line, one a line: time, direction, kind,\n"
    "fields, bytes. Readings are written 50.0, 0.5, 0.0, whatever the locale. A reply\n"
    "carries its time since the request; noise says why it is noise:\n"
    "  12:00:02.103  module → tester  ack        addr 01  relays 01  in 1.2 ms  DC BA 01 01 68\n"
    "  12:00:02.101  tester → module  noise      5 bytes  checksum 89, expected 88  AB CD 01 FF "
    "89\n"
    "  --ports DIR    makes a virtual null-modem line: DIR/com1 for velmor-tester and\n"
    "                 DIR/com2 for velmor-emulator (DIR is made when missing; it must be\n"
    "                 the caller's own and writable by nobody else)\n"
    "  --drops N      makes it a multi-drop line, a bus of N drops, 1 to 31 (1): DIR/com1 is\n"
    "                 the tester's side, DIR/com2 to DIR/com(N+1) the drops. What the tester\n"
    "                 writes reaches every drop; what a drop writes reaches the tester, and\n"
    "                 writes of two drops that overlap on the bus (at 38400 baud) arrive\n"
    "                 interleaved, said in a line of their own:\n"
    "  12:00:02.104  module → tester  collision  com3 and com4  18 bytes interleaved  DC ...\n"
    "                 Each frame from a drop names it (com3 → tester). --drops 1 is the\n"
    "                 null-modem line\n"
    "  --faults RULES makes the virtual line misbehave on purpose.\n"
    "{faults}"
    "                 Each fault is a line of its own, after the frame's:\n"
    "  12:00:04.201  tester → module  fault      dropped  AB CD 01 01 86\n"
    "  --seed N       the seed of the faults' and the walks' choices, for a run that repeats\n"
    "                 exactly\n"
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
    "  12:00:09.250  on the line      back       COM 3 (...) is back after 4250.108 ms\n"
    "  --check PORT   checks one module on PORT through the tester's own exchange, one\n"
    "                 request every 2100 ms: it answers a poll with a status at its address,\n"
    "                 its readings are plausible (humidity 0 to 100 %, temperature -40 to\n"
    "                 85 C unless the ranges say otherwise), relay 1 on, relay 2 on, relays\n"
    "                 off are each acknowledged and shown in the next status, and its relays\n"
    "                 are left as found. One line a step: PASS, FAIL or SKIP, its time, what\n"
    "                 was sent and received; the last line is the verdict. Exit status 0 when\n"
    "                 every step passed, 1 when one failed\n"
    "  --emulate PORT plays the module on PORT as velmor-emulator does, printing each frame;\n"
    "                 SIGUSR1 prints the summary. Temperature (25.0) and humidity (50.0)\n"
    "                 in tenths, -3276.8 to 3276.7 as the frame's 16 bits carry them, or\n"
    "                 moving: FROM..TO/PERIOD goes up and down between FROM and TO once a\n"
    "                 PERIOD (20..30/10min), CENTRE~SPREAD/STEP walks at random within\n"
    "                 SPREAD of CENTRE, a step every STEP (40~5/1s; seeded by --seed);\n"
    "                 units ms, s, min, h. Relays 0 to 3 (0): the keys pressed at start.\n"
    "                 With --faults it spoils what it sends (module: rules, or rules with no\n"
    "                 side)\n"
    "  --control PATH steers the played module while it runs: a Unix socket made at PATH\n"
    "                 (yours alone), or - for standard input; one command a line,\n"
    "                 \"temperature T\", \"humidity H\" (as the options take them), \"relays\n"
    "                 HEX\", \"delay MS\", \"faults RULES\", \"faults none\"; each answered \"ok:\n"
    "                 CHANGE\" (or \"error: WHY\") and shown in the traffic as a control line\n"
    "  --address HEX  the module's address, 1 to 1F (1)\n"
    "  --report FILE  also writes the check's steps to FILE as JUnit XML\n"
    "  --period MS    one request every MS milliseconds, 100 to 10000 (the tester's 2100)\n"
    "  --reply-deadline MS  a reply later than MS after its request fails its step\n"
    "  --retries N    a request without a valid reply is sent again up to N times (0)\n"
    "  --label TEXT   names the module in the report (a serial number): the suite is\n"
    "                 \"TEXT: module ...\", and TEXT is its property \"label\"\n"
    "  --quiet        prints nothing but errors\n"
    "  --log FILE     also appends what is printed to FILE, after a header line:\n"
    "  # velmor-line 1.0.0  2026-03-01T12:00:00+0100  virtual line: COM 1 (tester) is ...\n"
    "  --csv FILE     also writes every frame to FILE as a row of CSV (RFC 4180, a header\n"
    "                 row first): time,direction,kind,address,humidity,temperature,\n"
    "                 relays,reply_ms,reason,fault,bytes; for --check, the frames it exchanged\n"
    "  --date         writes the full date and time on every line (2026-03-01T12:00:02.101)\n"
    "  --stats SECONDS  prints the summary so far every SECONDS; so does SIGUSR1 (for\n"
    "                 --check: the steps judged so far)\n"
    "  --ready        prints \"ready: ...\" on standard output once the links are made or\n"
    "                 the port is open, even with --quiet, so that a script can wait for it\n"
    "  --wait SECONDS waits up to SECONDS for a PORT that is not there yet (a line still\n"
    "                 making its links, an adapter being plugged in)\n"
    "  --help         prints this and exits\n"
    "  --version      prints \"velmor-line VERSION\" and exits\n"
    "Ctrl-C, SIGTERM or SIGHUP ends the line, and so does a listened device that goes away\n"
    "(unless --reconnect).\n"
    "Its last line sums it up: \"HH:MM:SS.mmm  summary  requests N  replies N  acknowledged\n"
    "commands N  unanswered requests N  noise bytes N  lost bytes N  faults N  reply times\n"
    "min T ms  median T ms  p99 T ms  max T ms\" (\"reply times none\" before any reply); a\n"
    "reply the line dropped leaves its request unanswered. --ports adds before the reply\n"
    "times what each side was sent and what reached it: \"to module: sent N, delivered N,\n"
    "dropped N, damaged N, noise arrived N bytes  to tester: sent N, ...\".\n"
    "--check and --emulate take PORT as --listen does, and exit with status 2 for a wrong\n"
    "argument or a port that cannot be opened.\n"
    "Exit status: 0 when a signal ended it; 1 when the line cannot be set up (a port folder\n"
    "another line holds, a file of yours where a link goes, a port that is absent, in use\n"
    "or refused), a listened device went away or the log or the csv could not be written;\n"
    "2 for a wrong argument.\n";

} // namespace

const char* const ShortUsage =
    "usage: velmor-line --ports DIR | --listen PORT | --check PORT | --emulate PORT [OPTIONS]\n"
    "`velmor-line --help` lists every option.\n";

std::string FullUsage() {
    // The faults' grammar is the fault engine's own, put where the usage names --faults.
    const std::string usage = Usage;
    const std::string marker = "{faults}";
    const std::size_t at = usage.find(marker);
    return usage.substr(0, at) + FaultsUsage + usage.substr(at + marker.size());
}

} // namespace velmor::line
