// Reading a serial line's non-blocking descriptor on the event loop, for the Linux device
// halves. A read notifier of its own takes whatever waits into a buffer in one read() and calls
// Readable straight from its event, with no signal in between; the device's reads then copy
// from that buffer. A read that finds the end of the line, or an error other than "try again",
// means the device is gone: Lost is called once and nothing more is read until Start again.
//
// Stop may be called from inside Readable (a handler that closes its port): the notifier is
// then only turned off, and goes once its own event has returned.
#pragma once

#include "platform/serial/SerialDevice.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace velmor {

class DescriptorReader {
public:
    // `notify` belongs to the device and outlives the reader.
    explicit DescriptorReader(const SerialDevice::Notifications& notify);
    ~DescriptorReader();
    DescriptorReader(const DescriptorReader&) = delete;
    DescriptorReader& operator=(const DescriptorReader&) = delete;

    // Starts reading `fd`, which the caller keeps open until Stop.
    void Start(int fd);
    // Stops reading and drops what waits in the buffer.
    void Stop() noexcept;
    bool Started() const { return notifier_ != nullptr; }

    int BytesWaiting() const { return static_cast<int>(end_ - begin_); }
    // Takes up to `count` waiting bytes; returns how many it took.
    int Read(void* destination, int count);
    void Clear() { begin_ = end_ = 0; }

private:
    class Notifier;
    void takeWaiting();

    const SerialDevice::Notifications& notify_;
    int fd_ = -1;
    std::unique_ptr<Notifier> notifier_, retired_;
    bool delivering_ = false;
    // Kept between reads and grown when a read finds it full, so steady traffic allocates
    // nothing.
    std::vector<char> storage_ = std::vector<char>(SerialDevice::InputQueueSize);
    std::size_t begin_ = 0, end_ = 0;
};

} // namespace velmor
