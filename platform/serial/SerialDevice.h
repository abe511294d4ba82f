// The device half of the port component: one serial device opened by its path, on the window's
// thread, with no threads of its own. The port component (TAfComPort) keeps everything a program
// sees of a port, its texts, its output queue and its loss; each OS has one file behind this
// interface, chosen by the build (on Linux in a module loaded on the first Open,
// SerialDeviceModule.h).
//
// Received bytes wait in the device until they are read. Written bytes go into an output queue
// that the device drains in order on its own, on the event loop. Notifications come from the
// event loop, never from inside a call made on the device: Readable when new bytes have arrived,
// Lost at a read or resource error, which means the device is gone. After Lost the device
// notifies nothing more until it is closed and opened again.
#pragma once

#include "protocol/Frames.h"

#include <QString>

#include <functional>
#include <memory>

namespace velmor {

class SerialDevice {
public:
    // NoSuchPort: nothing is at the path, or what is there is no serial line; CantOpen: the
    // port is there but cannot be had now (in use, no permission).
    enum class OpenResult {
        Opened,
        NoSuchPort,
        CantOpen,
        TimeoutsRefused,
        BuffersRefused,
        LineSettingsRefused
    };
    // The queues of the port: what the system's driver is asked to hold of received bytes, and
    // the output queue the component bounds its writes by (and asks the driver for).
    static constexpr int InputQueueSize = 4096;
    static constexpr int OutputQueueSize = 2048;
    struct Notifications {
        std::function<void()> Readable;
        std::function<void()> Lost;
    };

    // The device of this OS.
    static std::unique_ptr<SerialDevice> Make(Notifications notifications);
    virtual ~SerialDevice() = default;

    // Opens `path` with `line` applied field by field; on any failure the device stays closed.
    virtual OpenResult Open(const QString& path, const LineSettings& line) = 0;
    // Why the last Open failed, in the system's words; empty after one that succeeded.
    virtual QString OpenFailure() const = 0;
    // Drops what is queued both ways and closes; nothing is notified after it.
    virtual void Close() noexcept = 0;
    virtual bool IsOpen() const = 0;

    // Received bytes not yet read.
    virtual int BytesWaiting() const = 0;
    // Takes up to `count` waiting bytes; returns how many it took.
    virtual int Read(void* destination, int count) = 0;
    // Adds `count` bytes to the output queue; false when the device took none of them.
    virtual bool Write(const void* data, int count) = 0;
    // Written bytes the output queue still holds (a system driver's own buffer does not count).
    virtual int BytesQueued() const = 0;
    // Drops what waits both ways, in the device and in the system's driver.
    virtual void Purge() = 0;
};

} // namespace velmor
