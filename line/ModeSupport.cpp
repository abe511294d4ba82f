/*
 * Sends the port component's errors to standard error while a ModeLoop lives, and opens ports by
 * number or path, printing why when that throws.
 */
#include "line/ModeSupport.h"

#include "line/LineSupport.h"
#include "platform/serial/ErrorPath.h"

#include <QFile>

#include <exception>

namespace velmor::line {

ModeLoop::ModeLoop() {
    SetErrorSink([](const QString&, const QString& text) { Fail(text.toStdString()); });
}

ModeLoop::~ModeLoop() {
    SetErrorSink({});
}

std::optional<std::string> OpenNamedPort(TAfComPort& port, const std::string& name) {
    const std::optional<int> number = ComNumber(name);
    if (number) {
        // ComNumber takes at most three digits, so 999 is the largest value this cast meets.
        port.SetComNumber(static_cast<quint16>(*number));
    } else {
        port.SetDevicePath(QFile::decodeName(name.c_str()));
    }
    try {
        port.OpenPort();
    } catch (const std::exception& error) {
        const QString why = port.OpenFailure();
        Fail(error.what() + (why.isEmpty() ? std::string() : ": " + why.toStdString()));
        return std::nullopt;
    }
    if (!number)
        return name;
    // Asked only after the open succeeded, so the name shows the device comN led to.
    const std::string device = QFile::encodeName(port.OpenDevice()).toStdString();
    return "COM " + std::to_string(*number) + " (" + device + ")";
}

} // namespace velmor::line
