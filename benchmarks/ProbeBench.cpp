// velmor-bench-probe: how long the port list's probe of COM 1 to COM 40 takes when there is no
// device at all: an empty port folder and an empty device root of its own. Each sweep is timed
// on its own; prints the median and the 99th percentile in microseconds.
#include "platform/serial/PortMap.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int sweeps = argc > 1 ? std::atoi(argv[1]) : 2000;
    QTemporaryDir ports, devices;
    if (!ports.isValid() || !devices.isValid() || sweeps < 1)
        return 1;
    const velmor::PortMap map(ports.path(), devices.path());

    int found = 0;
    std::vector<double> times;
    for (int sweep = -50; sweep < sweeps; ++sweep) { // the first 50 warm the caches
        const auto start = std::chrono::steady_clock::now();
        for (int number = 1; number <= velmor::PortMap::MaxComPorts; ++number)
            found += map.Probe(number).Exists() ? 1 : 0;
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        if (sweep >= 0)
            times.push_back(took.count());
    }
    if (found != 0) {
        std::fprintf(stderr, "velmor-bench-probe: found a port in an empty folder\n");
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("probe40.median_us %.1f\n", times[times.size() / 2]);
    std::printf("probe40.p99_us %.1f\n", times[(times.size() * 99 + 99) / 100 - 1]);
    return 0;
}
