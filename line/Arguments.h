// velmor-line's command line, read into what its mode needs. One table names every option, the
// modes that take it and how its value is read; the reading opens nothing, prints nothing and
// draws nothing at random, so that any command line can be tried against it (a fuzz target
// does) and a wrong one is told in one sentence before anything is touched.
//
// Every mode takes the output's options (--quiet, --log, --date, --stats); --help and
// --version end the reading wherever they stand. A value follows its option as the next
// argument or after "=" (--log=FILE).
#pragma once

#include "line/Check.h"
#include "line/Emulate.h"
#include "line/LineSupport.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::line {

enum class LineMode { Help, Version, Relay, Listen, Check, Emulate };

struct Arguments {
    LineMode Mode = LineMode::Help;
    std::string Ports;  // --ports DIR
    std::string Listen; // --listen PORT
    // The output, in every mode.
    bool Quiet = false;
    bool Date = false;
    std::string Log;
    std::string Csv;
    std::optional<std::chrono::seconds> StatsEvery;
    bool Ready = false; // --ready
    // The faults' seed when one was given; otherwise the caller draws one.
    std::optional<std::uint64_t> Seed;
    LineOptions Line;       // --ports and --listen
    CheckOptions Check;     // --check
    EmulateOptions Emulate; // --emulate
};

// What a command line asks for (without the program's name), or in `error` why it asks for
// nothing: one sentence naming the argument at fault.
std::optional<Arguments> ParseArguments(const std::vector<std::string>& args, std::string& error);

// The whole usage (--help) and the short one a wrong argument is followed by.
std::string FullUsage();
extern const char* const ShortUsage;

} // namespace velmor::line
