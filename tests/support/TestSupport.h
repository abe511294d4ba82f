// What the tests share: pseudo-terminal pairs linked into a port folder of the test's own (the
// default device families pointed at an empty folder, so no real device is ever reached), an
// error sink that records what the operator would have seen, and waiting on events with a
// generous deadline instead of sleeping.
#pragma once

#include "platform/posix/Pty.h"
#include "platform/serial/ErrorPath.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/TAfComPort.h"
#include "protocol/Frames.h"

#include <QRect>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '{' << texts.join(QStringLiteral("\", \"")).toStdString() << '}';
}
QT_END_NAMESPACE

namespace velmor::testing {

using Bytes = std::vector<Byte>;
using namespace std::chrono_literals;

// Turns the event loop until `done` holds or `deadline` passes; returns `done()`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s);

// One pseudo-terminal (platform/posix/Pty.h) turned by the event loop: the test holds the
// master (the far end of the line); the slave is the device a program opens. The slave starts
// raw, as a serial line is.
class PtyPair {
public:
    PtyPair();

    const QString& SlavePath() const { return slavePath_; }
    void Write(const Bytes& bytes);
    // Reads what arrives within `deadline` until `count` bytes came, turning the event loop.
    Bytes Read(std::size_t count, std::chrono::milliseconds deadline = 5s);
    // Everything that arrives while the event loop turns for `quiet`.
    Bytes Drain(std::chrono::milliseconds quiet = 50ms);
    // Closes the far end: to the program, the device is gone.
    void CloseMaster() { pty_.CloseMaster(); }
    // Closes the test's own hold on the slave, so only the program keeps it open.
    void CloseSlave() { pty_.CloseSlave(); }
    int MasterFd() const { return pty_.Master(); }
    int SlaveFd() const { return pty_.Slave(); }

private:
    posix::Pty pty_;
    QString slavePath_;
};

// Another process that holds `device` open until this is destroyed: locked, as another program
// using the port would; or as the controlling terminal of a session of its own (setsid, then
// an open without O_NOCTTY), as a shell holds the terminal it runs in.
class HeldElsewhere {
public:
    enum class How { Locked, AsSessionTerminal };
    explicit HeldElsewhere(const QString& device, How how = How::Locked);
    ~HeldElsewhere();
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    int Pid() const { return child_; }

private:
    void letGo();
    int child_ = -1;
    int release_ = -1; // closing it lets the holder go
};

// A port folder and an empty device root of the test's own, installed as the process's map.
class PortFolder {
public:
    PortFolder();
    ~PortFolder();
    // Links COM `number` to `device`.
    void Link(int number, const QString& device);
    void Unlink(int number);
    QString Folder() const;

private:
    QTemporaryDir dir_;
};

// Opens `port`; when it cannot, the failure says the component's text and the system's reason
// ("Can't open device COM1: Permission error while locking the device"). Use as
// ASSERT_TRUE(Opened(port)).
::testing::AssertionResult Opened(TAfComPort& port);

// A child's wait status as a test wants it: ended through exit(CODE) before the deadline
// (nothing when it was still running then).
::testing::AssertionResult ExitedWith(const std::optional<int>& status, int code);

// What this process writes to standard error while one lives (the descriptor itself, so that
// C stdio, Qt's messages and raw writes are all caught).
class StandardErrorCapture {
public:
    StandardErrorCapture();
    ~StandardErrorCapture();
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
    // Everything written so far, split into lines.
    QStringList Lines() const;

private:
    int saved_ = -1;
    int file_ = -1;
};

// An environment variable set for the life of the scope, then put back as it was (unset when it
// was unset), also when the test fails on the way.
class EnvironmentScope {
public:
    EnvironmentScope(const char* name, const QString& value);
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> previous_;
};

// Records every error shown while it lives.
class ErrorRecorder {
public:
    ErrorRecorder();
    ~ErrorRecorder();
    QStringList Texts;
    QStringList Titles;

private:
    ErrorSink previous_;
};

// Where a control of a window stands, as its stored layout gives it.
struct Placement {
    const char* Name;
    const char* Parent;
    QRect Geometry;
    bool SizesToText; // a label that sizes itself to its caption: its width follows the font
};
// Checks every control of `window` against `placements`.
void ExpectPlaced(const QWidget& window, const std::vector<Placement>& placements);
// The names met along the focus chain from `first`, in order, of those in `names`; a control
// inside a composite one (the edit of a spin edit) counts as its parent.
QStringList TabOrder(QWidget* first, const QStringList& names);

// Bytes from a text like "AB CD 01 FF 88".
Bytes Hex(const char* text);
std::string HexText(const Bytes& bytes);

// The rows of a CSV file as Python's csv module reads them (strict: a quote out of place fails),
// each a list of fields; nothing, with `error` set, when it cannot be read. The reader is
// another program's, so a writer's fault is not repeated in the reading.
std::optional<std::vector<std::vector<std::string>>> ReadCsv(const std::string& path,
                                                             std::string& error);

// Runs the event loop, blocking between events, for `period`.
void RunEventLoopFor(std::chrono::milliseconds period);

// CPU time (user + system) this process has used so far.
std::chrono::milliseconds ProcessCpuTime();

} // namespace velmor::testing
