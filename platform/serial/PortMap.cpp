/*
 * Turns a COM number into a device path and reports what is found at that path. The map for the
 * process sits in one optional that is filled on first use, and replacing or forgetting it affects
 * every later caller. Probing by number goes through DevicePath() and then to the function that
 * takes a path, which copies the finding of the OS half into a PortProbe. A number without a path
 * skips the OS half and stays absent.
 */
#include "platform/serial/PortMap.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>
#include <optional>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace velmor {

namespace {
// Empty until the environment has been read or a map has been set. Current() hands out a reference
// into this optional, so ForgetCurrent() ends the life of what earlier callers were given.
std::optional<PortMap>& currentMap() {
    static std::optional<PortMap> map;
    return map;
}

struct Family {
    int First, Last;
    const char* Prefix;
};
// Both ends are inclusive, and the ranges must cover 1 to MaxComPorts without a gap.
constexpr Family DefaultFamilies[] = {{1, 8, "ttyS"}, {9, 24, "ttyUSB"}, {25, 40, "ttyACM"}};
} // namespace

QString PortProbe::Describe() const {
    const char* state = "absent";
    switch (State) {
    case PortState::Absent:
        state = "absent";
        break;
    case PortState::Free:
        state = "free";
        break;
    case PortState::InUse:
        state = HeldHere          ? "in use by this program"
                : SessionTerminal ? "in use (a terminal)"
                                  : "in use";
        break;
    case PortState::NoPermission:
        state = "permission denied";
        break;
    case PortState::SystemConsole:
        state = "system console, in use";
        break;
    }
    // The system's name replaces the whole path, links included.
    if (!Name.isEmpty())
        return QStringLiteral("%1 (%2)").arg(Name, QString::fromLatin1(state));
    QStringList path{Device};
    if (!Through.isEmpty())
        path << Through;
    // A path that is no link resolves to itself and would otherwise be listed twice.
    if (!Target.isEmpty() && Target != Device)
        path << Target;
    // Both places are filled in one pass, so a "%2" inside a path is left as it is.
    return QStringLiteral("%1 (%2)").arg(path.join(QStringLiteral(" → ")),
                                         QString::fromLatin1(state));
}

PortMap::PortMap(QString portFolder, QString deviceRoot)
    : portFolder_(std::move(portFolder)), deviceRoot_(std::move(deviceRoot)) {}

PortMap PortMap::FromEnvironment() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    QString root = qEnvironmentVariable("VELMOR_DEVICE_ROOT");
    if (root.isEmpty())
        root = QStringLiteral("/dev");
    return PortMap(config + QStringLiteral("/velmor/ports"), root);
}

const PortMap& PortMap::Current() {
    auto& map = currentMap();
    if (!map) {
        // Stored before the folder is checked, so the warning below comes once, not on every call.
        map = FromEnvironment();
        const QString problem = map->FolderProblem();
        if (!problem.isEmpty()) {
            const QString program = QCoreApplication::instance()
                                        ? QCoreApplication::applicationName()
                                        : QStringLiteral("velmor");
            std::fprintf(stderr, "%s\n",
                         QStringLiteral("%1: the port folder %2 cannot be read (%3); COM numbers "
                                        "lead to their default devices")
                             .arg(program, map->PortFolder(), problem)
                             .toLocal8Bit()
                             .constData());
        }
    }
    return *map;
}

void PortMap::SetCurrent(const PortMap& map) {
    // With a map set here, Current() neither reads the environment nor prints the folder warning.
    currentMap() = map;
}

void PortMap::ForgetCurrent() {
    currentMap().reset();
}

QString PortMap::FolderProblem() const {
#ifdef Q_OS_WIN
    return {}; // COM n is the system's own name there: no folder is read
#else
    return UnreadableFolder(portFolder_);
#endif
}

QString PortMap::DevicePath(int number) const {
    if (number < 1 || number > MaxComPorts)
        return {};
#ifdef Q_OS_WIN
    return QStringLiteral("\\\\.\\COM%1").arg(number);
#else
    // Put together piece by piece: a list asks for 40 of these each time it is built, and
    // QString::arg reads its pattern anew for each.
    QString link = portFolder_ + QLatin1String("/com") + QString::number(number);
    // A link that exists, even one whose target is gone, names the port: a dangling link is an
    // absent device, not a cue to fall back to a real one.
    struct stat status;
    // lstat() looks at the entry itself, where stat() would fail on a dangling link. Any failure,
    // an unreadable folder included, leads on to the default family.
    if (::lstat(QFile::encodeName(link).constData(), &status) == 0)
        return link;
    for (const Family& family : DefaultFamilies) {
        if (number >= family.First && number <= family.Last) {
            // COM 26 falls in 25 to 40, and 26 - 25 = 1 gives ttyACM1.
            return deviceRoot_ + QLatin1Char('/') + QLatin1String(family.Prefix) +
                   QString::number(number - family.First);
        }
    }
    return {};
#endif
}

PortProbe PortMap::Probe(int number, SharedProbeFacts* shared) const {
    const QString device = DevicePath(number);
    PortProbe probe = device.isEmpty() ? PortProbe{} : ProbePath(device, shared);
    // Set even when the number is out of range, so the caller can still tell which port was asked
    // for.
    probe.Number = number;
    return probe;
}

PortProbe ProbePath(const QString& path, SharedProbeFacts* shared) {
    PortProbe probe;
    probe.Device = path;
    const DeviceFinding found = ProbeDevice(probe.Device, shared);
    probe.State = found.State;
    probe.Target = found.Target;
    probe.HeldHere = found.HeldHere;
    probe.SessionTerminal = found.SessionTerminal;
    probe.Name = found.Name;
    // A comN link that names an adapter by its /dev/serial/by-id link: that name is the one the
    // user knows the adapter by, so it is kept beside the device it leads to.
    if (!probe.Target.isEmpty()) {
        const QFileInfo info(probe.Device);
        if (info.isSymLink()) {
            const QString next = info.symLinkTarget();
            // For com3 → /dev/ttyUSB0 the next step is already the target, so Through stays empty.
            // Of a longer chain only the first link after Device is kept.
            if (next != probe.Target && QFileInfo(next).isSymLink())
                probe.Through = next;
        }
    }
    return probe;
}

PortProbe PortMap::BeforeOpening(int number) const {
    const QString device = DevicePath(number);
    PortProbe probe = device.isEmpty() ? PortProbe{} : BeforeOpeningPath(device);
    probe.Number = number;
    return probe;
}

// HeldHere, Through and Name keep their defaults here, so Describe() on this result shows less
// than on one from ProbePath().
PortProbe BeforeOpeningPath(const QString& path) {
    PortProbe probe;
    probe.Device = path;
    const DeviceFinding found = LookAtDevice(path);
    probe.State = found.State;
    probe.Target = found.Target;
    probe.SessionTerminal = found.SessionTerminal;
    return probe;
}

} // namespace velmor
