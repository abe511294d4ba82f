// velmor-line: the module's serial line without the windows. It runs in one of four ways: the
// bench's virtual null-modem line between velmor-tester and velmor-emulator (--ports,
// Relay.cpp), a listener on a real line (--listen, Listener.cpp), a module checked through the
// tester's own exchange (--check, Check.cpp) or played through the emulator's own switch
// (--emulate, Emulate.cpp). This file hands the command line to its reader (Arguments.h),
// opens the output every mode shares, and hands over.
#include "line/Arguments.h"
#include "line/Check.h"
#include "line/Emulate.h"
#include "line/LineSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace velmor;
using namespace velmor::line;

int main(int argc, char** argv) {
    std::string error;
    std::optional<Arguments> arguments =
        ParseArguments(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!arguments) {
        Fail(error);
        std::fputs(ShortUsage, stderr);
        return 2;
    }
    if (arguments->Mode == LineMode::Help) {
        std::fputs(FullUsage().c_str(), stdout);
        return 0;
    }
    if (arguments->Mode == LineMode::Version) {
        std::puts("velmor-line " VELMOR_VERSION);
        return 0;
    }
    // Without a seed given, one is drawn; either way the run prints it, so it can be repeated.
    const std::uint64_t seed = arguments->Seed.value_or(
        (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}());
    arguments->Line.Seed = arguments->Emulate.Seed = seed;

    const int endingFd = EndingSignals();
    if (endingFd < 0)
        return 1;
    // A log and a CSV are added to, through links, FIFOs and devices never.
    const auto openOutput = [](const std::string& name, int& fd) {
        std::string why;
        fd = name.empty() ? -1 : OpenForWriting(AT_FDCWD, name, O_APPEND | O_CREAT, why);
        if (!name.empty() && fd < 0)
            Fail("cannot open " + name + ": " + why);
        return name.empty() || fd >= 0;
    };
    int log = -1;
    if (!openOutput(arguments->Log, log))
        return 1;
    Output out(arguments->Quiet, log, arguments->Date, arguments->StatsEvery, arguments->Log);
    if (arguments->Ready)
        out.AskReady();
    int csv = -1;
    if (!openOutput(arguments->Csv, csv))
        return 1;
    if (csv >= 0)
        out.Csv(csv, arguments->Csv);
    int status = 0;
    switch (arguments->Mode) {
    case LineMode::Relay:
        status = RunRelay(arguments->Ports, arguments->Line, out, endingFd);
        break;
    case LineMode::Listen:
        status = RunListener(arguments->Listen, arguments->Line, out, endingFd);
        break;
    case LineMode::Check:
        status = RunCheck(arguments->Check, out, endingFd);
        break;
    case LineMode::Emulate:
        status = RunEmulate(arguments->Emulate, out, endingFd);
        break;
    default:
        break;
    }
    if (log >= 0)
        ::close(log);
    if (csv >= 0)
        ::close(csv);
    ::close(endingFd);
    return status == 0 && out.WriteFailed() ? 1 : status;
}
