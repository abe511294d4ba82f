// fuzz_line_arguments: velmor-line's command line as its reader takes it. The input is cut at
// its zero bytes into up to 24 arguments. Checked: a command line is read into a mode, or
// refused with one sentence on one line; what a mode is given lies within what it can use (a
// port or folder named, an address from 1 to 1F, readings the frame's 16 bits can carry,
// ranges not upside down, faults with their text, a seed only with faults or a walk, a wait of
// whole seconds, a played bus of one module or more, each at an address from 1 to 1F, and
// every module fault rule naming a module played); reading it again gives the same.
#include "fuzz/FuzzCheck.h"

#include "line/Arguments.h"

#include <string>

using namespace velmor;
using namespace velmor::fuzz;
using namespace velmor::line;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size && args.size() <= 24; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    std::string error;
    const std::optional<Arguments> parsed = ParseArguments(args, error);
    std::string again;
    const std::optional<Arguments> reread = ParseArguments(args, again);
    FUZZ_CHECK(parsed.has_value() == reread.has_value());
    FUZZ_CHECK(error == again);
    if (!parsed) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        return 0;
    }
    const Arguments& a = *parsed;
    bool walks = false; // a played module's reading that walks
    FUZZ_CHECK(a.Mode == reread->Mode);
    switch (a.Mode) {
    case LineMode::Help:
    case LineMode::Version:
        return 0;
    case LineMode::Relay:
        FUZZ_CHECK(!a.Ports.empty());
        FUZZ_CHECK(a.Ports.size() == 1 || a.Ports.back() != '/');
        break;
    case LineMode::Listen:
        FUZZ_CHECK(!a.Listen.empty());
        break;
    case LineMode::Check:
        FUZZ_CHECK(!a.Check.Port.empty());
        FUZZ_CHECK(a.Check.Address >= 1 && a.Check.Address <= 0x1F);
        FUZZ_CHECK(a.Check.Humidity.MinTenths <= a.Check.Humidity.MaxTenths);
        FUZZ_CHECK(a.Check.Temperature.MinTenths <= a.Check.Temperature.MaxTenths);
        break;
    case LineMode::Emulate: {
        FUZZ_CHECK(!a.Emulate.Port.empty());
        FUZZ_CHECK(a.Emulate.Address >= 1 && a.Emulate.Address <= 0x1F);
        const std::vector<PlayedValues> played = PlayedModules(a.Emulate);
        FUZZ_CHECK(!played.empty());
        FUZZ_CHECK(played.size() == 1 || a.Emulate.PlaysABus());
        FUZZ_CHECK(!(a.Emulate.Bus && a.Emulate.Addresses.IsList));
        for (const PlayedValues& module : played) {
            FUZZ_CHECK(module.Address >= 1 && module.Address <= 0x1F);
            FUZZ_CHECK(module.Relays <= MaxRelays);
            walks = walks || module.Temperature.Shape == ReadingPlan::Kind::Walk ||
                    module.Humidity.Shape == ReadingPlan::Kind::Walk;
        }
        if (a.Emulate.Faults) {
            for (const auto& rules : a.Emulate.Faults->ModuleReplies) {
                bool named = false;
                for (const PlayedValues& module : played)
                    named = named || module.Address == rules.first;
                FUZZ_CHECK(named);
            }
        }
        for (const ModuleValues& module : a.Emulate.Modules) {
            for (const std::optional<ReadingPlan>& plan : {module.Temperature, module.Humidity}) {
                if (!plan)
                    continue;
                MovingReading reading(*plan, 7, 0);
                for (const long long ms : {0LL, 1LL, 999LL, 4'000LL}) {
                    const int tenths = reading.TenthsAt(std::chrono::milliseconds(ms));
                    FUZZ_CHECK(tenths >= MinReadingTenths && tenths <= MaxReadingTenths);
                }
            }
        }
        for (const ReadingPlan& plan : {a.Emulate.Temperature, a.Emulate.Humidity}) {
            // Every value the reading takes is one the frame carries (a walk is taken step by
            // step, so only its first seconds, to keep a run short).
            MovingReading reading(plan, 7, 0);
            for (const long long ms : {0LL, 1LL, 999LL, 4'000LL}) {
                const int tenths = reading.TenthsAt(std::chrono::milliseconds(ms));
                FUZZ_CHECK(tenths >= MinReadingTenths && tenths <= MaxReadingTenths);
            }
            FUZZ_CHECK(!plan.Moves() || plan.Every.count() >= 1);
        }
        FUZZ_CHECK(a.Emulate.Relays <= MaxRelays);
        FUZZ_CHECK(!a.Emulate.Faults || a.Emulate.FaultsText.find("tester:") == std::string::npos);
        break;
    }
    }
    FUZZ_CHECK(!a.Line.Faults || a.Line.Faults->ModuleReplies.empty());
    FUZZ_CHECK(a.Line.Faults.has_value() == !a.Line.FaultsText.empty());
    FUZZ_CHECK(a.Emulate.Faults.has_value() == !a.Emulate.FaultsText.empty());
    FUZZ_CHECK(!(a.Line.Faults && a.Emulate.Faults));
    FUZZ_CHECK(!a.Seed || a.Line.Faults || a.Emulate.Faults || walks);
    FUZZ_CHECK(!a.StatsEvery || (a.StatsEvery->count() >= 1 && a.StatsEvery->count() <= 86400));
    FUZZ_CHECK(a.Line.Quiet == a.Quiet);
    FUZZ_CHECK(a.Line.Wait == a.Check.Wait && a.Check.Wait == a.Emulate.Wait);
    FUZZ_CHECK(a.Check.Wait.count() % 1000 == 0 && a.Check.Wait <= std::chrono::hours(1));
    return 0;
}
