// An experimental device half for Linux on a raw termios descriptor, measured beside
// QSerialPort's: velmor-bench-emulator-termios is the emulator's window on it, in place of the
// one the programs ship (SerialDeviceQt.cpp). It reads as the shipped half does (a
// DescriptorReader on the descriptor), and in place of QSerialPort it opens, sets the line and
// queues writes itself: a write goes straight to the descriptor, with what the device cannot
// take yet queued behind a write notifier that is on only while the queue holds bytes. It takes
// the same advisory lock as the shipped half, but no lock file, and leaves the modem lines
// alone.
#include "platform/posix/Descriptor.h"
#include "platform/posix/Pty.h"
#include "platform/serial/DescriptorReader.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/SerialDevice.h"

#include <QFileInfo>
#include <QSocketNotifier>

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
        reader_.Start(fd_);
        writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        writable_->setEnabled(false);
        QObject::connect(writable_.get(), &QSocketNotifier::activated, writable_.get(),
                         [this] { drain(); });
        return OpenResult::Opened;
    }

    QString OpenFailure() const override { return failure_; }

    void Close() noexcept override {
        reader_.Stop();
        writable_.reset();
        queued_.clear();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool IsOpen() const override { return fd_ >= 0; }
    int BytesWaiting() const override { return reader_.BytesWaiting(); }
    int Read(void* destination, int count) override { return reader_.Read(destination, count); }

    bool Write(const void* data, int count) override {
        if (fd_ < 0)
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
        reader_.Clear();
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

    Notifications notify_;
    int fd_ = -1;
    DescriptorReader reader_{notify_};
    std::unique_ptr<QSocketNotifier> writable_;
    std::vector<char> queued_;
    QString failure_;
};

} // namespace

std::unique_ptr<SerialDevice> SerialDevice::Make(Notifications notifications) {
    return std::make_unique<TermiosDevice>(std::move(notifications));
}

} // namespace velmor
