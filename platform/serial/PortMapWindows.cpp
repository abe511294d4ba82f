// What a device path holds, on Windows, where COM n is the system's own \\.\COMn. An open that
// shares with no one tells the states apart, and is closed at once: it succeeds on a free port;
// it is refused with ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION while another program holds
// the port, and with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND where there is none. As on
// Linux, a name that opens but is no serial device (it has no line settings to read) is absent.
// Who holds a port in use is not told: Windows does not say.
#include "platform/serial/PortMap.h"

#include <windows.h>

namespace velmor {

DeviceFinding ProbeDevice(const QString& path, SharedProbeFacts*) {
    DeviceFinding found; // the name is the device: there is no node it leads to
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

// No folder is read on Windows.
QString UnreadableFolder(const QString&) {
    return {};
}

// The open that shares with no one is the lock: there is nothing to add to it.
bool LockOpenDevice(int) {
    return true;
}

} // namespace velmor
