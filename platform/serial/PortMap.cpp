#include "platform/serial/PortMap.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <optional>

namespace velmor {

namespace {
std::optional<PortMap>& currentMap() {
    static std::optional<PortMap> map;
    return map;
}

struct Family {
    int First, Last;
    const char* Prefix;
};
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
        state = "in use";
        break;
    case PortState::NoPermission:
        state = "permission denied";
        break;
    case PortState::SystemConsole:
        state = "system console, in use";
        break;
    }
    return QStringLiteral("%1 (%2)").arg(Device, QString::fromLatin1(state));
}

PortMap::PortMap(QString portFolder, QString deviceRoot)
    : portFolder_(std::move(portFolder)), deviceRoot_(std::move(deviceRoot)) {}

PortMap PortMap::FromEnvironment() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    QString root = qEnvironmentVariable("VELMOR_DEVICE_ROOT");
    if (root.isEmpty())
        root = QStringLiteral("/dev");
    return PortMap(config + QStringLiteral("/velmor/ports"), root);
}

const PortMap& PortMap::Current() {
    auto& map = currentMap();
    if (!map)
        map = FromEnvironment();
    return *map;
}

void PortMap::SetCurrent(const PortMap& map) {
    currentMap() = map;
}

QString PortMap::DevicePath(int number) const {
    if (number < 1 || number > MaxComPorts)
        return {};
    const QString link = QStringLiteral("%1/com%2").arg(portFolder_).arg(number);
    // A link that exists, even one whose target is gone, names the port: a dangling link is an
    // absent device, not a cue to fall back to a real one.
    if (QFileInfo(link).isSymLink() || QFileInfo::exists(link))
        return link;
    for (const Family& family : DefaultFamilies)
        if (number >= family.First && number <= family.Last)
            return QStringLiteral("%1/%2%3")
                .arg(deviceRoot_, QString::fromLatin1(family.Prefix))
                .arg(number - family.First);
    return {};
}

PortProbe PortMap::Probe(int number) const {
    PortProbe probe;
    probe.Number = number;
    probe.Device = DevicePath(number);
    probe.State = probe.Device.isEmpty() ? PortState::Absent : ProbeDevice(probe.Device);
    return probe;
}

} // namespace velmor
