// velmor-line --emulate: the module played on a line through the emulated switch, the same
// logic as velmor-emulator's window, with the inputs' values given on the command line. It
// answers every poll and command as the emulator does, prints each frame as the line's traffic
// lines do, prints the summary on SIGUSR1, and ends with the summary on Ctrl-C, SIGTERM or
// SIGHUP (status 0) or when its port goes away (status 1).
//
// With an address list (--address 1,2,5-9 or all), --bus or --module it plays a bus: one
// switch for each module, each with its own state, readings and faults, every one hearing
// every request and answering only those for its own address, as modules sharing a line do.
// Two modules at one address both answer, and their replies follow each other on the line as
// a doubled address makes them collide on a real bus. A request for an address nobody plays
// goes unanswered, and the traffic says so.
//
// Every reply a switch writes leaves through ReplyPath::Send, the one place where a reply can
// be changed, held back or damaged on its way to the line: with --faults, the fault engine's
// way for the module's side decides what goes out when, and each fault is a line of its own
// after the reply's.
#pragma once

#include "emulator/EmulatedSwitch.h"
#include "line/Addresses.h"
#include "line/Faults.h"
#include "line/LineSupport.h"
#include "line/Readings.h"
#include "protocol/Frames.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::line {

// --module ADDR:temperature=T,humidity=H,relays=R: what one module of a bus has of its own;
// what it leaves out it takes from --temperature, --humidity and --relays.
struct ModuleValues {
    Byte Address = 0x01;
    std::optional<ReadingPlan> Temperature;
    std::optional<ReadingPlan> Humidity;
    std::optional<Byte> Relays;
};

// One module as it is played.
struct PlayedValues {
    Byte Address = 0x01;
    ReadingPlan Temperature;
    ReadingPlan Humidity;
    Byte Relays = 0x00;
};

struct EmulateOptions {
    std::string Port; // a device path or comN
    Byte Address = 0x01;
    AddressList Addresses; // --address as given: one address, a list or all
    // The readings in tenths, as the frame carries them (16-bit two's complement): fixed, or
    // moving (a ramp, a seeded walk).
    ReadingPlan Temperature{ReadingPlan::Kind::Fixed,
                            emulator::EmulatedSwitch::DefaultTemperature * 10};
    ReadingPlan Humidity{ReadingPlan::Kind::Fixed, emulator::EmulatedSwitch::DefaultHumidity * 10};
    Byte Relays = 0x00;               // the keys pressed at start: bit 0 key 1, bit 1 key 2
    std::optional<FaultRules> Faults; // their Replies rules spoil what the module sends
    std::uint64_t Seed = 0;           // the faults' and the walks' choices
    std::string FaultsText;
    std::chrono::milliseconds Wait{0}; // how long to wait for a port that is not there yet
    std::string Control; // --control: a Unix socket's path, "-" for standard input, or none
    bool Bus = false;    // --bus: one address, with a bus module's manners
    std::vector<ModuleValues> Modules; // --module, in the order given
    // A bus is played for an address list, --bus or --module.
    bool PlaysABus() const { return Bus || Addresses.IsList || !Modules.empty(); }
};

// The modules played: one for each address of the list, with the values of its --module if
// one names it; then one for each --module whose address is not in the list or is named
// again.
std::vector<PlayedValues> PlayedModules(const EmulateOptions& options);

// What a reading in tenths can be on the wire.
inline constexpr int MinReadingTenths = -32768;
inline constexpr int MaxReadingTenths = 32767;

// The relays the keys can set at start.
inline constexpr Byte MaxRelays = StateRelay1 | StateRelay2;
// "3", "0x3": the relays from 0 to 3.
std::optional<Byte> RelaysValue(const std::string& text);

// velmor-line --emulate, printing through `out`: 2 when the port cannot be opened.
int RunEmulate(const EmulateOptions& options, Output& out, int endingFd);

} // namespace velmor::line
