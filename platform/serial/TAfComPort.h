// The serial port component: one port, on the window's thread, on the device half of this OS
// (platform/serial/SerialDevice.h).
//
// ComNumber picks the port through the port map; OpenPort opens it at 38400 baud, 8 data bits,
// no parity, one stop bit, no flow control, with DTR and RTS raised where the device has modem
// lines. A system console or a session's terminal is refused as a port in use is, unopened.
// Received bytes are announced to the OnDataRecived handler (Sender, Count) with the count of all
// bytes waiting; the handler takes them with ReadBytes. Like every component event it holds one
// handler, called straight from the device's notification, so that a reply leaves without a
// signal's dispatch in between; anything else that watches the port connects to DataRecived,
// emitted after the handler with the same count. WriteBytes copies into an output queue of 2048
// bytes and returns at once. Failures raise a ComponentError with the component's fixed texts.
// An error a data-received handler raises is shown once the notification has returned, so that
// delivery goes on while its box is open.
//
// When the device goes away (a USB adapter pulled, the far end of a pseudo-terminal closed) the
// device half reports a read or resource error, and may go on reporting it. This component
// stops at the first: it closes the port, emits PortLost so that its window can disconnect, and
// shows "Read data error" once.
//
// A command line names a port by its device path as well as by number (SetDevicePath); the
// component's texts then name the path where they name COMn. The hourglass shown while a device
// opens belongs to the window half, which installs it (SetOpeningIndicator), so that a program
// without windows links no window system.
#pragma once

#include "platform/serial/PortMap.h"
#include "platform/serial/SerialDevice.h"
#include "protocol/Frames.h"
#include "protocol/SerialLine.h"

#include <QObject>

#include <functional>
#include <memory>

namespace velmor {

class TAfComPort : public QObject, public SerialLine {
    Q_OBJECT
public:
    static constexpr int OutputQueueSize = SerialDevice::OutputQueueSize;

    explicit TAfComPort(QObject* parent = nullptr, const PortMap& map = PortMap::Current());
    ~TAfComPort() override;

    quint16 ComNumber() const { return comNumber_; }
    void SetComNumber(quint16 number);
    // Names the port by its device path in place of its number; an empty path goes back to
    // the number. Takes effect at the next OpenPort.
    void SetDevicePath(const QString& path) { devicePath_ = path; }

    // Runs with true before a device is opened and with false once the open is over.
    using OpeningIndicator = std::function<void(bool opening)>;
    static void SetOpeningIndicator(OpeningIndicator indicator);

    void OpenPort();
    void ClosePort() noexcept;
    bool Active() const;

    void WriteBytes(const void* data, int count) override;
    void ReadBytes(void* destination, int count) override;

    // Room left in the output queue; 0 while closed.
    int OutputFree() const;
    // The device path the open port's number names, empty while closed.
    QString OpenDevice() const { return openDevice_; }
    // Why the last OpenPort failed, in the system's words where it gave any (the component's
    // own texts say only which port); empty after one that succeeded.
    QString OpenFailure() const { return openFailure_; }

    std::function<void(QObject* Sender, int Count)> OnDataRecived;

signals:
    void DataRecived(QObject* Sender, int Count);
    // The open port failed under the program and has been closed.
    void PortLost();

private:
    QString joined(const QString& message) const;
    [[noreturn]] void raise(const QString& message) const;
    [[noreturn]] void refuseOpen(const QString& message, const QString& why);
    void deliver();
    void noticeLoss();
    void finishLoss();

    PortMap map_;
    std::unique_ptr<SerialDevice> device_;
    quint16 comNumber_ = 0;
    QString devicePath_;
    QString openDevice_;
    QString openFailure_;
    bool losing_ = false;
};

} // namespace velmor
