// An experimental device half for Linux on a raw termios descriptor, measured beside
// QSerialPort's: velmor-bench-emulator-termios is the emulator's window on it, in place of the
// one the programs ship (SerialDeviceQt.cpp). It does no more than a reply needs: one socket
// notifier for reading, which takes what waits into a buffer of its own in one read(); a write
// straight to the descriptor, with what the device cannot take yet queued behind a write
// notifier that is on only while the queue holds bytes. It takes the same advisory lock as the
// shipped half, but no lock file, and leaves the modem lines alone.
#include "platform/posix/Descriptor.h"
#include "platform/posix/Pty.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/SerialDevice.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace velmor {

namespace {

class TermiosDevice final : public SerialDevice {
public:
    explicit TermiosDevice(Notifications notifications) : notify_(std::move(notifications)) {}
    ~TermiosDevice() override { Close(); }

    OpenResult Open(const QString& path, const LineSettings& line) override {
        failure_.clear();
        const QByteArray device = QFile::encodeName(QFileInfo(path).canonicalFilePath());
        fd_ = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            failure_ = QString::fromLocal8Bit(std::strerror(errno));
            return OpenResult::CantOpen;
        }
        if (!LockOpenDevice(fd_)) {
            failure_ = QStringLiteral("another process holds the device's lock");
            Close();
            return OpenResult::CantOpen;
        }
        try {
            // The module's line is the only one there is: 38400 8N1, no flow control.
            (void)line;
            posix::SetRawLine(fd_, B38400);
        } catch (const std::system_error& error) {
            failure_ = QString::fromLocal8Bit(error.what());
            Close();
            return OpenResult::LineSettingsRefused;
        }
        readable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(readable_.get(), &QSocketNotifier::activated, readable_.get(),
                         [this] { takeWaiting(); });
        writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        writable_->setEnabled(false);
        QObject::connect(writable_.get(), &QSocketNotifier::activated, writable_.get(),
                         [this] { drain(); });
        return OpenResult::Opened;
    }

    QString OpenFailure() const override { return failure_; }

    void Close() noexcept override {
        readable_.reset();
        writable_.reset();
        received_.clear();
        queued_.clear();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        lost_ = false;
    }

    bool IsOpen() const override { return fd_ >= 0; }
    int BytesWaiting() const override { return static_cast<int>(received_.size()); }

    int Read(void* destination, int count) override {
        const int taken = std::min(count, BytesWaiting());
        std::memcpy(destination, received_.data(), static_cast<size_t>(taken));
        received_.erase(received_.begin(), received_.begin() + taken);
        return taken;
    }

    bool Write(const void* data, int count) override {
        if (fd_ < 0 || lost_)
            return false;
        const char* bytes = static_cast<const char*>(data);
        if (queued_.empty()) {
            const auto taken =
                static_cast<int>(posix::WriteWhatFits(fd_, bytes, static_cast<std::size_t>(count)));
            bytes += taken;
            count -= taken;
        }
        queued_.insert(queued_.end(), bytes, bytes + count);
        writable_->setEnabled(!queued_.empty());
        return true;
    }

    int BytesQueued() const override { return static_cast<int>(queued_.size()); }

    void Purge() override {
        received_.clear();
        queued_.clear();
        if (writable_)
            writable_->setEnabled(false);
        if (fd_ >= 0)
            ::tcflush(fd_, TCIOFLUSH);
    }

private:
    void drain() {
        const auto taken =
            static_cast<long>(posix::WriteWhatFits(fd_, queued_.data(), queued_.size()));
        queued_.erase(queued_.begin(), queued_.begin() + taken);
        writable_->setEnabled(!queued_.empty());
    }

    void takeWaiting() {
        char chunk[InputQueueSize];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            received_.insert(received_.end(), chunk, chunk + n);
            notify_.Readable();
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // The far end is gone (EOF or EIO): told once, and nothing more until closed.
        lost_ = true;
        readable_->setEnabled(false);
        writable_->setEnabled(false);
        notify_.Lost();
    }

    Notifications notify_;
    int fd_ = -1;
    bool lost_ = false;
    std::unique_ptr<QSocketNotifier> readable_, writable_;
    std::vector<char> received_, queued_;
    QString failure_;
};

} // namespace

std::unique_ptr<SerialDevice> SerialDevice::Make(Notifications notifications) {
    return std::make_unique<TermiosDevice>(std::move(notifications));
}

} // namespace velmor
