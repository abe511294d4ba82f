#include "tests/support/TestSupport.h"

#include "platform/posix/ChildProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor::testing {

// `done` is called again on each turn and may do work of its own, as the reads in PtyPair do. It
// is asked before the clock, so a condition that already holds returns without turning the loop.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    QElapsedTimer clock;
    clock.start();
    QTimer wake; // so that waiting for events wakes to look again at least every millisecond
    wake.start(1);
    while (!done()) {
        // One last look after the deadline catches what the final turn of events brought.
        if (clock.elapsed() > deadline.count())
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

std::optional<std::vector<std::vector<std::string>>> ReadCsv(const std::string& path,
                                                             std::string& error) {
    // Each row a JSON array: the fields come back exactly, line ends and quotes included.
    static const char* const script = "import csv, json, sys\n"
                                      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                      "    rows = list(csv.reader(f, strict=True))\n"
                                      "json.dump(rows, sys.stdout)\n";
    posix::ChildProcess python("/usr/bin/python3", {"-c", script, path}, {},
                               posix::ChildProcess::Stderr::Pipe);
    // Output is read to its end before the wait: a child blocked on a full pipe could not exit.
    if (!python.Out().ReadToEnd(std::chrono::seconds(20)) ||
        !python.Err().ReadToEnd(std::chrono::seconds(5))) {
        error = "python3 did not end";
        return std::nullopt;
    }
    const std::optional<int> status = python.Wait(std::chrono::seconds(5));
    // A quote out of place or an unreadable file ends Python with a traceback and a non-zero
    // status, so the error text is Python's own.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        error = python.Err().Rest();
        return std::nullopt;
    }
    // json.dump escapes everything beyond ASCII, so the locale's encoding cannot alter a field. An
    // empty file arrives as [] and gives no rows, not an error.
    QJsonParseError parsed{};
    const QJsonDocument json =
        QJsonDocument::fromJson(QByteArray::fromStdString(python.Out().Rest()), &parsed);
    if (parsed.error != QJsonParseError::NoError) {
        error = parsed.errorString().toStdString();
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    for (const QJsonValue& row : json.array()) {
        // Added before its fields, so a blank CSV line stays as a row without fields.
        rows.emplace_back();
        for (const QJsonValue& field : row.toArray())
            rows.back().push_back(field.toString().toStdString());
    }
    return rows;
}

PtyPair::PtyPair() : slavePath_(QString::fromLocal8Bit(pty_.SlavePath().c_str())) {}

// A write may take only part of the bytes; `done` counts those taken and the next call goes on
// from there.
void PtyPair::Write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(pty_.Master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The line is full: turning the loop lets a reader in this process empty it.
            WaitUntil([] { return false; }, 1ms);
        } else {
            throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
        }
    }
}

Bytes PtyPair::Read(std::size_t count, std::chrono::milliseconds deadline) {
    Bytes got;
    WaitUntil(
        [&] {
            Byte chunk[4096];
            // Asks for no more than is still missing, so later bytes stay queued for the next
            // call: for 5000 bytes, at most 4096, then 904 if all those came.
            const ssize_t n =
                ::read(pty_.Master(), chunk, std::min(sizeof chunk, count - got.size()));
            if (n > 0)
                got.insert(got.end(), chunk, chunk + n);
            return got.size() >= count;
        },
        deadline);
    // Shorter than `count` when the deadline passed first, so the caller has to compare the size.
    return got;
}

// The condition never holds, so this takes the whole of `quiet` even when bytes come early;
// arriving bytes do not extend it.
Bytes PtyPair::Drain(std::chrono::milliseconds quiet) {
    Bytes got;
    WaitUntil(
        [&] {
            Byte chunk[4096];
            const ssize_t n = ::read(pty_.Master(), chunk, sizeof chunk);
            if (n > 0)
                got.insert(got.end(), chunk, chunk + n);
            return false;
        },
        quiet);
    return got;
}

// Two pipes tie the processes together: the child sends one byte on `ready` to say whether it
// holds the device, then waits on `release` for end of file. The constructor thus returns only
// once the device is held.
HeldElsewhere::HeldElsewhere(const QString& device, How how) {
    // Encoded before the fork, because allocating memory in the child could deadlock.
    const QByteArray path = QFile::encodeName(device);
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    child_ = ::fork();
    if (child_ == 0) { // only calls that are safe after fork() in a process with threads
        // Nothing of this process's own stays open in the holder: an inherited descriptor
        // would keep the locks this process takes alive after it lets go of them.
        const unsigned low = static_cast<unsigned>(std::min(ready[1], release[0]));
        // The child keeps its two pipe ends and descriptors 0 to 2. With ready 3,4 and release 5,6
        // it keeps 4 and 5: the calls close 3, nothing between, and 6 upwards. Closing 6 matters
        // most: with its own copy of the writing end open, the child would never see end of file.
        const unsigned high = static_cast<unsigned>(std::max(ready[1], release[0]));
        ::close_range(3, low - 1, 0);
        ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0U, 0);
        char held = 0;
        if (how == How::Locked) {
            // The lock belongs to this open file, so `fd` stays open until the child exits.
            const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
        } else {
            // A session leader without a terminal takes the first one it opens.
            const int fd = ::setsid() > 0 ? ::open(path.constData(), O_RDWR | O_NONBLOCK) : -1;
            held = fd >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0 ? 1 : 0;
        }
        (void)!::write(ready[1], &held, 1);
        char end;
        (void)!::read(release[0], &end, 1); // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 0;
    // The parent's copy of the writing end is closed by now, so a child that dies early gives end
    // of file here instead of a hang.
    const bool told = child_ > 0 && ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!told || !held) {
        // A constructor that throws gets no destructor call, so the child and the pipe are
        // released by hand.
        letGo();
        throw std::runtime_error("could not hold " + path.toStdString() + " in another process");
    }
}

HeldElsewhere::~HeldElsewhere() {
    letGo();
}

// The pipe must close before the wait, since the child exits only on that end of file. Resetting
// both members makes a second call harmless.
void HeldElsewhere::letGo() {
    if (release_ >= 0)
        ::close(release_);
    release_ = -1;
    if (child_ > 0)
        ::waitpid(child_, nullptr, 0);
    child_ = -1;
}

PortFolder::PortFolder() {
    QDir(dir_.path()).mkpath(QStringLiteral("ports"));
    QDir(dir_.path()).mkpath(QStringLiteral("empty-device-root"));
    PortMap::SetCurrent(PortMap(dir_.path() + QStringLiteral("/ports"),
                                dir_.path() + QStringLiteral("/empty-device-root")));
}

// Runs before `dir_` is removed, so the map no longer names the folder when it goes. The new map
// has no port folder and a device root that was never made.
PortFolder::~PortFolder() {
    PortMap::SetCurrent(PortMap(QString(), dir_.path() + QStringLiteral("/gone")));
}

QString PortFolder::Folder() const {
    return dir_.path() + QStringLiteral("/ports");
}

void PortFolder::Link(int number, const QString& device) {
    // QFile::link does not replace an existing name, so an earlier link of this number has to go
    // first.
    Unlink(number);
    QFile::link(device, QStringLiteral("%1/com%2").arg(Folder()).arg(number));
}

void PortFolder::Unlink(int number) {
    // Removes the link itself, not the device it points to.
    QFile::remove(QStringLiteral("%1/com%2").arg(Folder()).arg(number));
}

::testing::AssertionResult Opened(TAfComPort& port) {
    try {
        port.OpenPort();
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure()
               << error.what() << ": " << port.OpenFailure().toStdString();
    }
    return ::testing::AssertionSuccess();
}

StandardErrorCapture::StandardErrorCapture() {
    // Text buffered earlier still goes to the old standard error, not into the capture.
    std::fflush(stderr);
    QByteArray name = QFile::encodeName(QDir::tempPath()) + "/velmor-stderr-XXXXXX"; // TMPDIR's
    // mkstemp writes the real name into the buffer. The file is unlinked at once and lives on
    // through its descriptor, so nothing stays behind after a crash.
    file_ = ::mkstemp(name.data());
    if (file_ < 0)
        throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    ::unlink(name.constData());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

StandardErrorCapture::~StandardErrorCapture() {
    // Flushed while the descriptor still leads to the file, so that captured text does not spill
    // onto the real standard error.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
}

QStringList StandardErrorCapture::Lines() const {
    std::fflush(stderr);
    QByteArray text;
    char chunk[4096];
    for (off_t at = 0;;) {
        // Standard error is a duplicate of `file_` and shares its offset; pread leaves that offset
        // alone, so later writes still append. Each call reads again from the start.
        const ssize_t n = ::pread(file_, chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        text.append(chunk, n);
        at += n;
    }
    return QString::fromLocal8Bit(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Keeps the pointer, not a copy: `name` must outlive the scope, as a literal does.
EnvironmentScope::EnvironmentScope(const char* name, const QString& value) : name_(name) {
    if (qEnvironmentVariableIsSet(name))
        previous_ = qgetenv(name);
    qputenv(name, QFile::encodeName(value));
}

EnvironmentScope::~EnvironmentScope() {
    if (previous_)
        qputenv(name_, *previous_);
    else
        qunsetenv(name_);
}

// The sink holds this object's address, so the recorder must stay where it was made until its
// destructor puts the former sink back.
ErrorRecorder::ErrorRecorder()
    : previous_(SetErrorSink([this](const QString& title, const QString& text) {
          Titles << title;
          Texts << text;
      })) {}

ErrorRecorder::~ErrorRecorder() {
    SetErrorSink(previous_);
}

void ExpectPlaced(const QWidget& window, const std::vector<Placement>& placements) {
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.Name);
        auto* widget = window.findChild<QWidget*>(QString::fromLatin1(p.Name));
        // Ends the whole function, so the placements after a missing control are not checked.
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromLatin1(p.Parent));
        EXPECT_EQ(widget->pos(), p.Geometry.topLeft());
        EXPECT_EQ(widget->height(), p.Geometry.height());
        if (!p.SizesToText) {
            EXPECT_EQ(widget->width(), p.Geometry.width());
        }
    }
}

QStringList TabOrder(QWidget* first, const QStringList& names) {
    QStringList order;
    QWidget* w = first;
    // The focus chain is a ring; the limit of 200 steps ends the walk when a name never turns up.
    for (int i = 0; i < 200 && order.size() < names.size(); ++i, w = w->nextInFocusChain()) {
        QString name = w->objectName();
        if (!names.contains(name) && w->parentWidget())
            name = w->parentWidget()->objectName();
        if (names.contains(name) && !order.contains(name))
            order << name;
    }
    return order;
}

Bytes Hex(const char* text) {
    Bytes bytes;
    unsigned value = 0;
    int consumed = 0;
    while (std::sscanf(text, " %2x%n", &value, &consumed) == 1) {
        bytes.push_back(static_cast<Byte>(value));
        text += consumed;
    }
    return bytes;
}

std::string HexText(const Bytes& bytes) {
    std::string text;
    // Room for a space, two digits and the closing null.
    char part[4];
    for (Byte b : bytes) {
        std::snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", b);
        text += part;
    }
    return text;
}

void RunEventLoopFor(std::chrono::milliseconds period) {
    QEventLoop loop;
    QTimer::singleShot(period, &loop, &QEventLoop::quit);
    loop.exec();
}

std::chrono::milliseconds ProcessCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Each time is cut to whole milliseconds before the sum: 900 µs of user and 900 µs of system
    // time give 0.
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; };
    return std::chrono::milliseconds(ms(usage.ru_utime) + ms(usage.ru_stime));
}

::testing::AssertionResult ExitedWith(const std::optional<int>& status, int code) {
    if (!status)
        return ::testing::AssertionFailure() << "still running at the deadline";
    // A child ended by a signal fails for any `code`. The raw status is printed: on Linux exit(3)
    // shows as 768, a SIGKILL as 9.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != code)
        return ::testing::AssertionFailure() << "wait status " << *status;
    return ::testing::AssertionSuccess();
}

} // namespace velmor::testing
