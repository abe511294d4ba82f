#include "platform/serial/TAfComPort.h"

#include "platform/serial/ErrorPath.h"
#include "protocol/Frames.h"

#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>

#include <algorithm>

namespace velmor {

namespace {
// The hourglass while a device is being opened, where there is a screen to show it on.
class WaitCursor {
public:
    WaitCursor() : shown_(qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (shown_)
            QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    ~WaitCursor() {
        if (shown_)
            QGuiApplication::restoreOverrideCursor();
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    bool shown_;
};
} // namespace

TAfComPort::TAfComPort(QObject* parent, const PortMap& map) : QObject(parent), map_(map) {
    setObjectName(QStringLiteral("AfComPort1"));
    connect(&port_, &QSerialPort::readyRead, this, &TAfComPort::deliver);
    connect(&port_, &QSerialPort::errorOccurred, this, &TAfComPort::noticeError);
}

TAfComPort::~TAfComPort() {
    ClosePort();
}

bool TAfComPort::Active() const {
    return port_.isOpen();
}

void TAfComPort::SetComNumber(quint16 number) {
    if (number == comNumber_)
        return;
    comNumber_ = number;
    if (Active()) {
        ClosePort();
        OpenPort();
    }
}

void TAfComPort::OpenPort() {
    if (Active())
        return;
    WaitCursor hourglass;
    const int number = comNumber_;
    const PortProbe probe = map_.Probe(number);
    if (number == 0 || !probe.Exists())
        throw ComponentError(QStringLiteral("Invalid port number (COM%1)").arg(number));
    const QString cantOpen = QStringLiteral("Can't open device COM%1").arg(number);
    if (probe.State == PortState::SystemConsole)
        throw ComponentError(cantOpen); // never reconfigure the machine's own console

    // The lock the underlying port takes is named after the device, so open the device itself,
    // not the link that names it: two links to one device then exclude each other.
    port_.setPortName(QFileInfo(probe.Device).canonicalFilePath());
    port_.clearError();
    if (!port_.open(QIODevice::ReadWrite))
        throw ComponentError(cantOpen);
    if (!LockOpenDevice(static_cast<int>(port_.handle()))) {
        port_.close();
        throw ComponentError(cantOpen);
    }
    if (!applyLineSettings(ModuleLine)) {
        port_.close();
        throw ComponentError(QStringLiteral("Error setting parameters from DCB"));
    }
    // A closed port receives nothing: whatever a virtual line held for it while it was closed
    // is not this connection's.
    port_.clear(QSerialPort::AllDirections);
    port_.clearError();
    openDevice_ = port_.portName();
    losing_ = false;
}

bool TAfComPort::applyLineSettings(const LineSettings& line) {
    const auto parity = [](LineParity parity) {
        switch (parity) {
        case LineParity::None:
            break;
        }
        return QSerialPort::NoParity;
    };
    const auto flowControl = [](LineFlowControl flow) {
        switch (flow) {
        case LineFlowControl::None:
            break;
        }
        return QSerialPort::NoFlowControl;
    };
    const bool set = port_.setBaudRate(line.BaudRate) &&
                     port_.setDataBits(static_cast<QSerialPort::DataBits>(line.DataBits)) &&
                     port_.setParity(parity(line.Parity)) &&
                     port_.setStopBits(static_cast<QSerialPort::StopBits>(line.StopBits)) &&
                     port_.setFlowControl(flowControl(line.FlowControl));
    // A pseudo-terminal has no modem lines; that is no fault of the line.
    if (set && line.RaiseDtr)
        port_.setDataTerminalReady(true);
    if (set && line.RaiseRts)
        port_.setRequestToSend(true);
    return set;
}

void TAfComPort::ClosePort() noexcept {
    if (!Active())
        return;
    port_.clear(QSerialPort::AllDirections);
    port_.close();
    openDevice_.clear();
    losing_ = false;
}

int TAfComPort::OutputFree() const {
    if (!Active())
        return 0;
    return std::max<int>(0, OutputQueueSize - static_cast<int>(port_.bytesToWrite()));
}

QString TAfComPort::joined(const QString& message) const {
    return QStringLiteral("%1 - %2 ").arg(objectName(), message);
}

void TAfComPort::raise(const QString& message) const {
    throw ComponentError(joined(message));
}

void TAfComPort::WriteBytes(const void* data, int count) {
    const int free = OutputFree();
    if (!Active() || count < 0 || count > free)
        raise(QStringLiteral("Write data error [requested: %1, free: %2]").arg(count).arg(free));
    if (count == 0)
        return;
    if (port_.write(static_cast<const char*>(data), count) != count)
        raise(QStringLiteral("Write data error [requested: %1, free: %2]").arg(count).arg(free));
    // Hand the bytes to the device now rather than on the next turn of the event loop: it
    // never blocks, and the reply leaves as soon as it is built.
    port_.flush();
}

void TAfComPort::ReadBytes(void* destination, int count) {
    if (count <= 0)
        return;
    if (!Active() || port_.read(static_cast<char*>(destination), count) != count)
        raise(QStringLiteral("Read data error"));
}

void TAfComPort::deliver() {
    if (!Active() || losing_)
        return;
    // The underlying port announces no more data until this returns, so an error box that a
    // handler raises must not open in here: it is shown once this has returned.
    const ReceiveNotification notification;
    emit OnDataRecived(this, static_cast<int>(port_.bytesAvailable()));
}

void TAfComPort::noticeError(QSerialPort::SerialPortError error) {
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    if (!Active() || losing_)
        return;
    // The port object is inside its own notification here; close it once that has returned.
    losing_ = true;
    QMetaObject::invokeMethod(this, &TAfComPort::finishLoss, Qt::QueuedConnection);
}

void TAfComPort::finishLoss() {
    if (!losing_)
        return; // closed by its owner in the meantime
    ClosePort();
    emit PortLost();
    ShowError(joined(QStringLiteral("Read data error")));
}

} // namespace velmor
