#include "platform/serial/TAfComPort.h"

#include "platform/serial/ErrorPath.h"
#include "protocol/Frames.h"

#include <algorithm>

namespace velmor {

namespace {
TAfComPort::OpeningIndicator& openingIndicator() {
    static TAfComPort::OpeningIndicator current;
    return current;
}

// Shown for as long as the open lasts, whichever way it ends.
class OpeningShown {
public:
    OpeningShown() {
        if (openingIndicator())
            openingIndicator()(true);
    }
    ~OpeningShown() {
        if (openingIndicator())
            openingIndicator()(false);
    }
    OpeningShown(const OpeningShown&) = delete;
    OpeningShown& operator=(const OpeningShown&) = delete;
};
} // namespace

void TAfComPort::SetOpeningIndicator(OpeningIndicator indicator) {
    openingIndicator() = std::move(indicator);
}

TAfComPort::TAfComPort(QObject* parent, const PortMap& map)
    : QObject(parent), map_(map),
      device_(SerialDevice::Make({[this] { deliver(); }, [this] { noticeLoss(); }})) {
    setObjectName(QStringLiteral("AfComPort1"));
}

TAfComPort::~TAfComPort() {
    ClosePort();
}

bool TAfComPort::Active() const {
    return device_->IsOpen();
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
    const OpeningShown hourglass;
    const int number = comNumber_;
    const bool byPath = !devicePath_.isEmpty();
    // The device is opened once: what that open cannot be allowed to do (reconfigure the
    // machine's console or a session's terminal, open a file for writing) is told without it,
    // and whether the port is absent or in use is told by the open's own failure.
    const PortProbe probe = byPath ? BeforeOpeningPath(devicePath_) : map_.BeforeOpening(number);
    const QString invalid = byPath ? QStringLiteral("Invalid port (%1)").arg(devicePath_)
                                   : QStringLiteral("Invalid port number (COM%1)").arg(number);
    if ((!byPath && number == 0) || !probe.Exists())
        refuseOpen(invalid, probe.Describe());
    const QString cantOpen = byPath ? QStringLiteral("Can't open device %1").arg(devicePath_)
                                    : QStringLiteral("Can't open device COM%1").arg(number);
    if (probe.State == PortState::SystemConsole) {
        refuseOpen(cantOpen,
                   probe.Target + QStringLiteral(" is the system console, never opened as a port"));
    }
    if (probe.SessionTerminal) {
        refuseOpen(cantOpen, probe.Target + QStringLiteral(" is a terminal (/dev/tty or a "
                                                           "session's controlling terminal), "
                                                           "never opened as a port"));
    }

    switch (device_->Open(probe.Device, ModuleLine)) {
    case SerialDevice::OpenResult::Opened:
        break;
    case SerialDevice::OpenResult::NoSuchPort:
        refuseOpen(invalid, device_->OpenFailure());
    case SerialDevice::OpenResult::CantOpen:
        refuseOpen(cantOpen, device_->OpenFailure());
    case SerialDevice::OpenResult::TimeoutsRefused:
        refuseOpen(QStringLiteral("Error setting timeouts"), device_->OpenFailure());
    case SerialDevice::OpenResult::BuffersRefused:
        refuseOpen(QStringLiteral("Error initializing buffers"), device_->OpenFailure());
    case SerialDevice::OpenResult::LineSettingsRefused:
        refuseOpen(QStringLiteral("Error setting parameters from DCB"), device_->OpenFailure());
    }
    // A closed port receives nothing: whatever a virtual line held for it while it was closed
    // is not this connection's.
    device_->Purge();
    openDevice_ = probe.Device;
    openFailure_.clear();
    losing_ = false;
}

void TAfComPort::refuseOpen(const QString& message, const QString& why) {
    openFailure_ = why;
    throw ComponentError(message);
}

void TAfComPort::ClosePort() noexcept {
    if (!Active())
        return;
    device_->Close();
    openDevice_.clear();
    losing_ = false;
}

int TAfComPort::OutputFree() const {
    if (!Active())
        return 0;
    return std::max<int>(0, OutputQueueSize - device_->BytesQueued());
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
    if (!device_->Write(data, count))
        raise(QStringLiteral("Write data error [requested: %1, free: %2]").arg(count).arg(free));
}

void TAfComPort::ReadBytes(void* destination, int count) {
    if (count <= 0)
        return;
    if (!Active() || device_->Read(destination, count) != count)
        raise(QStringLiteral("Read data error"));
}

void TAfComPort::deliver() {
    if (!Active() || losing_)
        return;
    // The device announces no more data until this returns, so an error box that a handler
    // raises must not open in here: it is shown once this has returned.
    const ReceiveNotification notification;
    const int count = device_->BytesWaiting();
    if (OnDataRecived)
        OnDataRecived(this, count);
    emit DataRecived(this, count);
}

void TAfComPort::noticeLoss() {
    if (!Active() || losing_)
        return;
    // The device is inside its own notification here; close it once that has returned.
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
