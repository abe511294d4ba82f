// The device half on QSerialPort, for Linux. QSerialPort opens the device, takes its lock,
// sets the line and keeps the output queue; its write buffer has no limit (the component keeps
// the 2048-byte bound), and on a device that went away it reports ResourceError, which the
// component stops at the first. A write with nothing queued goes to the descriptor at once;
// only what the device cannot take yet waits in QSerialPort's buffer, so a reply costs no write
// notification and no extra turn of the event loop.
//
// Reading is done here, on QSerialPort's descriptor: QSerialPort's own read notifier is turned
// off once the port is open, and ours takes what waits straight into the device's buffer in
// one read() and hands it to the component. A reply then passes no QIODevice buffer, no second
// copy and no readyRead signal, which keeps the path from a request to its reply short enough
// to stay at the event loop's own cost. A read that finds the end of the line or an error other
// than "try again" means the device is gone. Should a Qt ever open the port without that
// notifier, the bytes are read through QSerialPort as before.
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

#include <QEvent>
#include <QFileInfo>
#include <QSerialPort>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace velmor {

namespace {

// A read notifier that calls its handler from its own event, without a signal in between.
class ReadNotifier final : public QSocketNotifier {
public:
    ReadNotifier(int fd, std::function<void()> handler)
        : QSocketNotifier(fd, QSocketNotifier::Read), handler_(std::move(handler)) {}

protected:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::SockAct)
            return QSocketNotifier::event(event);
        handler_();
        return true;
    }

private:
    std::function<void()> handler_;
};

// Received bytes between the read that took them and the component's read of them. The storage
// is kept and grows when a read finds it full, so steady traffic allocates nothing.
class ReceiveBuffer {
public:
    int Size() const { return static_cast<int>(end_ - begin_); }
    void Clear() { begin_ = end_ = 0; }
    // Room for at least `least` more bytes at the end.
    char* Room(std::size_t least, std::size_t& room) {
        if (begin_ == end_)
            begin_ = end_ = 0;
        if (storage_.size() - end_ < least) {
            std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            if (storage_.size() - end_ < least)
                storage_.resize(std::max(storage_.size() * 2, end_ + least));
        }
        room = storage_.size() - end_;
        return storage_.data() + end_;
    }
    void Filled(std::size_t count) { end_ += count; }
    int Take(void* destination, int count) {
        const int taken = std::min(count, Size());
        std::memcpy(destination, storage_.data() + begin_, static_cast<std::size_t>(taken));
        begin_ += static_cast<std::size_t>(taken);
        return taken;
    }

private:
    std::vector<char> storage_ = std::vector<char>(SerialDevice::InputQueueSize);
    std::size_t begin_ = 0, end_ = 0;
};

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
        return readable_ ? received_.Size() : static_cast<int>(port_.bytesAvailable());
    }
    int Read(void* destination, int count) override {
        if (readable_)
            return received_.Take(destination, count);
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
        received_.Clear();
        port_.clear(QSerialPort::AllDirections);
        queuedInPort_ = false;
        port_.clearError();
    }

private:
    // Turns QSerialPort's read notifier off and puts ours on its descriptor in its place.
    void readHere() {
        for (QSocketNotifier* notifier :
             port_.findChildren<QSocketNotifier*>(Qt::FindDirectChildrenOnly)) {
            if (notifier->type() != QSocketNotifier::Read)
                continue;
            notifier->setEnabled(false);
            readable_ = std::make_unique<ReadNotifier>(fd_, [this] { takeWaiting(); });
            return;
        }
    }

    void takeWaiting() {
        std::size_t room = 0;
        char* into = received_.Room(InputQueueSize, room);
        const ssize_t n = ::read(fd_, into, room);
        if (n > 0) {
            received_.Filled(static_cast<std::size_t>(n));
            delivering_ = true;
            notify_.Readable();
            delivering_ = false;
            retired_.reset();
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // Told once: nothing more is read until the port is closed.
        readable_->setEnabled(false);
        notify_.Lost();
    }

    void closePort() {
        // A handler may close the port from inside the notifier's own event: the notifier is
        // then only turned off, and goes once that event has returned.
        if (readable_) {
            readable_->setEnabled(false);
            retired_ = std::move(readable_);
            if (!delivering_)
                retired_.reset();
        }
        received_.Clear();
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
    std::unique_ptr<ReadNotifier> readable_, retired_;
    bool delivering_ = false;
    // The descriptor while the port is open, -1 else; and whether QSerialPort's queue may hold
    // bytes, so that a reply behind an empty queue asks QSerialPort nothing.
    int fd_ = -1;
    bool queuedInPort_ = false;
    ReceiveBuffer received_;
    QString failure_;
};

} // namespace

std::unique_ptr<SerialDevice> SerialDevice::Make(Notifications notifications) {
    return std::make_unique<QtSerialDevice>(std::move(notifications));
}

} // namespace velmor
