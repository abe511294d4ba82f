/*
 * Bytes reaching the pty master are moved by a socket notifier into a queue that ReadBytes
 * empties, while Received keeps the full history. Nothing arrives unless the event loop turns.
 */
#include "tests/support/FarEnd.h"

#include <stdexcept>
#include <unistd.h>

namespace velmor::testing {

FarEnd::FarEnd(PtyPair& pty)
    : pty_(pty),
      notifier_(std::make_unique<QSocketNotifier>(pty.MasterFd(), QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        Byte chunk[4096];
        const ssize_t n = ::read(pty_.MasterFd(), chunk, sizeof chunk);
        if (n <= 0)
            return;
        waiting_.insert(waiting_.end(), chunk, chunk + n);
        Received.insert(Received.end(), chunk, chunk + n);
        // The count covers bytes left from earlier calls too: 3 unread and 2 new announce 5.
        if (OnData)
            OnData(static_cast<int>(waiting_.size()));
    });
}

void FarEnd::ReadBytes(void* destination, int count) {
    // Checked before a byte is taken, so a refused read leaves the queue whole.
    if (count > static_cast<int>(waiting_.size()))
        throw std::runtime_error("far end: read past what is waiting");
    auto* out = static_cast<Byte*>(destination);
    for (int i = 0; i < count; ++i) {
        out[i] = waiting_.front();
        waiting_.pop_front();
    }
}

void FarEnd::WriteBytes(const void* data, int count) {
    const auto* bytes = static_cast<const Byte*>(data);
    pty_.Write(Bytes(bytes, bytes + count));
}

} // namespace velmor::testing
