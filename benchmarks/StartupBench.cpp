// Start-up and resident size: both windows and the minimal Qt Widgets windows (bare, with one
// caption, and with the caption, a bold label and a tall push button), from the start of the
// process to the window exposed and painted, and the resident size half a second later;
// offscreen, or on the X display given, in Russian (Qt's catalogue of its own texts loaded).
// WHERE below is "offscreen" or "xvfb".
//
//   startup.WHERE.runs
//   startup.WHERE.{tester,emulator,minimal,minimal_text,minimal_drawn}.median_ms
//   rss.WHERE.{tester,emulator,minimal,minimal_text,minimal_drawn}.median_kb
//   startup.WHERE.{tester,emulator}.paired_ratio_{bare,text,drawn}
#include "benchmarks/Harness.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <thread>

namespace velmor::bench {

int Startup(int runs, const std::string& display) {
    TempDir base;
    std::filesystem::create_directories(base / "config");
    std::filesystem::create_directories(base / "devices");
    Environment env = ProgramEnvironment(base / "config", base / "devices", display);
    // In the language of the windows' own captions, so that the programs find and load Qt's
    // catalogue for it (qtbase_ru.qm), as they do on the machines they are made for.
    env["LC_ALL"] = env["LANG"] = "ru_RU.UTF-8";
    struct Measured {
        const char* name;
        const char* path;
        std::vector<double> ms, kb;
    };
    Measured programs[] = {{"tester", VELMOR_BENCH_TESTER, {}, {}},
                           {"emulator", VELMOR_BENCH_EMULATOR, {}, {}},
                           {"minimal", VELMOR_BENCH_MINIMAL, {}, {}},
                           {"minimal_text", VELMOR_BENCH_MINIMAL_TEXT, {}, {}},
                           {"minimal_drawn", VELMOR_BENCH_MINIMAL_DRAWN, {}, {}}};
    constexpr int programCount = static_cast<int>(std::size(programs));
    for (int round = -1; round < runs; ++round) { // the first round only fills the caches
        // Each round starts with the next program, so that none always follows the same one.
        for (int turn = 0; turn < programCount; ++turn) {
            Measured& program = programs[(turn + std::max(round, 0)) % programCount];
            const long long started = MonotonicNs();
            Program child(program.name, program.path, {}, env);
            const std::string shown = child.ReadLine();
            if (shown.rfind("shown ", 0) != 0)
                Fail(std::string(program.name) + " printed \"" + shown + "\"");
            const long long at = std::stoll(shown.substr(6));
            std::this_thread::sleep_for(500ms);
            const long kb = ResidentKb(child.Pid());
            child.End();
            if (round >= 0) {
                program.ms.push_back(static_cast<double>(at - started) / 1e6);
                program.kb.push_back(static_cast<double>(kb));
            }
        }
    }
    const std::string where = display.empty() ? "offscreen" : "xvfb";
    Figure("startup." + where + ".runs", runs, 0);
    for (const Measured& program : programs) {
        Figure("startup." + where + "." + program.name + ".median_ms", Median(program.ms));
        Figure("rss." + where + "." + program.name + ".median_kb", Median(program.kb), 0);
    }
    // A busy neighbour slows a whole round alike, so each program is also set against the
    // yardsticks of its own round, and the median of those paired ratios is printed.
    const Measured& bare = programs[2];
    const Measured& captioned = programs[3];
    const Measured& drawn = programs[4];
    for (const Measured* program : {&programs[0], &programs[1]}) {
        std::vector<double> toBare, toCaptioned, toDrawn;
        for (std::size_t round = 0; round < program->ms.size(); ++round) {
            toBare.push_back(program->ms[round] / bare.ms[round]);
            toCaptioned.push_back(program->ms[round] / captioned.ms[round]);
            toDrawn.push_back(program->ms[round] / drawn.ms[round]);
        }
        const std::string name = "startup." + where + "." + program->name;
        Figure(name + ".paired_ratio_bare", Median(toBare), 2);
        Figure(name + ".paired_ratio_text", Median(toCaptioned), 2);
        Figure(name + ".paired_ratio_drawn", Median(toDrawn), 2);
    }
    return 0;
}

} // namespace velmor::bench
