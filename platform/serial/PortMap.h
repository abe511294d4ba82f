// Port numbers. On Windows COM n (1 to 40) is the system's own \\.\COMn, and the port folder and
// the device root are not used. On Linux COM n names one device: a link `comN` in the port folder
// ($XDG_CONFIG_HOME/velmor/ports, by default ~/.config/velmor/ports) pointing at any serial
// device, and otherwise a default family under the device root: COM 1-8 are ttyS0-7, COM 9-24
// ttyUSB0-15, COM 25-40 ttyACM0-15. The device root is /dev unless VELMOR_DEVICE_ROOT names
// another folder, which is how tests and the bench keep away from real devices.
//
// A probe tells a port's state without blocking, without taking a controlling terminal and
// without writing: absent (no such path, not a terminal, or no hardware behind it), in use
// (locked by another program or by this one, busy, the system console, a terminal: /dev/tty or
// some session's controlling terminal), no permission, or free. A console or a terminal is told
// by its device number, whatever the path that names it, and never opened: a shell's terminal
// is no serial line, and a link to a pseudo-terminal that has gone may lead to one once the
// kernel hands its number out again. It also finds where the path leads: a comN link to a
// /dev/serial/by-id link to /dev/ttyUSB0 names all three, so that a port list can tell the user
// which adapter a number is. The OS-specific half lives in PortMapLinux.cpp and PortMapWindows.cpp.
//
// Opening a port does not probe it first: a probe is an open of its own (on a real line a DTR
// pulse, and a moment in which another program can take the port), so the port component asks
// only what can be told without opening (BeforeOpening) and lets its one open tell an absent
// port from one in use.
//
// On Windows a port also carries the name the system's device list gives it, the one Device
// Manager shows ("USB Serial Port (COM5)"); the list is read once for each build of a port list.
#pragma once

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace velmor {

enum class PortState { Absent, Free, InUse, NoPermission, SystemConsole };

struct PortProbe {
    int Number = 0;
    QString Device; // the path the number names, empty for a number out of range
    PortState State = PortState::Absent;
    // The link Device points at when that is itself a link (a /dev/serial/by-id name), else
    // empty.
    QString Through;
    // The device node the path resolves to, empty when it resolves to nothing.
    QString Target;
    // In use because this program holds it open.
    bool HeldHere = false;
    // In use as some session's controlling terminal (a shell's), never to be opened as a port.
    bool SessionTerminal = false;
    // The system's name for the device ("USB Serial Port (COM5)"), empty where it gives none.
    QString Name;
    // True for a port that exists, whether or not it can be opened now.
    bool Exists() const { return State != PortState::Absent; }
    // For a port list's tooltip: "/dev/ttyUSB0 (free)", or for a link every path it leads
    // through, "…/ports/com3 → /dev/serial/by-id/usb-FTDI…-port0 → /dev/ttyUSB0 (in use by
    // this program)"; a port with a system name goes by it: "USB Serial Port (COM5) (free)".
    QString Describe() const;
};

// What probes made together, as for one build of a port list, learn once and share: on Linux
// the devices the kernel writes its console to (/sys/class/tty/console/active), this process's
// own controlling terminal, and the controlling terminals of every session, read from /proc at
// the first character device met that nothing else refuses, rather than once for each. Each
// device number is kept as major << 32 | minor.
struct SharedProbeFacts {
    bool ConsolesRead = false;
    std::vector<std::uint64_t> Consoles;
    bool OwnTerminalRead = false;
    bool OwnTerminal = false; // this process has a controlling terminal
    bool TerminalsRead = false;
    std::vector<std::uint64_t> Terminals;
    std::vector<int> TerminalHolders; // beside Terminals, a process each was found in
    // A port list's builds keep each node's verdict on the sessions from one build to the next
    // (RoleOfDevice) and walk /proc only for a node that may have changed since.
    bool KeepVerdicts = false;
    std::uint64_t WalkStamp = 0; // when this build's walk began, on the kept verdicts' clock
    // On Windows the system's device list of ports: each device path with its name.
    bool NamesRead = false;
    std::vector<std::pair<QString, QString>> Names;
};

class PortMap {
public:
    static constexpr int MaxComPorts = 40;

    PortMap(QString portFolder, QString deviceRoot);

    // The map of this process: the port folder of XDG_CONFIG_HOME and the device root. The
    // first call reads the environment, and says on standard error, in one line, why the port
    // folder cannot be read if it exists but cannot; later calls find the same map and say
    // nothing, so the list's every rebuild does not repeat it.
    static const PortMap& Current();
    // Replaces the map of this process (tests point it at folders of their own).
    static void SetCurrent(const PortMap& map);
    // Forgets the map of this process: the next Current() reads the environment, as at start.
    static void ForgetCurrent();
    static PortMap FromEnvironment();

    // Why the port folder exists but cannot be read ("Permission denied", "not a folder"),
    // empty when it can be read or is not there at all, which is the usual case.
    QString FolderProblem() const;

    const QString& PortFolder() const { return portFolder_; }
    const QString& DeviceRoot() const { return deviceRoot_; }

    // The device path COM `number` names, or an empty string outside 1 to 40.
    QString DevicePath(int number) const;
    // Without `shared` a probe learns everything afresh, as opening a port must.
    PortProbe Probe(int number, SharedProbeFacts* shared = nullptr) const;
    // What opening COM `number` must know first, learnt without opening it: Absent where
    // nothing that could be a serial line is there, SystemConsole or SessionTerminal for a
    // device never to be opened, and otherwise Free, which only the open itself can confirm.
    PortProbe BeforeOpening(int number) const;

private:
    QString portFolder_;
    QString deviceRoot_;
};

// The OS half: what is found at a device path.
struct DeviceFinding {
    PortState State = PortState::Absent;
    QString Target;               // the device node the path resolves to, empty when none
    bool HeldHere = false;        // in use because this process holds the device's lock
    bool SessionTerminal = false; // in use as a session's controlling terminal
    QString Name;                 // the system's name for the device, empty where none
};
DeviceFinding ProbeDevice(const QString& path, SharedProbeFacts* shared = nullptr);
// A probe of a port named by its device path rather than a number (Number 0), as a command
// line names one.
PortProbe ProbePath(const QString& path, SharedProbeFacts* shared = nullptr);
// What is found at a device path without opening it (see PortMap::BeforeOpening).
DeviceFinding LookAtDevice(const QString& path);
PortProbe BeforeOpeningPath(const QString& path);
// Why `folder` exists but cannot be read; empty when it can be, or does not exist.
QString UnreadableFolder(const QString& folder);
#ifndef Q_OS_WIN
// What a character device is by its number (st_rdev), told without opening it, whatever path
// names it: the system console (5:1 /dev/console, a virtual console 4:0-63, or a device the
// kernel writes its console to), a terminal (5:0 /dev/tty in a process that has a controlling
// terminal, or any session's controlling terminal, of whatever kind), /dev/tty in a process
// without one (which every open fails with ENXIO: there is nothing there), or none of these.
// What `facts` lacks is read when it is first needed (the sessions' terminals last, as the
// costliest); a test hands them in as data, marked read.
//
// A port list (facts with KeepVerdicts) does not walk every process on each build: a node's
// verdict is kept, and the walk made again only for a node that may have changed since. A node
// found to be a terminal is confirmed on each build by the process it was found in (its
// /proc/PID/stat alone), and walked again when that one has let go. A node found to be none is
// watched (inotify) from before the walk that found it so: it is walked again when anything but
// the list's own probe opens it, when its device node is made anew (a pseudo-terminal's number
// handed out again) or when a link leads elsewhere. What that cannot see: a process that held
// the node open before the list first saw it (or opened it in the moment the probe holds it)
// and later makes it its session's terminal by TIOCSCTTY on that descriptor, with no open. The
// list shows such a node free until the next walk; opening a port never keeps a verdict (it
// walks /proc afresh), so the port component refuses it all the same.
enum class TerminalRole { None, SystemConsole, Terminal, NoTerminal };
TerminalRole RoleOfDevice(unsigned major, unsigned minor, SharedProbeFacts& facts);
#endif
// Takes an advisory lock on an open device so that other velmor programs and probes see it
// in use; returns false when someone else holds it. (On Windows the open itself excludes.)
bool LockOpenDevice(int fd);
#ifdef Q_OS_WIN
// Windows does not tell who holds a port: the device half records the ports this process has
// open, and a probe finds them there without opening them.
void NoteDeviceHeld(const QString& path, bool held);
#endif

} // namespace velmor
