// The device half on QSerialPort, for Linux. QSerialPort opens the device, takes its lock,
// sets the line and keeps the output queue; its write buffer has no limit (the component keeps
// the 2048-byte bound), and on a device that went away it reports ResourceError, which the
// component stops at the first. A write with nothing queued goes to the descriptor at once;
// only what the device cannot take yet waits in QSerialPort's buffer, so a reply costs no write
// notification and no extra turn of the event loop.
//
// Reading is done here, on QSerialPort's descriptor: QSerialPort's own read notifier is turned
// off once the port is open, and a DescriptorReader takes what waits in one read() and hands it
// to the component. A reply then passes no QIODevice buffer, no second copy and no readyRead
// signal, which keeps the path from a request to its reply short enough to stay at the event
// loop's own cost. Should a Qt ever open the port without that notifier, the bytes are read
// through QSerialPort as before.
//
// It is built as a module of its own, loaded on the first Open (SerialDeviceModule.h), so that
// QtSerialPort and libudev are not loaded while a window starts.
//
// QSerialPort closes the device before it removes its lock file (/var/lock/LCK..pts_N). When
// its descriptor is the last hold on a pseudo-terminal whose other end is gone, closing it frees
// the number, which the kernel hands to the next pseudo-terminal made anywhere at once; a
// program opening that one in the instant before the lock file goes finds it held by a live
// process and is refused. So the device half keeps a second descriptor of the device across
// QSerialPort's close, and the number stays taken until the lock file is gone.
#include "platform/posix/Descriptor.h"
#include "platform/serial/DescriptorReader.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/SerialDevice.h"
#include "platform/serial/SerialDeviceModule.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velmor {

namespace {

class QtSerialDevice final : public SerialDevice {
public:
    explicit QtSerialDevice(Notifications notifications) : notify_(std::move(notifications)) {
        QObject::connect(&port_, &QSerialPort::readyRead, &port_, [this] { notify_.Readable(); });
        QObject::connect(&port_, &QSerialPort::bytesWritten, &port_, [this] {
            if (port_.bytesToWrite() == 0)
                queuedInPort_ = false;
        });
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
        const QString device = QFileInfo(path).canonicalFilePath();
        port_.setPortName(device);
        port_.clearError();
        failure_.clear();
        if (!port_.open(QIODevice::ReadWrite)) {
            failure_ = port_.errorString();
            const QSerialPort::SerialPortError error = port_.error();
            if (error == QSerialPort::DeviceNotFoundError || nothingBehind(device, error))
                return OpenResult::NoSuchPort;
            // Refused with the permission to open it: its lock file or an exclusive open.
            if (error == QSerialPort::PermissionError &&
                ::access(QFile::encodeName(device).constData(), R_OK | W_OK) == 0)
                failure_ = QStringLiteral("in use by another program (%1)").arg(failure_);
            return OpenResult::CantOpen;
        }
        if (!LockOpenDevice(static_cast<int>(port_.handle()))) {
            failure_ = QStringLiteral("in use by another program, which holds the device's lock");
            closePort();
            return OpenResult::CantOpen;
        }
        if (!applyLineSettings(line)) {
            failure_ = port_.errorString();
            closePort();
            return OpenResult::LineSettingsRefused;
        }
        port_.clearError();
        fd_ = static_cast<int>(port_.handle());
        readHere();
        return OpenResult::Opened;
    }

    QString OpenFailure() const override { return failure_; }

    void Close() noexcept override {
        if (!port_.isOpen())
            return;
        port_.clear(QSerialPort::AllDirections);
        closePort();
    }

    bool IsOpen() const override { return fd_ >= 0; }
    int BytesWaiting() const override {
        return reader_.Started() ? reader_.BytesWaiting()
                                 : static_cast<int>(port_.bytesAvailable());
    }
    int Read(void* destination, int count) override {
        if (reader_.Started())
            return reader_.Read(destination, count);
        return static_cast<int>(port_.read(static_cast<char*>(destination), count));
    }

    bool Write(const void* data, int count) override {
        if (fd_ < 0)
            return false;
        const char* bytes = static_cast<const char*>(data);
        // With nothing queued, the bytes go to the device at once, and what it takes never
        // passes QSerialPort's buffer: a write there arms its write notifier, which costs the
        // event loop one more turn after every reply just to find the buffer empty. Behind a
        // queue they must wait their turn, so that bytes leave in the order written.
        if (!queuedInPort_) {
            const int taken =
                static_cast<int>(posix::WriteWhatFits(fd_, bytes, static_cast<std::size_t>(count)));
            bytes += taken;
            count -= taken;
            if (count == 0)
                return true;
        }
        // The rest waits in QSerialPort's queue, which drains it as the device takes more, and
        // meets whatever error the device has the way every queued write does.
        queuedInPort_ = true;
        return port_.write(bytes, count) == count;
    }

    int BytesQueued() const override {
        return queuedInPort_ ? static_cast<int>(port_.bytesToWrite()) : 0;
    }
    void Purge() override {
        reader_.Clear();
        port_.clear(QSerialPort::AllDirections);
        queuedInPort_ = false;
        port_.clearError();
    }

private:
    // Whether an open that QSerialPort could not make failed for want of anything behind the
    // node: a pseudo-terminal its master never unlocked (EIO), /dev/tty in a process without a
    // controlling terminal (ENXIO), an adapter pulled out (ENODEV). QSerialPort tells these
    // apart from a port in use only by its error text, so a failure it calls a resource or
    // unknown error is asked again of the node, read-only, which on such a node fails the same
    // way and opens nothing.
    static bool nothingBehind(const QString& path, QSerialPort::SerialPortError error) {
        if (error != QSerialPort::ResourceError && error != QSerialPort::UnknownError)
            return false;
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
        return errno == EIO || errno == ENXIO || errno == ENODEV || errno == ENOENT;
    }

    // Turns QSerialPort's read notifier off and reads its descriptor here in its place.
    void readHere() {
        for (QSocketNotifier* notifier :
             port_.findChildren<QSocketNotifier*>(Qt::FindDirectChildrenOnly)) {
            if (notifier->type() != QSocketNotifier::Read)
                continue;
            notifier->setEnabled(false);
            reader_.Start(fd_);
            return;
        }
    }

    void closePort() {
        reader_.Stop();
        queuedInPort_ = false;
        fd_ = -1;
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
    DescriptorReader reader_{notify_};
    // The descriptor while the port is open, -1 else; and whether QSerialPort's queue may hold
    // bytes (true whenever it might, so it is asked then). A reply behind an empty queue then
    // touches nothing of QSerialPort, which keeps its path short: about 1% of the reply time
    // on one CPU, measured in paired runs against a half that asks QSerialPort each time.
    int fd_ = -1;
    bool queuedInPort_ = false;
    QString failure_;
};

} // namespace

} // namespace velmor

// The module's one entry point (SerialDeviceModule.h).
extern "C" __attribute__((visibility("default"))) velmor::SerialDevice*
VELMOR_SERIAL_DEVICE_FACTORY(velmor::SerialDevice::Notifications* notifications) {
    return new velmor::QtSerialDevice(std::move(*notifications));
}
