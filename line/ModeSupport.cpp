/*
 * Sends the port component's errors to Fail for as long as a ModeLoop lives, and opens a port
 * given by number or path. OpenPort reports failure by throwing, so the catch block decides
 * between another try and a final message.
 */
#include "line/ModeSupport.h"

#include "line/LineSupport.h"
#include "platform/serial/ErrorPath.h"
#include "platform/serial/PortMap.h"

#include <QFile>

#include <exception>

namespace velmor::line {

ModeLoop::ModeLoop() {
    SetErrorSink([](const QString&, const QString& text) { Fail(text.toStdString()); });
}

ModeLoop::~ModeLoop() {
    SetErrorSink({});
}

std::optional<std::string> OpenNamedPort(TAfComPort& port, const std::string& name,
                                         std::string* said, std::chrono::milliseconds wait,
                                         int signalFd) {
    const std::optional<int> number = ComNumber(name);
    if (number) {
        port.SetComNumber(static_cast<quint16>(*number));
    } else {
        port.SetDevicePath(QFile::decodeName(name.c_str()));
    }
    // The deadline is set once, before the first try; with the default wait of zero it has passed
    // by the first failure, so the port is tried just once.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        try {
            port.OpenPort();
            break;
        } catch (const std::exception& error) {
            const std::string raised = error.what();
            // Absence is known only by how the exception's text begins: if that wording changes,
            // --wait stops retrying and WhyAbsent is no longer asked.
            const bool absent = raised.rfind("Invalid port", 0) == 0;
            if (absent && std::chrono::steady_clock::now() < until && signalFd >= 0 &&
                PauseUnlessSignalled(signalFd, LookAgainMs))
                continue;
            // An absent port is said by what stands at its path, as the listener says it.
            const std::string device =
                number ? QFile::encodeName(PortMap::Current().DevicePath(*number)).toStdString()
                       : name;
            std::string why = port.OpenFailure().toStdString();
            if (absent && !device.empty())
                why = device + " is not a serial port: " + WhyAbsent(device);
            const std::string message = raised + (why.empty() ? std::string() : ": " + why);
            Fail(message);
            if (said)
                *said = message;
            return std::nullopt;
        }
    }
    if (!number)
        return name;
    // Asked only after the open succeeded, so the name shows the device the port reports.
    const std::string device = QFile::encodeName(port.OpenDevice()).toStdString();
    return "COM " + std::to_string(*number) + " (" + device + ")";
}

} // namespace velmor::line
