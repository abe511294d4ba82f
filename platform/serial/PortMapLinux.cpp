// What a device path holds, on Linux. Nothing here writes to a device or changes its line
// settings: a probe opens read-only, non-blocking and without taking a controlling terminal,
// looks, and closes. An active system console is never opened at all.
#include "platform/serial/PortMap.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

namespace {

QString canonical(const QString& path) {
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return {};
    return QString::fromLocal8Bit(resolved);
}

bool isActiveConsole(const QString& device) {
    QFile active(QStringLiteral("/sys/class/tty/console/active"));
    if (!active.open(QIODevice::ReadOnly))
        return false;
    const auto names =
        QString::fromLatin1(active.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString name : names) {
        name = name.trimmed();
        if (!name.isEmpty() && device == QStringLiteral("/dev/") + name)
            return true;
    }
    return false;
}

// A ttyS node exists for every possible UART; one without hardware reports PORT_UNKNOWN.
bool hasNoUart(int fd, const QString& device) {
    if (!device.section(QLatin1Char('/'), -1).startsWith(QLatin1String("ttyS")))
        return false;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0)
        return false;
    return info.type == PORT_UNKNOWN;
}

} // namespace

PortState ProbeDevice(const QString& path) {
    const QString device = canonical(path);
    if (device.isEmpty())
        return PortState::Absent;
    struct stat status {};
    if (::stat(QFile::encodeName(device).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
        return PortState::Absent;
    if (isActiveConsole(device))
        return PortState::SystemConsole;

    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case EIO:
            return PortState::Absent;
        case EACCES:
        case EPERM:
            return PortState::NoPermission;
        default:
            return PortState::InUse;
        }
    }
    PortState state = PortState::Free;
    if (!::isatty(fd) || hasNoUart(fd, device))
        state = PortState::Absent;
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        state = PortState::InUse;
    else if (::access(QFile::encodeName(device).constData(), R_OK | W_OK) != 0)
        state = PortState::NoPermission;
    ::close(fd); // also releases the probe's own lock
    return state;
}

bool LockOpenDevice(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace velmor
