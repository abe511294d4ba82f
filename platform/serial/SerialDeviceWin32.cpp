// The device half on Win32, for Windows. COM n is opened once, as \\.\COMn for overlapped I/O,
// shared with no one; the open's error tells an absent port (no such file or path, or a name
// with no line settings) from one in use, and the port is set from the line settings through
// its DCB. A one-byte overlapped ReadFile is always pending: it completes when a byte arrives,
// and then ClearCommError tells how many more wait in the driver, which a second read takes, so
// the bytes move into our own input buffer and Readable follows. That second read waits at most
// ReadWaitMs: a driver that claims more than it holds gets its read cancelled, and what did arrive
// is kept. Written bytes wait in our own queue and leave with one overlapped WriteFile at a time.
// Each operation's completion reaches the window's thread through Qt's QWinEventNotifier on its
// event; there are no threads of our own. A read that fails means the device is gone (a USB adapter
// pulled shows ERROR_OPERATION_ABORTED, ERROR_BAD_COMMAND, ERROR_ACCESS_DENIED,
// ERROR_DEVICE_REMOVED or ERROR_GEN_FAILURE; after any other failure a new read would only fail
// again), unless it was a line error, which ClearCommError reports and clears. Some USB drivers
// never fail the pending read; a write failing with one of those errors is then the loss. Closing
// cancels what runs and waits for it at most CancelWaitMs.
#include "platform/serial/PortMap.h"
#include "platform/serial/SerialDevice.h"

#include <QByteArray>
#include <QWinEventNotifier>

#include <algorithm>

#include <windows.h>

namespace velmor {

namespace {

// How long the read of bytes the driver says it holds may wait for them.
constexpr DWORD ReadWaitMs = 100;
// How long closing waits for a cancelled operation to end.
constexpr DWORD CancelWaitMs = 1000;

// The errors that tell the device has gone away.
bool DeviceGone(DWORD error) {
    switch (error) {
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
        return true;
    default:
        return false;
    }
}

// Waits at most `ms` for `overlapped` to end; one still running is cancelled and waited for
// likewise. False when it failed, or runs on even so.
bool Bounded(HANDLE port, OVERLAPPED* overlapped, DWORD& bytes, DWORD ms) {
    bytes = 0;
    if (::GetOverlappedResultEx(port, overlapped, &bytes, ms, FALSE))
        return true;
    const DWORD error = ::GetLastError();
    if (error != WAIT_TIMEOUT && error != ERROR_IO_INCOMPLETE && error != ERROR_IO_PENDING)
        return false;
    ::CancelIoEx(port, overlapped);
    return ::GetOverlappedResultEx(port, overlapped, &bytes, ms, FALSE) ||
           ::GetLastError() == ERROR_OPERATION_ABORTED;
}

// `line` applied to `dcb` field by field, for raw bytes; false for a value the DCB cannot hold.
bool ApplyLineSettings(const LineSettings& line, DCB& dcb) {
    dcb.BaudRate = static_cast<DWORD>(line.BaudRate);
    dcb.ByteSize = static_cast<BYTE>(line.DataBits);
    switch (line.Parity) {
    case LineParity::None:
        dcb.Parity = NOPARITY;
        dcb.fParity = FALSE;
        break;
    }
    switch (line.StopBits) {
    case 1:
        dcb.StopBits = ONESTOPBIT;
        break;
    case 2:
        dcb.StopBits = TWOSTOPBITS;
        break;
    default:
        return false;
    }
    switch (line.FlowControl) {
    case LineFlowControl::None:
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        break;
    }
    dcb.fDtrControl = line.RaiseDtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = line.RaiseRts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    // No byte is replaced or dropped, and a line error does not stop the reading.
    dcb.fBinary = TRUE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    return true;
}

// One overlapped operation: its OVERLAPPED, its manual-reset event, and the notifier that hands
// the event to the window's thread. The notifier leaves the event signalled, so every path that
// ends with nothing pending resets it; otherwise it would fire again at once.
class Operation {
public:
    explicit Operation(std::function<void()> done)
        : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), notifier_(event_) {
        notifier_.setEnabled(false);
        QObject::connect(&notifier_, &QWinEventNotifier::activated, &notifier_,
                         [done = std::move(done)] { done(); });
    }
    ~Operation() {
        notifier_.setEnabled(false);
        if (event_)
            ::CloseHandle(event_);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    bool Usable() const { return event_ != nullptr; }
    void Watch(bool on) { notifier_.setEnabled(on); }
    OVERLAPPED* Begin() {
        overlapped_ = {};
        overlapped_.hEvent = event_;
        return &overlapped_;
    }
    OVERLAPPED* Overlapped() { return &overlapped_; }
    // True when the operation has ended (its result in `bytes`, or its error in GetLastError);
    // false while it runs on.
    bool Ended(HANDLE port, DWORD& bytes, bool& succeeded) {
        succeeded = ::GetOverlappedResult(port, &overlapped_, &bytes, FALSE);
        // Wine tells of a running operation with ERROR_IO_PENDING.
        if (!succeeded &&
            (::GetLastError() == ERROR_IO_INCOMPLETE || ::GetLastError() == ERROR_IO_PENDING))
            return false;
        Pending = false;
        return true;
    }
    // Waits, for a bounded time, for a cancelled operation to end, so that the system no longer
    // writes into it.
    void Finish(HANDLE port) {
        DWORD bytes = 0;
        if (Pending)
            ::GetOverlappedResultEx(port, &overlapped_, &bytes, CancelWaitMs, FALSE);
        Pending = false;
        Idle();
    }
    void Idle() { ::ResetEvent(event_); }

    bool Pending = false;

private:
    HANDLE event_;
    QWinEventNotifier notifier_;
    OVERLAPPED overlapped_{};
};

class Win32SerialDevice final : public SerialDevice {
public:
    explicit Win32SerialDevice(Notifications notifications)
        : notify_(std::move(notifications)), read_([this] { received(); }),
          write_([this] { sent(); }) {}
    ~Win32SerialDevice() override { Close(); }

    OpenResult Open(const QString& path, const LineSettings& line) override {
        failure_.clear();
        if (!read_.Usable() || !write_.Usable())
            return failed(OpenResult::CantOpen);
        port_ = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()),
                              GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        if (port_ == INVALID_HANDLE_VALUE) {
            switch (::GetLastError()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                return failed(OpenResult::NoSuchPort);
            default: // held by another program (access denied, sharing), or its driver busy
                return failed(OpenResult::CantOpen);
            }
        }
        lost_ = writeLost_ = false;
        // A name that opens but has no line settings to read is no serial device; asked before
        // anything is set on it.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(port_, &dcb))
            return fail(OpenResult::NoSuchPort);
        // No time-outs: a read waits for as many bytes as it asks for, which are one byte to
        // learn that some arrived, then those the driver holds; a write completes whole.
        COMMTIMEOUTS timeouts{};
        if (!::SetCommTimeouts(port_, &timeouts))
            return fail(OpenResult::TimeoutsRefused);
        // The driver's own queues, as the port asks for them; a driver may refuse sizes it
        // cannot give.
        if (!::SetupComm(port_, InputQueueSize, OutputQueueSize))
            return fail(OpenResult::BuffersRefused);
        if (!ApplyLineSettings(line, dcb) || !::SetCommState(port_, &dcb))
            return fail(OpenResult::LineSettingsRefused);
        ::PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        read_.Watch(true);
        write_.Watch(true);
        if (!startRead())
            return fail(OpenResult::CantOpen);
        path_ = path;
        NoteDeviceHeld(path_, true);
        return OpenResult::Opened;
    }

    QString OpenFailure() const override { return failure_; }

    void Close() noexcept override {
        if (port_ == INVALID_HANDLE_VALUE)
            return;
        read_.Watch(false);
        write_.Watch(false);
        ::CancelIoEx(port_, nullptr);
        read_.Finish(port_);
        write_.Finish(port_);
        ::CloseHandle(port_);
        port_ = INVALID_HANDLE_VALUE;
        if (!path_.isEmpty())
            NoteDeviceHeld(path_, false);
        path_.clear();
        input_.clear();
        sending_.clear();
        output_.clear();
    }

    bool IsOpen() const override { return port_ != INVALID_HANDLE_VALUE; }
    int BytesWaiting() const override { return static_cast<int>(input_.size()); }

    int Read(void* destination, int count) override {
        const int taken = std::min(count, BytesWaiting());
        std::copy_n(input_.constData(), taken, static_cast<char*>(destination));
        input_.remove(0, taken);
        return taken;
    }

    bool Write(const void* data, int count) override {
        if (port_ == INVALID_HANDLE_VALUE || lost_)
            return false;
        output_.append(static_cast<const char*>(data), count);
        if (!write_.Pending)
            startWrite();
        return true;
    }

    int BytesQueued() const override { return static_cast<int>(sending_.size() + output_.size()); }

    void Purge() override {
        if (port_ != INVALID_HANDLE_VALUE)
            ::PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        input_.clear();
        output_.clear();
    }

private:
    // The system's reason, taken before anything else can replace it.
    OpenResult failed(OpenResult result) {
        failure_ = qt_error_string(static_cast<int>(::GetLastError()));
        return result;
    }
    OpenResult fail(OpenResult result) {
        failed(result);
        Close();
        return result;
    }

    bool startRead() {
        if (!::ReadFile(port_, &first_, 1, nullptr, read_.Begin()) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return false;
        read_.Pending = true;
        return true;
    }

    // Takes the `count` bytes the driver says it holds into the input buffer; they should be
    // there, so the wait ends at once, and it is bounded for a driver that claims too many.
    bool readHeld(DWORD count) {
        const qsizetype at = input_.size();
        input_.resize(at + count);
        DWORD got = 0;
        const bool read = (::ReadFile(port_, input_.data() + at, count, nullptr, read_.Begin()) ||
                           ::GetLastError() == ERROR_IO_PENDING) &&
                          Bounded(port_, read_.Overlapped(), got, ReadWaitMs);
        input_.resize(at + std::min(got, count));
        return read;
    }

    void received() {
        if (!read_.Pending)
            return read_.Idle();
        DWORD got = 0;
        bool succeeded = false;
        if (!read_.Ended(port_, got, succeeded))
            return;
        DWORD lineErrors = 0;
        COMSTAT status{};
        const bool cleared = ::ClearCommError(port_, &lineErrors, &status);
        if (!succeeded && (!cleared || lineErrors == 0))
            return lose();
        const qsizetype before = input_.size();
        if (succeeded && got == 1)
            input_.append(first_);
        if (cleared && status.cbInQue > 0 && !readHeld(status.cbInQue))
            return lose();
        if (!startRead())
            return lose();
        if (input_.size() > before)
            notify_.Readable();
    }

    void startWrite() {
        sending_.swap(output_);
        output_.clear();
        if (::WriteFile(port_, sending_.constData(), static_cast<DWORD>(sending_.size()), nullptr,
                        write_.Begin()) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            write_.Pending = true;
            return;
        }
        sending_.clear();
        if (DeviceGone(::GetLastError())) {
            // Told from the event loop, as every loss is.
            writeLost_ = true;
            write_.Pending = true;
            ::SetEvent(write_.Overlapped()->hEvent);
            return;
        }
        write_.Idle();
    }

    void sent() {
        if (!write_.Pending)
            return write_.Idle();
        DWORD bytes = 0;
        bool succeeded = false;
        if (writeLost_) {
            writeLost_ = false;
            write_.Pending = false;
            write_.Idle();
            return lose();
        }
        if (!write_.Ended(port_, bytes, succeeded))
            return;
        sending_.clear();
        // Some USB drivers never fail the pending read when the adapter is pulled.
        if (!succeeded && DeviceGone(::GetLastError())) {
            write_.Idle();
            return lose();
        }
        if (!output_.isEmpty())
            startWrite();
        else
            write_.Idle();
    }

    // Told once; nothing runs on until the device is closed.
    void lose() {
        if (lost_)
            return;
        lost_ = true;
        read_.Idle();
        read_.Watch(false);
        write_.Watch(false);
        output_.clear();
        notify_.Lost();
    }

    Notifications notify_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    QString path_; // the open port's, recorded as held by this process
    Operation read_, write_;
    char first_ = 0;
    bool lost_ = false, writeLost_ = false;
    QByteArray input_, sending_, output_;
    QString failure_;
};

} // namespace

std::unique_ptr<SerialDevice> SerialDevice::Make(Notifications notifications) {
    return std::make_unique<Win32SerialDevice>(std::move(notifications));
}

} // namespace velmor
