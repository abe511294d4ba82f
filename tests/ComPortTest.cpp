#include "platform/serial/TAfComPort.h"
#include "platform/widgets/TAfPortComboBox.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {
QString RaisedBy(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ComponentError& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}
} // namespace

TEST(ComPort, OpenFailuresCarryTheirTextsAndLeaveThePortClosed) {
    PortFolder ports;
    PtyPair held;
    ports.Link(3, held.SlavePath());
    ports.Link(5, ports.Folder() + QStringLiteral("/no-such-device"));
    TAfComPort holder;
    holder.SetComNumber(3);
    ASSERT_TRUE(Opened(holder));

    struct Case {
        quint16 number;
        const char* raised;
    } cases[] = {{0, "Invalid port number (COM0)"},
                 {2, "Invalid port number (COM2)"}, // nothing at COM 2
                 {5, "Invalid port number (COM5)"}, // a link whose device is gone
                 {9, "Invalid port number (COM9)"}, // default family, empty device root
                 {3, "Can't open device COM3"}};    // held by another open
    for (const Case& c : cases) {
        TAfComPort port;
        port.SetComNumber(c.number);
        EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }), QString::fromLatin1(c.raised));
        EXPECT_FALSE(port.Active());
        EXPECT_EQ(port.ComNumber(), c.number);
    }
    EXPECT_EQ(ShownText(QStringLiteral("Can't open device COM3")), "Can't open device COM3.");
    EXPECT_EQ(ShownText(QStringLiteral("Invalid port number (COM0)")),
              "Invalid port number (COM0)");
}

// Opening a port opens its device once: a probe before it would be a second open (on a real
// line a DTR pulse, and a moment in which another program could take the port), so neither an
// open that succeeds nor one refused because another program holds the port opens it twice.
TEST(ComPort, OpeningAPortOpensItsDeviceOnce) {
    PortFolder ports;
    PtyPair free, held;
    ports.Link(1, free.SlavePath());
    ports.Link(2, held.SlavePath());
    HeldElsewhere otherProgram(held.SlavePath());
    struct Case {
        quint16 number;
        const PtyPair& pty;
        const char* raised;
    } cases[] = {{1, free, ""}, {2, held, "Can't open device COM2"}};
    for (const Case& c : cases) {
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Closes are watched too: the kernel folds an event into the unread one before it when
        // they are alike, so two opens in a row would read as one.
        ASSERT_GE(::inotify_add_watch(watch, c.pty.SlavePath().toLocal8Bit().constData(),
                                      IN_OPEN | IN_CLOSE),
                  0);
        TAfComPort port;
        port.SetComNumber(c.number);
        EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }), QString::fromLatin1(c.raised));
        std::vector<std::uint32_t> seen;
        inotify_event events[64];
        const ssize_t got = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got; at += sizeof(inotify_event))
            seen.push_back(events[at / sizeof(inotify_event)].mask);
        // A refused open closes again; one that succeeds keeps the device.
        const std::vector<std::uint32_t> wanted =
            c.raised[0] ? std::vector<std::uint32_t>{IN_OPEN, IN_CLOSE_WRITE}
                        : std::vector<std::uint32_t>{IN_OPEN};
        EXPECT_EQ(seen, wanted) << "COM" << c.number;
        ::close(watch);
    }
}

TEST(ComPort, APathThatIsNotATerminalIsAbsentAndUntouched) {
    PortFolder ports;
    const QString file = ports.Folder() + QStringLiteral("/plain-file");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    ports.Link(4, file);
    EXPECT_EQ(PortMap::Current().Probe(4).State, PortState::Absent);
    TAfComPort port;
    port.SetComNumber(4);
    EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }), "Invalid port number (COM4)");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep");
}

// A character device that is no serial line is told from the kernel's device list, not by
// opening it: it is absent to the port list and to the port component alike.
TEST(ComPort, ACharacterDeviceThatIsNoSerialLineIsAbsentAndNeverOpened) {
    PortFolder ports;
    const char* devices[] = {"/dev/null", "/dev/zero", "/dev/full"};
    for (int i = 0; i < 3; ++i)
        ports.Link(i + 1, QString::fromLatin1(devices[i]));
    // Nothing else here opens /dev/full.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, "/dev/full", IN_OPEN), 0);
    for (quint16 number = 1; number <= 3; ++number) {
        EXPECT_EQ(PortMap::Current().Probe(number).State, PortState::Absent) << devices[number - 1];
        TAfComPort port;
        port.SetComNumber(number);
        EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }),
                  QStringLiteral("Invalid port number (COM%1)").arg(number));
    }
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "/dev/full was opened";
    ::close(watch);
}

TEST(ComPort, ProbeTellsFreeInUseAndAbsent) {
    PortFolder ports;
    PtyPair a, b, c;
    ports.Link(1, a.SlavePath());
    ports.Link(2, b.SlavePath());
    ports.Link(4, c.SlavePath());
    TAfComPort holder;
    holder.SetComNumber(2);
    ASSERT_TRUE(Opened(holder));
    HeldElsewhere otherProgram(c.SlavePath());
    EXPECT_EQ(PortMap::Current().Probe(1).State, PortState::Free);
    EXPECT_EQ(PortMap::Current().Probe(2).State, PortState::InUse);
    EXPECT_EQ(PortMap::Current().Probe(3).State, PortState::Absent);
    EXPECT_EQ(PortMap::Current().Probe(4).State, PortState::InUse);
    // In use either way; the description says whose it is.
    EXPECT_TRUE(PortMap::Current().Probe(2).HeldHere);
    EXPECT_FALSE(PortMap::Current().Probe(4).HeldHere);
    EXPECT_FALSE(PortMap::Current().Probe(1).HeldHere);
    EXPECT_TRUE(PortMap::Current().Probe(2).Describe().endsWith(
        QStringLiteral("(in use by this program)")));
    EXPECT_TRUE(PortMap::Current().Probe(4).Describe().endsWith(QStringLiteral("(in use)")));
    holder.ClosePort();
    EXPECT_EQ(PortMap::Current().Probe(2).State, PortState::Free);
    EXPECT_FALSE(PortMap::Current().Probe(2).HeldHere);
    EXPECT_EQ(PortMap::Current().DevicePath(9),
              PortMap::Current().DeviceRoot() + QStringLiteral("/ttyUSB0"));
    EXPECT_EQ(PortMap::Current().DevicePath(25),
              PortMap::Current().DeviceRoot() + QStringLiteral("/ttyACM0"));
    EXPECT_EQ(PortMap::Current().DevicePath(8),
              PortMap::Current().DeviceRoot() + QStringLiteral("/ttyS7"));
}

// The controlling terminal of process `pid` as /proc/PID/stat gives it (0 for none).
unsigned long TerminalOf(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    unsigned long tty = 0;
    char state;
    long parent, group, session;
    std::sscanf(text.c_str() + text.rfind(')') + 1, " %c %ld %ld %ld %lu", &state, &parent, &group,
                &session, &tty);
    return tty;
}

// A link left behind by a pseudo-terminal that has gone leads, once the kernel hands its number
// out again, to whichever pseudo-terminal got it: here one that a shell of another session holds
// as its terminal. It is listed in use and neither the probe nor the port component opens it.
TEST(ComPort, ASessionsTerminalBehindAReusedNumberIsInUseAndNeverOpened) {
    PortFolder ports;
    ErrorRecorder errors;
    QString number;
    {
        PtyPair first;
        ports.Link(3, first.SlavePath());
        number = first.SlavePath();
    }
    // The kernel hands out the lowest free number: the ones below ours that other processes
    // freed meanwhile are held here until ours comes round, unless another process took it.
    std::vector<std::unique_ptr<PtyPair>> lower;
    std::unique_ptr<PtyPair> reused;
    if (!WaitUntil([&] {
            auto next = std::make_unique<PtyPair>();
            if (next->SlavePath() == number)
                reused = std::move(next);
            else if (lower.size() < 256)
                lower.push_back(std::move(next));
            return reused != nullptr;
        }))
        GTEST_SKIP() << number.toStdString() << " was not handed out again within 5 s";
    HeldElsewhere shell(number, HeldElsewhere::How::AsSessionTerminal);
    ASSERT_NE(TerminalOf(shell.Pid()), 0u) << "the holder took no terminal";

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, number.toLocal8Bit().constData(), IN_OPEN), 0);

    const PortProbe probe = PortMap::Current().Probe(3);
    EXPECT_EQ(probe.State, PortState::InUse);
    EXPECT_TRUE(probe.SessionTerminal);
    EXPECT_FALSE(probe.HeldHere);
    TAfPortComboBox list;
    ASSERT_NE(list.IndexOfPort(3), -1);
    EXPECT_EQ(list.itemData(list.IndexOfPort(3), Qt::ToolTipRole).toString(),
              ports.Folder() + "/com3 → " + number + " (in use (a terminal))");
    TAfComPort port;
    port.SetComNumber(3);
    EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }), "Can't open device COM3");
    EXPECT_FALSE(port.Active());

    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the terminal was opened";
    ::close(watch);
    EXPECT_NE(TerminalOf(shell.Pid()), 0u);
    EXPECT_TRUE(errors.Texts.isEmpty());
}

// Two programs, each with a port folder of its own, open their COM 1 together: the lock each
// takes is named after the device its link leads to, never after the link, which both call com1.
TEST(ComPort, TwoFoldersComOneLinksToTwoDevicesOpenTogether) {
    PtyPair a, b;
    PortFolder first;
    first.Link(1, a.SlavePath());
    const PortMap firstMap = PortMap::Current();
    PortFolder second;
    second.Link(1, b.SlavePath());
    TAfComPort one(nullptr, firstMap), two(nullptr, PortMap::Current());
    one.SetComNumber(1);
    two.SetComNumber(1);
    ASSERT_TRUE(Opened(one));
    ASSERT_TRUE(Opened(two));
    one.WriteBytes("\x01", 1);
    two.WriteBytes("\x02", 1);
    EXPECT_EQ(HexText(a.Read(1)), "01");
    EXPECT_EQ(HexText(b.Read(1)), "02");
}

TEST(ComPort, ComNumberMovesAnOpenPortAndOnlyStoresOnAClosedOne) {
    PortFolder ports;
    PtyPair a, b;
    ports.Link(1, a.SlavePath());
    ports.Link(2, b.SlavePath());
    TAfComPort port;
    port.SetComNumber(1);
    EXPECT_FALSE(port.Active());
    ASSERT_TRUE(Opened(port));
    const QString first = port.OpenDevice();
    port.SetComNumber(1); // the same number: nothing happens
    EXPECT_EQ(port.OpenDevice(), first);
    port.SetComNumber(2);
    EXPECT_TRUE(port.Active());
    EXPECT_NE(port.OpenDevice(), first);
    port.WriteBytes("\x01\x02", 2);
    EXPECT_EQ(HexText(b.Read(2)), "01 02");
    port.ClosePort();
    port.ClosePort(); // never fails
    EXPECT_FALSE(port.Active());
}

TEST(ComPort, ReadsWhatArrivesAndNothingAfterClose) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TAfComPort port;
    Bytes got;
    int calls = 0;
    QObject::connect(&port, &TAfComPort::DataRecived, [&](QObject* sender, int count) {
        EXPECT_EQ(sender, &port);
        ++calls;
        Bytes chunk(static_cast<std::size_t>(count));
        port.ReadBytes(chunk.data(), count);
        got.insert(got.end(), chunk.begin(), chunk.end());
    });
    port.SetComNumber(1);
    ASSERT_TRUE(Opened(port));
    pty.Write(Hex("AB CD 01 FF 88"));
    ASSERT_TRUE(WaitUntil([&] { return got.size() == 5; }));
    EXPECT_EQ(HexText(got), "AB CD 01 FF 88");
    pty.Write(Hex("01 02 03"));
    port.ClosePort();
    const int before = calls;
    RunEventLoopFor(100ms);
    EXPECT_EQ(calls, before);
    Byte one;
    EXPECT_EQ(RaisedBy([&] { port.ReadBytes(&one, 1); }), "AfComPort1 - Read data error ");
}

// The handler is called first and the watchers after it, with the same count; bytes a handler
// leaves unread are counted again with the next arrival; and a handler may close the port from
// inside its own notification, which ends delivery there and leaves the port able to open again.
TEST(ComPort, TheHandlerTakesWhatItWantsAndMayCloseThePortFromInside) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TAfComPort port;
    std::vector<std::string> seen;
    Bytes got;
    int take = 2;
    bool closeInside = false;
    port.OnDataRecived = [&](QObject* sender, int count) {
        EXPECT_EQ(sender, &port);
        seen.push_back("handler " + std::to_string(count));
        Bytes chunk(static_cast<std::size_t>(std::min(take, count)));
        port.ReadBytes(chunk.data(), static_cast<int>(chunk.size()));
        got.insert(got.end(), chunk.begin(), chunk.end());
        if (closeInside)
            port.ClosePort();
    };
    QObject::connect(&port, &TAfComPort::DataRecived, [&](QObject*, int count) {
        seen.push_back("watcher " + std::to_string(count));
    });
    port.SetComNumber(1);
    ASSERT_TRUE(Opened(port));
    pty.Write(Hex("01 02 03 04 05"));
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 2; }));
    pty.Write(Hex("06"));
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"handler 5", "watcher 5", "handler 4", "watcher 4"}));
    EXPECT_EQ(HexText(got), "01 02 03 04");

    take = 256;
    closeInside = true;
    pty.Write(Hex("07"));
    ASSERT_TRUE(WaitUntil([&] { return !port.Active(); }));
    EXPECT_EQ(HexText(got), "01 02 03 04 05 06 07");
    pty.Write(Hex("08"));
    RunEventLoopFor(50ms);
    EXPECT_EQ(HexText(got), "01 02 03 04 05 06 07");

    closeInside = false;
    ASSERT_TRUE(Opened(port));
    pty.Write(Hex("09"));
    ASSERT_TRUE(WaitUntil([&] { return got.size() == 8; }));
    EXPECT_EQ(HexText(got), "01 02 03 04 05 06 07 09");
}

TEST(ComPort, BytesThatWaitedWhileClosedAreNotDeliveredAfterOpening) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TAfComPort port;
    Bytes got;
    QObject::connect(&port, &TAfComPort::DataRecived, [&](QObject*, int count) {
        Bytes chunk(static_cast<std::size_t>(count));
        port.ReadBytes(chunk.data(), count);
        got.insert(got.end(), chunk.begin(), chunk.end());
    });
    port.SetComNumber(1);
    ASSERT_TRUE(Opened(port));
    port.ClosePort();
    pty.Write(Hex("AB CD 01 FF 88"));
    // The line holds them for the device before it opens again.
    const int look = ::open(pty.SlavePath().toLocal8Bit().constData(),
                            O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(look, 0);
    pollfd waiting{look, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    ::close(look);
    ASSERT_TRUE(Opened(port));
    pty.Write(Hex("01 02"));
    ASSERT_TRUE(WaitUntil([&] { return got.size() >= 2; }));
    RunEventLoopFor(50ms);
    EXPECT_EQ(HexText(got), "01 02");
}

// A write with nothing queued reaches the line before the event loop turns again; once the line
// is full, what it cannot take waits in the output queue, and later writes wait behind it, so
// every byte leaves in the order written.
TEST(ComPort, WrittenBytesLeaveAtOnceOrBehindTheQueueInTheOrderWritten) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TAfComPort port;
    port.SetComNumber(1);
    ASSERT_TRUE(Opened(port));
    const auto arrivesWithoutTheEventLoop = [&](const Bytes& sent) {
        Bytes got(sent.size());
        std::size_t have = 0;
        pollfd readable{pty.MasterFd(), POLLIN, 0};
        while (have < got.size() && ::poll(&readable, 1, 5000) == 1) {
            const ssize_t n = ::read(pty.MasterFd(), got.data() + have, got.size() - have);
            if (n <= 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        return got == sent;
    };
    const Bytes status = Hex("DC BA 01 01 F4 00 FA 00 1C");
    port.WriteBytes(status.data(), static_cast<int>(status.size()));
    EXPECT_TRUE(arrivesWithoutTheEventLoop(status));

    // Nobody reads the far end: chunks of a running count until some of it has to wait.
    Bytes sent;
    const auto write = [&](std::size_t count) {
        Bytes chunk(count);
        for (std::size_t i = 0; i < count; ++i)
            chunk[i] = static_cast<Byte>((sent.size() + i) % 251);
        port.WriteBytes(chunk.data(), static_cast<int>(count));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    };
    for (int i = 0; i < 10000 && port.OutputFree() == TAfComPort::OutputQueueSize; ++i)
        write(700);
    ASSERT_LT(port.OutputFree(), TAfComPort::OutputQueueSize) << "the line never filled";
    for (int i = 0; i < 5 && port.OutputFree() >= 9; ++i)
        write(9);

    const Bytes got = pty.Read(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes left out of order";
    ASSERT_TRUE(WaitUntil([&] { return port.OutputFree() == TAfComPort::OutputQueueSize; }));
    port.WriteBytes(status.data(), static_cast<int>(status.size()));
    EXPECT_TRUE(arrivesWithoutTheEventLoop(status)) << "after the queue drained";
}

TEST(ComPort, WriteErrorsQueueNothing) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TAfComPort port;
    EXPECT_EQ(RaisedBy([&] { port.WriteBytes("12345", 5); }),
              "AfComPort1 - Write data error [requested: 5, free: 0] ");
    port.SetComNumber(1);
    ASSERT_TRUE(Opened(port));
    // Nobody reads the far end: the line's own buffer fills, then the output queue.
    const std::vector<char> chunk(1000, 'x');
    QString raised;
    for (int i = 0; i < 10000 && raised.isEmpty(); ++i)
        raised = RaisedBy([&] { port.WriteBytes(chunk.data(), 1000); });
    ASSERT_TRUE(
        raised.startsWith(QStringLiteral("AfComPort1 - Write data error [requested: 1000, free: ")))
        << raised.toStdString();
    const int free = port.OutputFree();
    EXPECT_LT(free, 1000);
    EXPECT_EQ(
        raised,
        QStringLiteral("AfComPort1 - Write data error [requested: 1000, free: %1] ").arg(free));
    RaisedBy([&] { port.WriteBytes(chunk.data(), 1000); });
    EXPECT_EQ(port.OutputFree(), free); // the refused write queued nothing
}

TEST(ComPort, DeviceLossClosesOnceShowsOneErrorAndSpendsNoCpu) {
    PortFolder ports;
    ErrorRecorder errors;
    auto pty = std::make_unique<PtyPair>();
    ports.Link(1, pty->SlavePath());
    TAfComPort port;
    int lost = 0;
    QObject::connect(&port, &TAfComPort::PortLost, [&] { ++lost; });
    port.SetComNumber(1);
    ASSERT_TRUE(Opened(port));
    pty->CloseSlave();
    pty->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return !errors.Texts.isEmpty(); }));
    EXPECT_FALSE(port.Active());
    const auto cpuBefore = ProcessCpuTime();
    RunEventLoopFor(1000ms);
    const auto cpuSpent = ProcessCpuTime() - cpuBefore;
    EXPECT_EQ(errors.Texts, QStringList{"AfComPort1 - Read data error "});
    EXPECT_EQ(lost, 1);
    EXPECT_LT(cpuSpent.count(), 200) << "the event loop spun after the device went away";

    // The device is back: the same number opens again.
    pty = std::make_unique<PtyPair>();
    ports.Link(1, pty->SlavePath());
    ASSERT_TRUE(Opened(port));
    EXPECT_TRUE(port.Active());
    port.WriteBytes("\x42", 1);
    EXPECT_EQ(HexText(pty->Read(1)), "42");
}

// An error box that, like the real one, runs an event loop of its own until the operator
// confirms it; here the operator waits until more data has been delivered, or gives up.
class ModalErrorBox {
public:
    explicit ModalErrorBox(std::function<bool()> confirmWhen)
        : previous_(SetErrorSink([this, confirmWhen](const QString&, const QString& text) {
              Texts << text;
              WaitUntil(confirmWhen, 5s);
          })) {}
    ~ModalErrorBox() { SetErrorSink(previous_); }
    QStringList Texts;

private:
    ErrorSink previous_;
};

TEST(ComPort, AnErrorRaisedInAReceiveHandlerIsShownAfterItAndDeliveryGoesOnMeanwhile) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TAfComPort port;
    Bytes got;
    int calls = 0;
    bool inHandler = false;
    std::size_t heldWhenShown = 0;
    ModalErrorBox box([&] { return got.size() > heldWhenShown; });
    QObject::connect(&port, &TAfComPort::DataRecived, [&](QObject*, int count) {
        Guarded([&] {
            EXPECT_FALSE(inHandler) << "a data-received call inside another";
            inHandler = true;
            ++calls;
            Bytes chunk(static_cast<std::size_t>(count));
            port.ReadBytes(chunk.data(), count);
            got.insert(got.end(), chunk.begin(), chunk.end());
            inHandler = false;
            if (calls == 1) {
                heldWhenShown = got.size();
                pty.Write(Hex("04 05")); // arrives while the box is open
                throw ComponentError(
                    QStringLiteral("AfComPort1 - Write data error [requested: 9, free: 0] "));
            }
        });
    });
    port.SetComNumber(1);
    ASSERT_TRUE(Opened(port));
    pty.Write(Hex("01 02 03"));
    ASSERT_TRUE(WaitUntil([&] { return !box.Texts.isEmpty(); }));
    // The box has been confirmed: it stayed open until the new bytes were delivered.
    EXPECT_EQ(HexText(got), "01 02 03 04 05");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(box.Texts, QStringList{"AfComPort1 - Write data error [requested: 9, free: 0] "});
    pty.Write(Hex("06")); // and reception goes on after it
    ASSERT_TRUE(WaitUntil([&] { return got.size() == 6; }));
    EXPECT_EQ(box.Texts.size(), 1);
    EXPECT_TRUE(port.Active());
    // Outside a data-received call an error is shown at once, inside the handler that raised it.
    Guarded([] { throw ComponentError(QStringLiteral("Can't open device COM1")); });
    EXPECT_EQ(box.Texts.value(1), "Can't open device COM1.");
}

TEST(ErrorPath, TheBoxTitleAndTheFullStop) {
    struct Case {
        const char* file;
        const char* title;
    } titles[] = {{"/usr/bin/velmor-tester", "velmor-tester"},
                  {"/opt/x/Velmor-Tester.bin.old", "Velmor-tester"},
                  {"EMULATOR", "Emulator"},
                  {"/a.b/prog", "prog"}};
    for (const Case& c : titles)
        EXPECT_EQ(ProgramTitle(QString::fromLatin1(c.file)), QString::fromLatin1(c.title));

    struct Stop {
        const char* message;
        const char* shown;
    } stops[] = {{"Read data error ", "Read data error "},
                 {"Can't open device COM7", "Can't open device COM7."},
                 {"Invalid port number (COM0)", "Invalid port number (COM0)"},
                 {"Ответ получен", "Ответ получен."},
                 {"done.", "done."},
                 {"", ""}};
    for (const Stop& s : stops)
        EXPECT_EQ(ShownText(QString::fromUtf8(s.message)), QString::fromUtf8(s.shown));
}
