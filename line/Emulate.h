// velmor-line --emulate: the module played on a line through the emulated switch, the same
// logic as velmor-emulator's window, with the inputs' values given on the command line. It
// answers every poll and command as the emulator does, prints each frame as the line's traffic
// lines do, prints the summary on SIGUSR1, and ends with the summary on Ctrl-C, SIGTERM or
// SIGHUP (status 0) or when its port goes away (status 1).
//
// Every reply the switch writes leaves through ReplyPath::Send, the one place where a reply can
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

namespace velmor::line {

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
};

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
