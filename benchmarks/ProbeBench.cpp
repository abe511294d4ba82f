// velmor-bench-probe: how long looking at COM 1 to COM 40 takes, on a port folder and an empty
// device root of its own. First the probe alone with no device at all; then the port list's
// rebuild when the operator opens it, with none of the 40 numbers linked and with all 40 linked
// to pseudo-terminals the benchmark makes (an entry shown, as in the tester's window). Each
// sweep or rebuild is timed on its own; prints the median and the 99th percentile in
// microseconds.
#include "benchmarks/Harness.h"
#include "platform/posix/Pty.h"
#include "platform/serial/PortMap.h"
#include "platform/widgets/TAfPortComboBox.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using velmor::bench::Clock;

// Runs `once` for 50 rounds that warm the caches, then `rounds` timed ones, and prints the
// median and 99th percentile as "<name>.median_us" and "<name>.p99_us".
void timeRounds(const std::string& name, int rounds, const std::function<void()>& once) {
    std::vector<double> times;
    for (int round = -50; round < rounds; ++round) {
        const auto start = Clock::now();
        once();
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        if (round >= 0)
            times.push_back(took.count());
    }
    velmor::bench::Figure(name + ".median_us", velmor::bench::Median(times));
    velmor::bench::Figure(name + ".p99_us", velmor::bench::Percentile(times, 99));
}

int fail(const char* what) {
    std::fprintf(stderr, "velmor-bench-probe: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const int sweeps = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rebuilds = std::max(1, sweeps / 4);
    // The list is never shown: no display is needed, and none is measured.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir ports, devices;
    if (!ports.isValid() || !devices.isValid() || sweeps < 1)
        return 1;
    const velmor::PortMap map(ports.path(), devices.path());

    int found = 0;
    timeRounds("probe40", sweeps, [&] {
        for (int number = 1; number <= velmor::PortMap::MaxComPorts; ++number)
            found += map.Probe(number).Exists() ? 1 : 0;
    });
    if (found != 0)
        return fail("found a port in an empty folder");

    velmor::PortMap::SetCurrent(map);
    velmor::TAfPortComboBox list;
    timeRounds("rebuild0", rebuilds, [&] { list.RebuildKeepingShown(); });
    if (list.count() != 0)
        return fail("listed a port in an empty folder");

    // Each pair's master is held, so that the line stays up.
    std::vector<velmor::posix::Pty> ptys(velmor::PortMap::MaxComPorts);
    for (std::size_t i = 0; i < ptys.size(); ++i) {
        const QString link = QStringLiteral("%1/com%2").arg(ports.path()).arg(i + 1);
        if (!QFile::link(QString::fromStdString(ptys[i].SlavePath()), link))
            return fail("cannot link a port");
    }
    list.RebuildKeepingShown();
    list.setCurrentIndex(0);
    timeRounds("rebuild40", rebuilds, [&] { list.RebuildKeepingShown(); });
    if (list.count() != velmor::PortMap::MaxComPorts || list.SelectedPortNumber() != 1)
        return fail("the 40 linked ports were not all listed, COM 1 shown");
    return 0;
}
