/*
 * Turns each read event on the descriptor into at most one read() and one callback to the device.
 * Start arms the notifier, its event runs takeWaiting, and Read later copies out the bytes held
 * between begin_ and end_.
 */
#include "platform/serial/DescriptorReader.h"

#include <QEvent>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velmor {

class DescriptorReader::Notifier final : public QSocketNotifier {
public:
    Notifier(int fd, DescriptorReader& reader)
        : QSocketNotifier(fd, QSocketNotifier::Read), reader_(reader) {}

protected:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::SockAct)
            return QSocketNotifier::event(event);
        reader_.takeWaiting();
        return true;
    }

private:
    DescriptorReader& reader_;
};

DescriptorReader::DescriptorReader(const SerialDevice::Notifications& notify) : notify_(notify) {}

DescriptorReader::~DescriptorReader() = default;

void DescriptorReader::Start(int fd) {
    Stop();
    fd_ = fd;
    notifier_ = std::make_unique<Notifier>(fd, *this);
}

void DescriptorReader::Stop() noexcept {
    if (notifier_) {
        notifier_->setEnabled(false);
        // Moving it out makes Started() false at once, even while delivering_ defers the deletion.
        retired_ = std::move(notifier_);
        if (!delivering_)
            retired_.reset();
    }
    fd_ = -1;
    Clear();
}

int DescriptorReader::Read(void* destination, int count) {
    // With 10 bytes waiting, a count of 4 takes 4, 20 takes 10 and a negative count takes none.
    const int taken = std::clamp(count, 0, BytesWaiting());
    std::memcpy(destination, storage_.data() + begin_, static_cast<std::size_t>(taken));
    begin_ += static_cast<std::size_t>(taken);
    return taken;
}

void DescriptorReader::takeWaiting() {
    if (begin_ == end_)
        Clear();
    // Room for a whole input queue's worth after what waits: what is left unread is moved to
    // the front first, and the storage grows only when that is not enough.
    constexpr std::size_t least = SerialDevice::InputQueueSize;
    if (storage_.size() - end_ < least) {
        std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        // With storage of exactly `least` and one byte unread, moving cannot make enough room, so
        // the size doubles.
        if (storage_.size() - end_ < least)
            storage_.resize(std::max(storage_.size() * 2, end_ + least));
    }
    const ssize_t n = ::read(fd_, storage_.data() + end_, storage_.size() - end_);
    // The notifier stays on, so waiting data raises another event.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    delivering_ = true;
    if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        notify_.Readable();
    } else {
        // Turned off before Lost, because an ended line stays readable and Lost may call Stop,
        // which empties notifier_.
        notifier_->setEnabled(false);
        notify_.Lost();
    }
    delivering_ = false;
    retired_.reset();
}

} // namespace velmor
