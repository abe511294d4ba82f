// The device half on QSerialPort, for Linux. QSerialPort reads into a buffer of its own and
// announces new bytes with readyRead; its write buffer has no limit (the component keeps the
// 2048-byte bound), and on a device that went away it reports ReadError or ResourceError again
// and again, which the component stops at the first. A write with nothing queued goes to the
// descriptor at once; only what the device cannot take yet waits in QSerialPort's buffer, so a
// reply costs no write notification and no extra turn of the event loop.
//
// QSerialPort closes the device before it removes its lock file (/var/lock/LCK..pts_N). When
// its descriptor is the last hold on a pseudo-terminal whose other end is gone, closing it frees
// the number, which the kernel hands to the next pseudo-terminal made anywhere at once; a
// program opening that one in the instant before the lock file goes finds it held by a live
// process and is refused. So the device half keeps a second descriptor of the device across
// QSerialPort's close, and the number stays taken until the lock file is gone.
#include "platform/posix/Descriptor.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/SerialDevice.h"

#include <QFileInfo>
#include <QSerialPort>

#include <fcntl.h>
#include <unistd.h>

namespace velmor {

namespace {

class QtSerialDevice final : public SerialDevice {
public:
    explicit QtSerialDevice(Notifications notifications) : notify_(std::move(notifications)) {
        QObject::connect(&port_, &QSerialPort::readyRead, &port_, [this] { notify_.Readable(); });
        QObject::connect(&port_, &QSerialPort::errorOccurred, &port_,
                         [this](QSerialPort::SerialPortError error) {
                             if (error == QSerialPort::ReadError ||
                                 error == QSerialPort::ResourceError)
                                 notify_.Lost();
                         });
    }

    ~QtSerialDevice() override { Close(); }

    OpenResult Open(const QString& path, const LineSettings& line) override {
        // The lock QSerialPort takes is named after the device, so open the device itself, not
        // the link that names it: two links to one device then exclude each other.
        port_.setPortName(QFileInfo(path).canonicalFilePath());
        port_.clearError();
        failure_.clear();
        if (!port_.open(QIODevice::ReadWrite)) {
            failure_ = port_.errorString();
            return port_.error() == QSerialPort::DeviceNotFoundError ? OpenResult::NoSuchPort
                                                                     : OpenResult::CantOpen;
        }
        if (!LockOpenDevice(static_cast<int>(port_.handle()))) {
            failure_ = QStringLiteral("another process holds the device's lock");
            closePort();
            return OpenResult::CantOpen;
        }
        if (!applyLineSettings(line)) {
            failure_ = port_.errorString();
            closePort();
            return OpenResult::LineSettingsRefused;
        }
        port_.clearError();
        return OpenResult::Opened;
    }

    QString OpenFailure() const override { return failure_; }

    void Close() noexcept override {
        if (!port_.isOpen())
            return;
        port_.clear(QSerialPort::AllDirections);
        closePort();
    }

    bool IsOpen() const override { return port_.isOpen(); }
    int BytesWaiting() const override { return static_cast<int>(port_.bytesAvailable()); }
    int Read(void* destination, int count) override {
        return static_cast<int>(port_.read(static_cast<char*>(destination), count));
    }

    bool Write(const void* data, int count) override {
        if (!port_.isOpen())
            return false;
        const char* bytes = static_cast<const char*>(data);
        // With nothing queued, the bytes go to the device at once, and what it takes never
        // passes QSerialPort's buffer: a write there arms its write notifier, which costs the
        // event loop one more turn after every reply just to find the buffer empty. Behind a
        // queue they must wait their turn, so that bytes leave in the order written.
        if (port_.bytesToWrite() == 0) {
            const int taken = static_cast<int>(posix::WriteWhatFits(
                static_cast<int>(port_.handle()), bytes, static_cast<std::size_t>(count)));
            bytes += taken;
            count -= taken;
            if (count == 0)
                return true;
        }
        // The rest waits in QSerialPort's queue, which drains it as the device takes more, and
        // meets whatever error the device has the way every queued write does.
        return port_.write(bytes, count) == count;
    }

    int BytesQueued() const override { return static_cast<int>(port_.bytesToWrite()); }
    void Purge() override {
        port_.clear(QSerialPort::AllDirections);
        port_.clearError();
    }

private:
    void closePort() {
        const int held = ::fcntl(static_cast<int>(port_.handle()), F_DUPFD_CLOEXEC, 0);
        port_.close();
        if (held >= 0)
            ::close(held);
    }

    bool applyLineSettings(const LineSettings& line) {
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

    Notifications notify_;
    QSerialPort port_;
    QString failure_;
};

} // namespace

std::unique_ptr<SerialDevice> SerialDevice::Make(Notifications notifications) {
    return std::make_unique<QtSerialDevice>(std::move(notifications));
}

} // namespace velmor
