// What a device path holds, on Windows, where COM n is the system's own \\.\COMn. An open that
// shares with no one tells the states apart, and is closed at once: it succeeds on a free port;
// it is refused with ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION while another program holds
// the port, and with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND where there is none. As on
// Linux, a name that opens but is no serial device (it has no line settings to read) is absent.
// Who holds a port in use is not told by Windows, so the device half records the ports this
// process holds, and those are never opened by a probe: they are in use by this program.
//
// Each port is named as Device Manager names it, from the system's device list of the Ports
// class: the device's friendly name ("USB Serial Port (COM5)"), matched to its COM number by the
// PortName value of the device's registry key. The list is read once for each build of a port
// list; a port the list does not name (a virtual port of some drivers, and every port under
// Wine, whose device list has no ports) keeps its device path.
#include "platform/serial/PortMap.h"

#include <QMutex>
#include <QStringList>

#include <algorithm>

#include <windows.h>
// After windows.h: the device class GUIDs, defined in this file.
#include <initguid.h>
// After initguid.h, which makes devguid.h define them.
#include <devguid.h>
#include <setupapi.h>

namespace velmor {

namespace {

struct HeldPorts {
    QMutex mutex;
    QStringList paths;
};
HeldPorts& Held() {
    static HeldPorts held;
    return held;
}

bool HeldHere(const QString& path) {
    HeldPorts& held = Held();
    const QMutexLocker lock(&held.mutex);
    return held.paths.contains(path, Qt::CaseInsensitive);
}

// A string property of a device, empty where it has none.
QString DeviceProperty(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t text[256] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, &type,
                                             reinterpret_cast<BYTE*>(text), sizeof text - 2,
                                             nullptr) ||
        type != REG_SZ)
        return {};
    return QString::fromWCharArray(text);
}

// The port name ("COM5") in the device's own registry key, empty where it has none.
QString PortName(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    const HKEY key =
        ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t text[64] = {};
    DWORD type = 0, size = sizeof text - 2;
    const bool read = ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                                         reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
                      type == REG_SZ;
    ::RegCloseKey(key);
    return read ? QString::fromWCharArray(text) : QString();
}

// Every present device of the Ports class that has a port name and a friendly name, as its
// device path with that name.
std::vector<std::pair<QString, QString>> PortNames() {
    std::vector<std::pair<QString, QString>> names;
    const HDEVINFO devices =
        ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return names;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        const QString port = PortName(devices, device);
        const QString name = DeviceProperty(devices, device, SPDRP_FRIENDLYNAME);
        if (!port.isEmpty() && !name.isEmpty())
            names.emplace_back(QStringLiteral("\\\\.\\") + port, name);
    }
    ::SetupDiDestroyDeviceInfoList(devices);
    return names;
}

QString NameOf(const QString& path, SharedProbeFacts* shared) {
    SharedProbeFacts own;
    SharedProbeFacts& facts = shared ? *shared : own;
    if (!facts.NamesRead) {
        facts.Names = PortNames();
        facts.NamesRead = true;
    }
    const auto found = std::find_if(facts.Names.begin(), facts.Names.end(), [&](const auto& entry) {
        return entry.first.compare(path, Qt::CaseInsensitive) == 0;
    });
    return found == facts.Names.end() ? QString() : found->second;
}

} // namespace

DeviceFinding ProbeDevice(const QString& path, SharedProbeFacts* shared) {
    DeviceFinding found; // the name is the device: there is no node it leads to
    found.Name = NameOf(path, shared);
    if (HeldHere(path)) {
        found.State = PortState::InUse;
        found.HeldHere = true;
        return found;
    }
    const HANDLE port =
        ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                      0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port != INVALID_HANDLE_VALUE) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (::GetCommState(port, &dcb))
            found.State = PortState::Free;
        ::CloseHandle(port);
        return found;
    }
    switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        found.State = PortState::InUse;
        break;
    default:
        // The port is there but cannot be opened now (its driver busy, a Bluetooth port whose
        // partner is away): it is listed, and opening it says it cannot be used.
        found.State = PortState::InUse;
        break;
    }
    return found;
}

// Windows has no console or session terminal among its COM ports, and whether one is there
// only an open can tell.
DeviceFinding LookAtDevice(const QString&) {
    DeviceFinding found;
    found.State = PortState::Free;
    return found;
}

void NoteDeviceHeld(const QString& path, bool held) {
    HeldPorts& ports = Held();
    const QMutexLocker lock(&ports.mutex);
    ports.paths.removeAll(path);
    if (held)
        ports.paths.append(path);
}

// No folder is read on Windows.
QString UnreadableFolder(const QString&) {
    return {};
}

// The open that shares with no one is the lock: there is nothing to add to it.
bool LockOpenDevice(int) {
    return true;
}

} // namespace velmor
