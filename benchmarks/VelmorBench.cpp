// velmor-bench: the measuring side of ./benchmark, one figure a command, each in a file of its
// own over the shared harness (Harness.h).
//
//   velmor-bench latency [REQUESTS] [--pinned [CPU]]
//                                     reply latency of velmor-emulator beside the minimal
//                                     responders, in up to 5 rounds of fresh processes; pinned,
//                                     the driver and every side on one CPU (the idlest one
//                                     when none is named)
//   velmor-bench syscalls [REPLIES]   system calls per reply of each side, by strace
//   velmor-bench idle [SECONDS]       CPU of velmor-tester, velmor-emulator and velmor-line,
//                                     connected and idle
//   velmor-bench line [REQUESTS] [--faults RULES]
//                                     velmor-line's own relaying, one way and there and back
//   velmor-bench bus [REQUESTS]       velmor-line --emulate's reply latency playing a bus of
//                                     31 modules beside playing one
//   velmor-bench line-drops [REQUESTS]
//                                     the multi-drop line's round trip with 1, 2, 8 and 31 drops
//   velmor-bench startup [RUNS] [--display :N]
//                                     start-up to the window shown and resident size, beside
//                                     the minimal Qt Widgets windows; offscreen, or on the X
//                                     display given
//
// Everything it starts is ended by its pid before it returns, also when it is interrupted.
#include "benchmarks/Harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

using namespace velmor::bench;

namespace {

int Usage() {
    std::fprintf(stderr, "usage: velmor-bench latency [REQUESTS] [--pinned [CPU]] |"
                         " syscalls [REPLIES] | idle [SECONDS] |"
                         " line [REQUESTS] [--faults RULES] | line-drops [REQUESTS] |"
                         " bus [REQUESTS] | startup [RUNS] [--display :N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    EndProgramsOnSignals();
    if (argc < 2)
        return Usage();
    const std::string what = argv[1];
    const int count = argc > 2 && argv[2][0] != '-' ? std::atoi(argv[2]) : 0;
    try {
        if (what == "latency") {
            std::string run = "latency";
            for (int i = 2; i < argc; ++i)
                if (std::strcmp(argv[i], "--pinned") == 0) {
                    const bool named = i + 1 < argc && argv[i + 1][0] != '-';
                    const int cpu = PinToOneCpu(named ? std::atoi(argv[i + 1]) : -1);
                    run = "latency.pinned";
                    Figure(run + ".cpu", cpu, 0);
                }
            return Latency(count > 0 ? count : 1000, std::clamp(count > 0 ? count / 200 : 5, 1, 5),
                           run);
        }
        if (what == "syscalls")
            return Syscalls(count > 0 ? count : 200);
        if (what == "line") {
            std::string faults;
            for (int i = 2; i + 1 < argc; ++i)
                if (std::strcmp(argv[i], "--faults") == 0)
                    faults = argv[i + 1];
            return LineSpeed(count > 0 ? count : 2000, faults);
        }
        if (what == "bus")
            return BusSpeed(count > 0 ? count : 2000);
        if (what == "line-drops")
            return LineDropsSpeed(count > 0 ? count : 500);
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
