// velmor-bench-probe: how long looking at COM 1 to COM 40 takes, on a port folder and an empty
// device root of its own. First the probe alone with no device at all; then the port list's
// rebuild when the operator opens it, with none of the 40 numbers linked and with all 40 linked
// to pseudo-terminals the benchmark makes (an entry shown, as in the tester's window); then that
// rebuild again with the machine running 200, 1000 and 5000 processes, the ones beyond those
// already running being sleepers of its own, and beside it the check that opening a port makes,
// which walks every process. Each sweep, rebuild or check is timed on its own; prints the median
// and the 99th percentile in microseconds, and the processes each round of 200, 1000 and 5000
// ran with.
//
// The sleepers come from a spawner forked before anything of Qt starts, so that each is a fork
// of a small process; they sleep in a read of a pipe whose other end this process alone holds,
// so that they end when it closes that end or dies, and the spawner reaps them.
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
#include <dirent.h>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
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

int runningProcesses() {
    int count = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc))
            count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? 1 : 0;
        ::closedir(proc);
    }
    return count;
}

// Asked for a number of sleepers on its pipe, the spawner forks them and answers with one byte
// once they all exist.
class Sleepers {
public:
    Sleepers() {
        int ask[2], told[2], release[2];
        if (::pipe(ask) != 0 || ::pipe(told) != 0 || ::pipe(release) != 0)
            return;
        const pid_t spawner = ::fork();
        if (spawner == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ask[1]);
            ::close(told[0]);
            ::close(release[1]);
            spawn(ask[0], told[1], release[0]);
        }
        ::close(ask[0]);
        ::close(told[1]);
        ::close(release[0]);
        spawner_ = spawner;
        ask_ = ask[1];
        told_ = told[0];
        release_ = release[1];
    }
    ~Sleepers() {
        ::close(release_);
        ::close(ask_);
        ::close(told_);
        if (spawner_ > 0)
            ::waitpid(spawner_, nullptr, 0);
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

    // Adds sleepers until the machine runs `total` processes; false if they could not be had.
    // Others' processes come and go meanwhile: a few rounds make up for those that ended.
    bool RunUntil(int total) {
        for (int round = 0; round < 3; ++round) {
            const int more = total - runningProcesses();
            if (more <= 0)
                return true;
            char done = 0;
            if (spawner_ <= 0 || ::write(ask_, &more, sizeof more) != sizeof more ||
                ::read(told_, &done, 1) != 1 || done != 1) {
                return false;
            }
        }
        return true;
    }

private:
    [[noreturn]] static void spawn(int ask, int told, int release) {
        int more = 0;
        int children = 0;
        while (::read(ask, &more, sizeof more) == sizeof more) {
            char done = 1;
            for (int i = 0; i < more; ++i) {
                const pid_t child = ::fork();
                if (child == 0) {
                    ::close(ask);
                    ::close(told);
                    char end;
                    (void)!::read(release, &end, 1);
                    ::_exit(0);
                }
                if (child < 0) {
                    done = 0;
                    break;
                }
                ++children;
            }
            (void)!::write(told, &done, 1);
        }
        ::close(release);
        for (; children > 0; --children)
            ::wait(nullptr);
        ::_exit(0);
    }

    pid_t spawner_ = -1;
    int ask_ = -1, told_ = -1, release_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    const int sweeps = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rebuilds = std::max(1, sweeps / 4);
    Sleepers sleepers;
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

    for (const int processes : {200, 1000, 5000}) {
        if (!sleepers.RunUntil(processes))
            return fail("could not start the sleeping processes");
        const std::string name = "rebuild40.procs" + std::to_string(processes);
        velmor::bench::Figure(name + ".processes", runningProcesses());
        timeRounds(name, rebuilds, [&] { list.RebuildKeepingShown(); });
        if (list.count() != velmor::PortMap::MaxComPorts)
            return fail("the 40 linked ports were not all listed");
        const std::string check = "opencheck.procs" + std::to_string(processes);
        timeRounds(check, std::max(1, rebuilds / 10),
                   [&] { found += map.BeforeOpening(1).State == velmor::PortState::Free ? 1 : 0; });
    }
    return 0;
}
