// What a device path holds, on Linux. Nothing here writes to a device or changes its line
// settings. Whether a node could be a serial line at all (a pseudo-terminal, or a device of the
// kernel's tty class with a UART behind it) is read from sysfs, without opening it, which is all
// that opening a port asks first. A probe for a port list then opens read-only, non-blocking
// and without taking a controlling terminal, looks (whether the device is locked it reads from the
// kernel's table of locks, never by trying the lock), and closes. The system console and every
// terminal are never opened at all; they are told by device number (RoleOfDevice), so that no
// link, bind mount or second node hides them: each console the kernel writes to is named in
// /sys/class/tty/console/active and numbered in /sys/class/tty/NAME/dev, and each process's
// terminal is the tty_nr field of its /proc/PID/stat. That walk over every process is made only
// for a node that could be a serial line and is refused for nothing else, so absent ports,
// consoles and /dev/tty cost nothing more; and a port list keeps each node's verdict between its
// builds (KeptVerdicts, below), so that its cost does not grow with the processes running. A
// device in use is told apart as this program's own when the advisory lock on it is held by
// this process, as the kernel's table of locks says.
#include "platform/serial/PortMap.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace velmor {

namespace {

QString canonical(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // Most ports of a list are absent: one lstat tells so, where realpath would first read every
    // folder above the path as a link.
    struct stat status;
    if (::lstat(name.constData(), &status) != 0)
        return {};
    char resolved[PATH_MAX];
    if (!::realpath(name.constData(), resolved))
        return {};
    return QString::fromLocal8Bit(resolved);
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

// Without sysfs the only way to tell is an open that can change nothing: read-only,
// non-blocking, no controlling terminal.
bool opensAsSerialLine(const QString& device) {
    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT && errno != ENXIO && errno != ENODEV && errno != EIO;
    const bool line = ::isatty(fd) && !hasNoUart(fd, device);
    ::close(fd);
    return line;
}

// Unix98 pseudo-terminal slaves (/dev/pts/N) have the eight majors from 136.
bool isPseudoTerminal(dev_t device) {
    return major(device) >= 136 && major(device) < 144;
}

// Whether a character device could be a serial line, told without opening it: a
// pseudo-terminal, or a device of the kernel's tty class, where a serial core port also says
// its UART type (0 for a node without a UART). Nothing when sysfs cannot tell.
std::optional<bool> isSerialLineNode(dev_t device) {
    if (isPseudoTerminal(device))
        return true;
    char node[64];
    std::snprintf(node, sizeof node, "/sys/dev/char/%u:%u", major(device), minor(device));
    char subsystem[PATH_MAX];
    const ssize_t length =
        ::readlink((std::string(node) + "/subsystem").c_str(), subsystem, sizeof subsystem - 1);
    if (length < 0) {
        struct stat sysfs {};
        if (::stat("/sys/dev/char", &sysfs) != 0)
            return std::nullopt;
        return false; // no device of the kernel's: nothing a serial line can be
    }
    subsystem[length] = '\0';
    const char* last = std::strrchr(subsystem, '/');
    if (std::strcmp(last ? last + 1 : subsystem, "tty") != 0)
        return false;
    QFile type(QString::fromLatin1(node) + QStringLiteral("/type"));
    return !(type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0");
}

std::uint64_t deviceKey(unsigned major, unsigned minor) {
    return static_cast<std::uint64_t>(major) << 32 | minor;
}

bool holds(const std::vector<std::uint64_t>& keys, std::uint64_t key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The devices the kernel writes its console to: /sys/class/tty/console/active names them
// ("tty0 ttyS0"), and each one's /sys/class/tty/NAME/dev gives its number as "MAJ:MIN".
void readConsoles(SharedProbeFacts& facts) {
    facts.ConsolesRead = true;
    facts.Consoles.clear();
    QFile active(QStringLiteral("/sys/class/tty/console/active"));
    if (!active.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& name : active.readAll().simplified().split(' ')) {
        if (name.isEmpty() || name.contains('/') || name.startsWith('.'))
            continue;
        QFile number(QStringLiteral("/sys/class/tty/%1/dev").arg(QString::fromLatin1(name)));
        unsigned major = 0, minor = 0;
        if (number.open(QIODevice::ReadOnly) &&
            std::sscanf(number.readAll().constData(), "%u:%u", &major, &minor) == 2)
            facts.Consoles.push_back(deviceKey(major, minor));
    }
}

// The controlling terminal in one /proc/PID/stat (`path` under the descriptor `proc` of /proc),
// nothing when the process has none or is gone. After the command name, which is in
// parentheses and may itself hold spaces and parentheses, come: state, ppid, pgrp, session,
// tty_nr; tty_nr is the kernel's own encoding, minor in bits 31-20 and 7-0, major in bits 15-8.
std::optional<std::uint64_t> terminalOf(int proc, const char* path) {
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt; // gone meanwhile
    char stat[1024];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    stat[n] = '\0';
    const char* end = std::strrchr(stat, ')');
    char state;
    long parent, group, session;
    unsigned long tty = 0;
    if (!end ||
        std::sscanf(end + 1, " %c %ld %ld %ld %lu", &state, &parent, &group, &session, &tty) != 5 ||
        tty == 0)
        return std::nullopt;
    return deviceKey((tty >> 8) & 0xfffu, (tty & 0xffu) | ((tty >> 12) & 0xfff00u));
}

void readOwnTerminal(SharedProbeFacts& facts) {
    facts.OwnTerminalRead = true;
    facts.OwnTerminal = terminalOf(AT_FDCWD, "/proc/self/stat").has_value();
}

// The controlling terminals of every process this one can see, each with a process it is in.
void readSessionTerminals(SharedProbeFacts& facts) {
    facts.TerminalsRead = true;
    facts.Terminals.clear();
    facts.TerminalHolders.clear();
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return;
    const int proc = ::dirfd(processes);
    while (const dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        char path[300];
        std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
        if (const std::optional<std::uint64_t> tty = terminalOf(proc, path)) {
            facts.Terminals.push_back(*tty);
            facts.TerminalHolders.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(processes);
}

// What the sessions make of a node nothing else refuses, from this build's walk.
TerminalRole sessionRole(std::uint64_t key, SharedProbeFacts& facts) {
    if (!facts.TerminalsRead)
        readSessionTerminals(facts);
    return holds(facts.Terminals, key) ? TerminalRole::Terminal : TerminalRole::None;
}

// The devices that are never opened, told by number alone; nothing for any other.
std::optional<TerminalRole> roleWithoutSessions(unsigned major, unsigned minor,
                                                SharedProbeFacts& facts) {
    if (major == 5 && minor == 0) {
        if (!facts.OwnTerminalRead)
            readOwnTerminal(facts);
        return facts.OwnTerminal ? TerminalRole::Terminal : TerminalRole::NoTerminal;
    }
    if ((major == 5 && minor == 1) || (major == 4 && minor < 64))
        return TerminalRole::SystemConsole;
    if (!facts.ConsolesRead)
        readConsoles(facts);
    if (holds(facts.Consoles, deviceKey(major, minor)))
        return TerminalRole::SystemConsole;
    return std::nullopt;
}

// The sessions' verdict on each node a port list has met, kept from one build to the next (see
// RoleOfDevice in PortMap.h for what it sees and what not). A node is known by its file system
// and inode with its device number and change time: devpts makes a node afresh, with a new time,
// each time it hands a pseudo-terminal's number out. One inotify watch on each node reports every
// open; the list's own probe opens the node too, and says so (OwnOpen), so that those opens are
// passed over one for one. The close after each open is watched as well, only so that a second
// open straight after another is not merged with it into one event. Where inotify cannot be
// had, nothing is kept and every build walks, as without it.
class KeptVerdicts {
public:
    static KeptVerdicts& Instance() {
        static KeptVerdicts kept;
        return kept;
    }

    TerminalRole RoleOf(const QString& device, const struct stat& node, SharedProbeFacts& facts) {
        const std::uint64_t key = deviceKey(major(node.st_rdev), minor(node.st_rdev));
        const std::lock_guard<std::mutex> hold(lock_);
        if (watches_ < 0)
            return sessionRole(key, facts);
        readEvents();
        Entry* entry = find(node);
        if (!entry)
            entry = add(device, node);
        if (entry && entry->Found == Verdict::Terminal && stillHolds(entry->Holder, key))
            return TerminalRole::Terminal;
        if (entry && entry->Found == Verdict::None)
            return TerminalRole::None;
        if (!facts.TerminalsRead)
            facts.WalkStamp = ++clock_;
        const TerminalRole role = sessionRole(key, facts);
        // Kept only from a walk that began after the watch and after the last open it saw.
        if (entry && entry->Since < facts.WalkStamp) {
            entry->Found = role == TerminalRole::Terminal ? Verdict::Terminal : Verdict::None;
            entry->Holder = holderOf(key, facts);
        } else if (entry) {
            entry->Found = Verdict::Unknown;
        }
        return role;
    }

    // The list's probe opened `node` (and closes it straight away).
    void OwnOpen(const struct stat& node) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (Entry* entry = find(node))
            ++entry->OwnOpens;
    }

private:
    enum class Verdict { Unknown, None, Terminal };
    struct Entry {
        dev_t FileSystem;
        ino_t Inode;
        dev_t Device;
        struct timespec Changed;
        int Watch;
        std::uint64_t Since; // when the watch was set, or an open last seen, on clock_
        Verdict Found = Verdict::Unknown;
        int Holder = 0;   // a process whose terminal the node was found to be
        int OwnOpens = 0; // the probe's opens whose events are still to come
    };
    // Far more nodes than a list of 40 ports meets, so that links moved about do not pile up
    // watches: past it the oldest entry goes.
    static constexpr std::size_t MaxEntries = 256;

    KeptVerdicts() : watches_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    static bool same(const Entry& entry, const struct stat& node) {
        return entry.FileSystem == node.st_dev && entry.Inode == node.st_ino &&
               entry.Device == node.st_rdev && entry.Changed.tv_sec == node.st_ctim.tv_sec &&
               entry.Changed.tv_nsec == node.st_ctim.tv_nsec;
    }

    Entry* find(const struct stat& node) {
        for (Entry& entry : entries_) {
            if (same(entry, node))
                return &entry;
        }
        return nullptr;
    }

    // Watched from now on, if the path still names the same node once the watch is set.
    Entry* add(const QString& device, const struct stat& node) {
        const QByteArray path = QFile::encodeName(device);
        const int watch =
            ::inotify_add_watch(watches_, path.constData(), IN_OPEN | IN_CLOSE | IN_DONT_FOLLOW);
        struct stat now {};
        if (watch < 0 || ::stat(path.constData(), &now) != 0 || now.st_ino != node.st_ino ||
            now.st_dev != node.st_dev || now.st_rdev != node.st_rdev ||
            now.st_ctim.tv_sec != node.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != node.st_ctim.tv_nsec) {
            return nullptr;
        }
        // A node made anew on the same inode number keeps the watch: the old entry goes.
        std::erase_if(entries_, [&](const Entry& entry) { return entry.Watch == watch; });
        if (entries_.size() >= MaxEntries)
            entries_.erase(entries_.begin());
        entries_.push_back(
            Entry{node.st_dev, node.st_ino, node.st_rdev, node.st_ctim, watch, ++clock_});
        return &entries_.back();
    }

    // Every event so far: an open not the probe's own sets the node's verdict aside.
    void readEvents() {
        alignas(struct inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = ::read(watches_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    for (Entry& entry : entries_)
                        setAside(entry);
                    continue;
                }
                const auto entry =
                    std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.Watch == event->wd; });
                if (entry == entries_.end())
                    continue;
                if (event->mask & IN_IGNORED) {
                    entries_.erase(entry); // the node is gone
                } else if ((event->mask & IN_OPEN) && entry->OwnOpens > 0) {
                    --entry->OwnOpens;
                } else if (event->mask & IN_OPEN) {
                    setAside(*entry);
                }
            }
        }
    }

    void setAside(Entry& entry) {
        entry.Found = Verdict::Unknown;
        entry.OwnOpens = 0;
        entry.Since = ++clock_;
    }

    static int holderOf(std::uint64_t key, const SharedProbeFacts& facts) {
        for (std::size_t i = 0; i < facts.Terminals.size() && i < facts.TerminalHolders.size();
             ++i) {
            if (facts.Terminals[i] == key)
                return facts.TerminalHolders[i];
        }
        return 0;
    }

    // Whether process `pid` (whichever now has that number) has the node as its terminal.
    static bool stillHolds(int pid, std::uint64_t key) {
        if (pid <= 0)
            return false;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        return terminalOf(AT_FDCWD, path) == key;
    }

    std::mutex lock_;
    int watches_;
    std::uint64_t clock_ = 0;
    std::vector<Entry> entries_;
};

// Who holds the flock() on the node `status` describes. /proc/locks has one line per lock:
// "1: FLOCK  ADVISORY  WRITE 4711 00:1b:3 0 EOF", with the holder's process id and the node as
// device major and minor (hexadecimal) and inode; waiters are marked "->". The probe reads this
// table instead of trying the lock itself, so that it never makes another program's lock fail,
// not even for the instant a trial lock would last.
enum class LockHolder { Nobody, ThisProcess, Another };

LockHolder deviceLockHolder(const struct stat& status) {
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return LockHolder::Nobody;
    char node[64];
    std::snprintf(node, sizeof node, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid()));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[5] == node)
            return fields[4] == pid ? LockHolder::ThisProcess : LockHolder::Another;
    }
    return LockHolder::Nobody;
}

// strerror's words, from its thread-safe form.
QString ErrorText(int error) {
    return QString::fromLocal8Bit(std::generic_category().message(error));
}

// What is found without opening, and for a probe with the facts its probes share. Where sysfs
// cannot tell whether the node is a serial line, `untold` is set and the node is taken as Free:
// an open must tell (a probe's own, or one for that alone).
DeviceFinding Look(const QString& path, struct stat& status, SharedProbeFacts* shared,
                   bool& untold) {
    untold = false;
    DeviceFinding found;
    const QString device = canonical(path);
    if (device.isEmpty())
        return found;
    found.Target = device;
    if (::stat(QFile::encodeName(device).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
        return found;
    const std::optional<bool> line = isSerialLineNode(status.st_rdev);
    if (line && !*line)
        return found;
    SharedProbeFacts own;
    SharedProbeFacts& facts = shared ? *shared : own;
    std::optional<TerminalRole> role =
        roleWithoutSessions(major(status.st_rdev), minor(status.st_rdev), facts);
    if (!role) {
        role = facts.KeepVerdicts
                   ? KeptVerdicts::Instance().RoleOf(device, status, facts)
                   : sessionRole(deviceKey(major(status.st_rdev), minor(status.st_rdev)), facts);
    }
    switch (*role) {
    case TerminalRole::SystemConsole:
        found.State = PortState::SystemConsole;
        return found;
    case TerminalRole::Terminal:
        found.State = PortState::InUse;
        found.SessionTerminal = true;
        return found;
    case TerminalRole::NoTerminal:
        return found; // absent: nothing an open could reach
    case TerminalRole::None:
        break;
    }
    untold = !line;
    found.State = PortState::Free;
    return found;
}

} // namespace

DeviceFinding LookAtDevice(const QString& path) {
    struct stat status {};
    bool untold = false;
    DeviceFinding found = Look(path, status, nullptr, untold);
    if (untold && !opensAsSerialLine(found.Target))
        found.State = PortState::Absent;
    return found;
}

DeviceFinding ProbeDevice(const QString& path, SharedProbeFacts* shared) {
    struct stat status {};
    bool untold = false;
    DeviceFinding found = Look(path, status, shared, untold);
    if (found.State != PortState::Free)
        return found;
    const QByteArray name = QFile::encodeName(found.Target);

    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && shared && shared->KeepVerdicts)
        KeptVerdicts::Instance().OwnOpen(status);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case EIO:
            found.State = PortState::Absent;
            break;
        case EACCES:
        case EPERM:
            found.State = PortState::NoPermission;
            break;
        default: // busy: opened for exclusive use, which is what the port component does
            found.State = PortState::InUse;
            found.HeldHere = deviceLockHolder(status) == LockHolder::ThisProcess;
            break;
        }
        return found;
    }
    LockHolder holder = LockHolder::Nobody;
    if (untold && (!::isatty(fd) || hasNoUart(fd, found.Target))) {
        found.State = PortState::Absent; // no serial line, as this open tells where sysfs cannot
    } else if ((holder = deviceLockHolder(status)) != LockHolder::Nobody) {
        found.State = PortState::InUse;
        found.HeldHere = holder == LockHolder::ThisProcess;
    } else if (::access(name.constData(), R_OK | W_OK) != 0) {
        found.State = PortState::NoPermission;
    }
    ::close(fd);
    return found;
}

QString UnreadableFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0)
        return errno == ENOENT ? QString() : ErrorText(errno);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const int error = errno;
    if (S_ISLNK(status.st_mode) && error == ENOENT) {
        return QStringLiteral("a link to %1, which does not exist")
            .arg(QFile::symLinkTarget(folder));
    }
    if (error == ENOTDIR)
        return QStringLiteral("not a folder");
    return ErrorText(error);
}

TerminalRole RoleOfDevice(unsigned major, unsigned minor, SharedProbeFacts& facts) {
    if (const std::optional<TerminalRole> role = roleWithoutSessions(major, minor, facts))
        return *role;
    return sessionRole(deviceKey(major, minor), facts);
}

} // namespace velmor
