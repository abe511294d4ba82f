#include "line/Arguments.h"

#include "line/Printable.h"
#include "line/TrafficDecoder.h"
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
    if (std::find(into.Check.Ports.begin(), into.Check.Ports.end(), value) !=
        into.Check.Ports.end())
        return "the port " + value + " is given twice after " + name;
    if (into.Check.Ports.empty())
        into.Listen = into.Check.Port = into.Emulate.Port = value;
    into.Check.Ports.push_back(value);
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
            return "--emulate plays modules, not drops: comN: rules are for the drops of a "
                   "virtual line: " +
                   value;
        }
        into.Emulate.Faults = rules;
        into.Emulate.FaultsText = value;
    } else if (!rules->ModuleReplies.empty()) {
        return "--faults " + value + ": ADDR: rules are for the modules --emulate plays";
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
    into.Check.AllAddresses = value == "all";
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

std::string ReadScan(const std::string&, const std::string&, Arguments& into) {
    into.Check.Scan = true;
    return {};
}

std::string ReadBus(const std::string&, const std::string&, Arguments& into) {
    into.Emulate.Bus = true;
    return {};
}

// "5:temperature=22.5,relays=1", or "5" alone: a module at 5 with the common values.
std::string ReadModule(const std::string&, const std::string& value, Arguments& into) {
    const std::string named = "--module " + value + ": ";
    const std::size_t colon = value.find(':');
    const std::optional<int> address = HexValue(value.substr(0, colon), MaxAddress);
    if (!address || *address < MinAddress) {
        return named + "a module's address goes from 1 to 1F (hexadecimal), as in --module "
                       "5:temperature=22.5,humidity=40,relays=1";
    }
    ModuleValues module;
    module.Address = static_cast<Byte>(*address);
    const std::string keys = "a module takes temperature=T, humidity=H and relays=R after its "
                             "address";
    for (std::size_t from = colon; from != std::string::npos;) {
        const std::size_t comma = value.find(',', from + 1);
        const std::string item = value.substr(
            from + 1, comma == std::string::npos ? std::string::npos : comma - from - 1);
        from = comma;
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string text = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (key != "temperature" && key != "humidity" && key != "relays")
            return named + "unknown key \"" + key + "\": " + keys;
        if (equals == std::string::npos) {
            return named + key + " wants a value, as in " + key + "=" +
                   (key == "relays" ? "1" : "22.5");
        }
        if ((key == "temperature" && module.Temperature) ||
            (key == "humidity" && module.Humidity) || (key == "relays" && module.Relays))
            return named + key + " is given twice";
        if (key == "relays") {
            module.Relays = RelaysValue(text);
            if (!module.Relays)
                return named + "relays goes from 0 to 3 (bit 0 relay 1, bit 1 relay 2): " + text;
            continue;
        }
        std::string error;
        const std::optional<ReadingPlan> plan = ParseReading(text, error);
        if (!plan)
            return named + key + " takes " + error;
        (key == "temperature" ? module.Temperature : module.Humidity) = *plan;
    }
    into.Emulate.Modules.push_back(module);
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
    bool Several = false; // the arguments after its value are more values, up to the next option
    bool Repeats = false; // may be given more than once
};

const Option Options[] = {
    {"--ports", nullptr, "DIR", 0, ReadPorts, LineMode::Relay},
    {"--listen", nullptr, "PORT", 0, ReadPort, LineMode::Listen},
    {"--check", nullptr, "PORT", 0, ReadPort, LineMode::Check, true},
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
    {"--scan", nullptr, nullptr, ForCheck, ReadScan},
    {"--temperature-range", nullptr, "MIN:MAX", ForCheck, ReadRange},
    {"--temperature", nullptr, "T", ForEmulate, ReadReading},
    {"--humidity", nullptr, "H", ForEmulate, ReadReading},
    {"--relays", nullptr, "HEX", ForEmulate, ReadRelays},
    {"--control", nullptr, "PATH", ForEmulate, ReadControl},
    {"--bus", nullptr, nullptr, ForEmulate, ReadBus},
    {"--module", nullptr, "ADDR:VALUES", ForEmulate, ReadModule, LineMode::Help, false, true},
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
        if (!option->Repeats && std::find_if(given.begin(), given.end(), same) != given.end()) {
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
        // --check com3 com4: each further value is read as the first was.
        while (option->Several && i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0)
            given.push_back({option, args[++i]});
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
    if (into.Mode == LineMode::Check) {
        const bool severalPorts = into.Check.Ports.size() > 1;
        const bool bus = into.Check.Addresses.IsList;
        if (severalPorts && bus) {
            error = "--address LIST scans one bus: give one PORT after --check with it";
            return std::nullopt;
        }
        if (into.Check.Scan && !bus) {
            error = "--scan goes with --address LIST or all: the addresses to poll";
            return std::nullopt;
        }
        if ((severalPorts || bus) && !into.Check.Label.empty()) {
            error = "--label names one module: give one PORT and one address with it";
            return std::nullopt;
        }
        if (severalPorts && !into.Csv.empty()) {
            error = "--csv writes the frames of one line: give one PORT after --check with it";
            return std::nullopt;
        }
    }
    const auto address = std::find_if(given.begin(), given.end(), [](const Given& g) {
        return g.Spec->Name == std::string("--address");
    });
    EmulateOptions& emulate = into.Emulate;
    if (emulate.Bus && emulate.Addresses.IsList) {
        error = "--bus gives one address a bus module's manners; a list is played as a bus "
                "already: --address " +
                address->Value;
        return std::nullopt;
    }
    // --module alone plays the modules it names, and those only.
    if (!emulate.Modules.empty() && address == given.end())
        emulate.Addresses.Addresses.clear();
    const std::vector<PlayedValues> played = PlayedModules(emulate);
    if (emulate.Faults) {
        for (const auto& rules : emulate.Faults->ModuleReplies) {
            const Byte named = rules.first;
            const auto at = [named](const PlayedValues& m) { return m.Address == named; };
            if (std::none_of(played.begin(), played.end(), at)) {
                error = "--faults " + emulate.FaultsText + ": no module is played at " +
                        HexBytesText(&named, 1);
                return std::nullopt;
            }
        }
    }
    const bool walks = std::any_of(played.begin(), played.end(), [](const PlayedValues& m) {
        return m.Temperature.Shape == ReadingPlan::Kind::Walk ||
               m.Humidity.Shape == ReadingPlan::Kind::Walk;
    });
    if (into.Seed && !into.Line.Faults && !emulate.Faults && !walks) {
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

std::vector<PlayedValues> PlayedModules(const EmulateOptions& options) {
    std::vector<PlayedValues> played;
    for (const Byte address : options.Addresses.Addresses)
        played.push_back({address, options.Temperature, options.Humidity, options.Relays});
    std::vector<bool> named(played.size(), false);
    for (const ModuleValues& module : options.Modules) {
        std::size_t at = 0;
        while (at < named.size() && (named[at] || played[at].Address != module.Address))
            ++at;
        if (at == played.size()) {
            played.push_back(
                {module.Address, options.Temperature, options.Humidity, options.Relays});
            named.push_back(false);
        }
        named[at] = true;
        PlayedValues& values = played[at];
        values.Temperature = module.Temperature.value_or(values.Temperature);
        values.Humidity = module.Humidity.value_or(values.Humidity);
        values.Relays = module.Relays.value_or(values.Relays);
    }
    return played;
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
    "       velmor-line --check PORT [PORT...] [--address HEX] [--report FILE]\n"
    "                   [--wait SECONDS] [--humidity-range MIN:MAX]\n"
    "                   [--temperature-range MIN:MAX] [--period MS] [--reply-deadline MS]\n"
    "                   [--retries N] [--label TEXT] [COMMON]\n"
    "       velmor-line --check PORT --address LIST|all [--scan] [--report FILE]\n"
    "                   [--wait SECONDS] [--humidity-range MIN:MAX]\n"
    "                   [--temperature-range MIN:MAX] [--period MS] [--reply-deadline MS]\n"
    "                   [--retries N] [COMMON]\n"
    "       velmor-line --emulate PORT [--address HEX|LIST] [--bus] [--module MODULE]...\n"
    "                   [--temperature T] [--humidity H] [--relays HEX]\n"
    "                   [--faults RULES [--seed N]] [--wait SECONDS] [--control PATH|-]\n"
    "                   [COMMON]\n"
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
    "                 85 C unless the ranges say otherwise), relay 1 alone (01), relay 2\n"
    "                 alone (02), both relays (03) and relays off (00) are each acknowledged\n"
    "                 and shown in the next status, and its relays are left as found (9\n"
    "                 requests, 11 for a module found with a relay on). One line a step:\n"
    "                 PASS, FAIL or SKIP, its time, what was sent and received; the last\n"
    "                 line is the verdict. Exit status 0 when every step passed, 1 when one\n"
    "                 failed; ended by a signal, the relays are put back as found and the\n"
    "                 status is 128 and the signal.\n"
    "                 Several PORTs (up to the next option) are checked side by side, at\n"
    "                 once, in the time of one: each line starts with its port, a verdict\n"
    "                 for each and a last one for all, one suite each in the report; a port\n"
    "                 that cannot be opened gets the report's \"opens the port\" error and\n"
    "                 the others are checked all the same. Exit status 0 when every module\n"
    "                 passed, 1 when any failed or its port could not be opened. With\n"
    "                 several PORTs, --address takes one address; --label and --csv take\n"
    "                 one PORT\n"
    "  --emulate PORT plays the module on PORT as velmor-emulator does, printing each frame;\n"
    "                 SIGUSR1 prints the summary. Temperature (25.0) and humidity (50.0)\n"
    "                 in tenths, -3276.8 to 3276.7 as the frame's 16 bits carry them, or\n"
    "                 moving: FROM..TO/PERIOD goes up and down between FROM and TO once a\n"
    "                 PERIOD (20..30/10min), CENTRE~SPREAD/STEP walks at random within\n"
    "                 SPREAD of CENTRE, a step every STEP (40~5/1s; seeded by --seed);\n"
    "                 units ms, s, min, h. Relays 0 to 3 (0): the keys pressed at start.\n"
    "                 With --faults it spoils what it sends (module: rules, or rules with no\n"
    "                 side). With an address LIST, --bus or --module it plays a bus: one\n"
    "                 module for each address, each with its own state, answering only the\n"
    "                 requests for its own address; a request for an address nobody plays\n"
    "                 goes unanswered; a fault line names its module (module 05: dropped\n"
    "                 ...). Alone, the module answers every address, as the emulator's\n"
    "                 window does\n"
    "  --control PATH steers the played module while it runs: a Unix socket made at PATH\n"
    "                 (yours alone), or - for standard input; one command a line,\n"
    "                 \"temperature T\", \"humidity H\" (as the options take them), \"relays\n"
    "                 HEX\", \"delay MS\", \"faults RULES\", \"faults none\"; each answered \"ok:\n"
    "                 CHANGE\" (or \"error: WHY\") and shown in the traffic as a control line;\n"
    "                 \"module ADDR COMMAND\" steers the bus's module at ADDR alone, a\n"
    "                 command without it every module\n"
    "  --address HEX  the module's address, 1 to 1F (1)\n"
    "                 --emulate takes a LIST too, 1,2,5-9 or all, played as a bus\n"
    "  --address LIST for --check, a bus on one PORT: LIST is as 1,2,5-9 or all (1-1F).\n"
    "                 Each address is polled once, a poll a period, and a line says what\n"
    "                 came back: answered (readings, relays, reply time), no reply, late,\n"
    "                 damaged (a checksum or header that fails, a part only), other address,\n"
    "                 or collision (more bytes than one module sends); 31 addresses take 32\n"
    "                 periods. Then each module that answered is checked in turn, relays\n"
    "                 left as found, its lines starting \"addr NN\", a verdict for each and a\n"
    "                 last one for the bus; the report holds the scan's suite (a case an\n"
    "                 address) and one a module. Exit status 1 when any module failed, an\n"
    "                 address of a LIST (not all) did not answer, or a reply was damaged,\n"
    "                 from another address or a collision. --period, --reply-deadline and\n"
    "                 --retries hold for the scan too\n"
    "  --scan         with --address LIST: the scan alone; exit status 0 when any module\n"
    "                 answered, 1 when none did\n"
    "  --bus          --emulate plays its one address as a module on a bus: it answers only\n"
    "                 the requests for its address\n"
    "  --module MODULE  a module of the played bus with values of its own, repeatable:\n"
    "                 MODULE is ADDR[:temperature=T,humidity=H,relays=R] (T and H as\n"
    "                 --temperature and --humidity take them; what is left out comes from\n"
    "                 --temperature, --humidity and --relays). It gives the LIST's module at\n"
    "                 ADDR its values or adds one there; a second --module at one ADDR is a\n"
    "                 doubled address, whose two replies collide. --module makes a bus, of\n"
    "                 the modules it names when no --address is given\n"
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
    "argument or a port that cannot be opened (for --check, when it is the only one).\n"
    "Exit status: 0 when a signal ended it; 1 when the line cannot be set up (a port folder\n"
    "another line holds, a file of yours where a link goes, a port that is absent, in use\n"
    "or refused), a listened device went away or the log or the csv could not be written;\n"
    "2 for a wrong argument.\n";

} // namespace

const char* const ShortUsage =
    "usage: velmor-line --ports DIR | --listen PORT | --check PORT... | --emulate PORT [OPTIONS]\n"
    "`velmor-line --help` lists every option.\n";

std::string FullUsage() {
    // The faults' grammar is the fault engine's own, put where the usage names --faults.
    const std::string usage = Usage;
    const std::string marker = "{faults}";
    const std::size_t at = usage.find(marker);
    return usage.substr(0, at) + FaultsUsage + usage.substr(at + marker.size());
}

} // namespace velmor::line
