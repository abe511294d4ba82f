// Consoles and terminals are refused by device number, whatever path names them: the rule on
// numbers given as data (no device is looked at), then links in the test's port folder to
// /dev/tty, /dev/console and /dev/tty0, which the probe, the port list and the port component
// refuse without opening them. A pseudo-terminal whose master never unlocked it, which every open
// fails, is absent to them all. The port list keeps its verdicts on the sessions between builds:
// it walks /proc again only for a node opened since, and still sees a pseudo-terminal taken as a
// session's terminal, let go of, or a link moved to one; what it cannot see, the port component
// refuses all the same.
#include "platform/serial/TAfComPort.h"
#include "platform/widgets/TAfPortComboBox.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmor;
using namespace velmor::testing;

namespace {

std::uint64_t Key(unsigned major, unsigned minor) {
    return static_cast<std::uint64_t>(major) << 32 | minor;
}

struct RoleCase {
    const char* Name;
    unsigned Major, Minor;
    bool OwnTerminal; // whether the asking process has a controlling terminal
    TerminalRole Role;
};

void PrintTo(const RoleCase& c, std::ostream* out) {
    *out << c.Name;
}

// The kernel writes its console to ttyS0 (4:64); a shell runs on /dev/pts/7 (136:7) and a
// login on a USB adapter, ttyUSB2 (188:2).
SharedProbeFacts Facts(bool ownTerminal) {
    SharedProbeFacts facts;
    facts.ConsolesRead = true;
    facts.Consoles = {Key(4, 64)};
    facts.OwnTerminalRead = true;
    facts.OwnTerminal = ownTerminal;
    facts.TerminalsRead = true;
    facts.Terminals = {Key(136, 7), Key(188, 2)};
    return facts;
}

class TerminalRoles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(TerminalRoles, AreToldByTheDeviceNumberAlone) {
    const RoleCase& c = GetParam();
    SharedProbeFacts facts = Facts(c.OwnTerminal);
    EXPECT_EQ(RoleOfDevice(c.Major, c.Minor, facts), c.Role);
    // What was handed in stays as it was: nothing was read again from the machine.
    EXPECT_EQ(facts.Consoles, Facts(c.OwnTerminal).Consoles);
    EXPECT_EQ(facts.Terminals, Facts(c.OwnTerminal).Terminals);
    EXPECT_EQ(facts.OwnTerminal, c.OwnTerminal);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, TerminalRoles,
    ::testing::Values(RoleCase{"DevTtyWithATerminal", 5, 0, true, TerminalRole::Terminal},
                      RoleCase{"DevTtyWithoutOne", 5, 0, false, TerminalRole::NoTerminal},
                      RoleCase{"DevConsole", 5, 1, false, TerminalRole::SystemConsole},
                      RoleCase{"Tty0", 4, 0, false, TerminalRole::SystemConsole},
                      RoleCase{"Tty1", 4, 1, true, TerminalRole::SystemConsole},
                      RoleCase{"Tty63", 4, 63, false, TerminalRole::SystemConsole},
                      RoleCase{"ActiveConsoleTtyS0", 4, 64, false, TerminalRole::SystemConsole},
                      RoleCase{"TtyS1", 4, 65, false, TerminalRole::None},
                      RoleCase{"ShellsPseudoTerminal", 136, 7, false, TerminalRole::Terminal},
                      RoleCase{"LoginOnAUsbAdapter", 188, 2, false, TerminalRole::Terminal},
                      RoleCase{"FreePseudoTerminal", 136, 8, true, TerminalRole::None},
                      RoleCase{"FreeUsbAdapter", 188, 0, false, TerminalRole::None},
                      RoleCase{"PseudoTerminalOfAHigherMajor", 137, 7, false, TerminalRole::None}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.Name); });

// The walk over every process is made for a node that could be a serial line and that nothing
// else refuses, and once for all the probes that share their facts.
TEST(TerminalFacts, TheSessionsAreReadOnlyForADeviceNothingElseRefusesAndOnce) {
    PtyPair a, b;
    // No serial line, the consoles, /dev/tty: each told before the walk would be needed.
    for (const char* path : {"/dev/null", "/dev/console", "/dev/tty0", "/dev/tty"}) {
        SCOPED_TRACE(path);
        struct stat status {};
        if (::stat(path, &status) != 0)
            continue; // not on this machine
        SharedProbeFacts facts;
        ProbeDevice(QString::fromLatin1(path), &facts);
        EXPECT_FALSE(facts.TerminalsRead);
    }
    SharedProbeFacts facts;
    EXPECT_EQ(ProbeDevice(a.SlavePath(), &facts).State, PortState::Free);
    ASSERT_TRUE(facts.TerminalsRead);
    facts.Terminals.push_back(Key(0, 0)); // a mark that a second walk would wipe
    EXPECT_EQ(ProbeDevice(b.SlavePath(), &facts).State, PortState::Free);
    EXPECT_EQ(facts.Terminals.back(), Key(0, 0));
}

QString RaisedBy(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ComponentError& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

// A list's builds keep their verdicts: after the first, a build walks /proc only once another
// open of the node may have made it a session's terminal; the probe's own opens are not such.
TEST(TerminalFacts, AListWalksAgainOnlyForANodeOpenedSinceItsLastBuild) {
    PtyPair pty;
    const auto build = [&] {
        SharedProbeFacts facts;
        facts.KeepVerdicts = true;
        EXPECT_EQ(ProbeDevice(pty.SlavePath(), &facts).State, PortState::Free);
        return facts.TerminalsRead;
    };
    EXPECT_TRUE(build()) << "the first build of a node walks";
    EXPECT_FALSE(build()) << "a build after it, with only the probe's own open between";
    EXPECT_FALSE(build());
    const int fd = ::open(QFile::encodeName(pty.SlavePath()).constData(),
                          O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(build()) << "an open since the last build";
    EXPECT_FALSE(build());
}

struct ListScene {
    PortFolder Ports;
    PtyPair First, Second;
    std::optional<HeldElsewhere> Session;
};

// What changes between two builds of the list, and what the second one shows.
struct ListChange {
    const char* Name;
    bool HeldBefore; // the first pair is a session's terminal before the first build
    void (*Change)(ListScene&);
    const char* ShownBefore;
    const char* ShownAfter;
};

void PrintTo(const ListChange& c, std::ostream* out) {
    *out << c.Name;
}

class ListRebuilt : public ::testing::TestWithParam<ListChange> {};

QString StateShown(const TAfPortComboBox& list, int number) {
    const int row = list.IndexOfPort(number);
    if (row < 0)
        return QStringLiteral("not listed");
    const QString tip = list.itemData(row, Qt::ToolTipRole).toString();
    return tip.mid(tip.indexOf(QStringLiteral(" (")) + 2).chopped(1);
}

TEST_P(ListRebuilt, ShowsWhatTheSessionsMadeOfTheNodeMeanwhile) {
    const ListChange& c = GetParam();
    ErrorRecorder errors;
    ListScene scene;
    scene.Ports.Link(1, scene.First.SlavePath());
    if (c.HeldBefore)
        scene.Session.emplace(scene.First.SlavePath(), HeldElsewhere::How::AsSessionTerminal);
    TAfPortComboBox list;
    list.RebuildKeepingShown(); // a second build, from the verdicts the first one kept
    EXPECT_EQ(StateShown(list, 1), QString::fromLatin1(c.ShownBefore));
    c.Change(scene);
    list.RebuildKeepingShown();
    EXPECT_EQ(StateShown(list, 1), QString::fromLatin1(c.ShownAfter));
    list.RebuildKeepingShown();
    EXPECT_EQ(StateShown(list, 1), QString::fromLatin1(c.ShownAfter)) << "a build after that";
    EXPECT_TRUE(errors.Texts.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ListRebuilt,
    ::testing::Values(
        ListChange{"TakenAsASessionsTerminal", false,
                   [](ListScene& scene) {
                       scene.Session.emplace(scene.First.SlavePath(),
                                             HeldElsewhere::How::AsSessionTerminal);
                   },
                   "free", "in use (a terminal)"},
        ListChange{"TheSessionLetsGo", true, [](ListScene& scene) { scene.Session.reset(); },
                   "in use (a terminal)", "free"},
        ListChange{"LinkMovedToASessionsTerminal", false,
                   [](ListScene& scene) {
                       scene.Session.emplace(scene.Second.SlavePath(),
                                             HeldElsewhere::How::AsSessionTerminal);
                       scene.Ports.Link(1, scene.Second.SlavePath());
                   },
                   "free", "in use (a terminal)"},
        ListChange{"LinkMovedAwayFromOne", true,
                   [](ListScene& scene) { scene.Ports.Link(1, scene.Second.SlavePath()); },
                   "in use (a terminal)", "free"},
        ListChange{"OpenedByAnotherProgramAndClosed", false,
                   [](ListScene& scene) {
                       const int fd = ::open(QFile::encodeName(scene.First.SlavePath()).constData(),
                                             O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                       ASSERT_GE(fd, 0);
                       ::close(fd);
                   },
                   "free", "free"}),
    [](const ::testing::TestParamInfo<ListChange>& info) { return std::string(info.param.Name); });

// A process that holds the node open already and only later makes it its new session's
// terminal (TIOCSCTTY on that descriptor, as after forkpty()) opens nothing the list could
// see. Whatever the list shows for it, opening the port looks afresh and refuses it.
TEST(ListRebuilt, WhatItCannotSeeThePortComponentStillRefuses) {
    PortFolder ports;
    ErrorRecorder errors;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    const QByteArray path = QFile::encodeName(pty.SlavePath());
    int step[2], ready[2];
    ASSERT_EQ(::pipe(step), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) { // only calls that are safe after fork() in a process with threads
        ::close(step[1]);
        ::close(ready[0]);
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        char go = fd >= 0 ? 1 : 0;
        (void)!::write(ready[1], &go, 1);
        if (::read(step[0], &go, 1) != 1)
            ::_exit(1);
        go = ::setsid() > 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0 ? 1 : 0;
        (void)!::write(ready[1], &go, 1);
        (void)!::read(step[0], &go, 1); // until the test closes its end
        ::_exit(0);
    }
    ::close(step[0]);
    ::close(ready[1]);
    const auto done = [&] {
        char told = 0;
        return ::read(ready[0], &told, 1) == 1 && told == 1;
    };
    ASSERT_TRUE(done()) << "the child could not open the pseudo-terminal";
    {
        TAfPortComboBox list;
        list.RebuildKeepingShown();
        EXPECT_EQ(StateShown(list, 1), QStringLiteral("free"));
        const char go = 1;
        ASSERT_EQ(::write(step[1], &go, 1), 1);
        ASSERT_TRUE(done()) << "the child could not take the pseudo-terminal as its terminal";
        list.RebuildKeepingShown();
    }
    const PortProbe before = PortMap::Current().BeforeOpening(1);
    EXPECT_EQ(before.State, PortState::InUse);
    EXPECT_TRUE(before.SessionTerminal);
    EXPECT_TRUE(PortMap::Current().Probe(1).SessionTerminal);
    TAfComPort port;
    port.SetComNumber(1);
    EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }), QStringLiteral("Can't open device COM1"));
    EXPECT_FALSE(port.Active());
    ::close(step[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(errors.Texts.isEmpty());
}

bool HasControllingTerminal() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    unsigned long tty = 0;
    char state;
    long parent, group, session;
    std::sscanf(text.c_str() + text.rfind(')') + 1, " %c %ld %ld %ld %lu", &state, &parent, &group,
                &session, &tty);
    return tty != 0;
}

// Links to the console and to /dev/tty are refused by what their nodes are, not by their
// names: the port list shows what they are, the port component will not open them, and none
// is opened, not even to look. /dev/tty in a process without a controlling terminal leads
// nowhere (any open fails), and is absent as a port that is not there.
TEST(TerminalLinks, AreRefusedByTheirNodesAndNeverOpened) {
    PortFolder ports;
    ErrorRecorder errors;
    const bool ownTerminal = HasControllingTerminal();
    struct Case {
        int Number;
        const char* Device;
        PortState State;
        bool Terminal;
        const char* Shown; // the tooltip's state, empty when the port is not listed
        const char* Raised;
    };
    const Case cases[] = {
        {1, "/dev/console", PortState::SystemConsole, false, "system console, in use",
         "Can't open device COM1"},
        {2, "/dev/tty0", PortState::SystemConsole, false, "system console, in use",
         "Can't open device COM2"},
        ownTerminal
            ? Case{3, "/dev/tty", PortState::InUse, true, "in use (a terminal)",
                   "Can't open device COM3"}
            : Case{3, "/dev/tty", PortState::Absent, false, "", "Invalid port number (COM3)"},
    };
    // Opens of the consoles show here; /dev/tty is opened by every other program that runs
    // meanwhile, so for it the component's words tell.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& c : cases) {
        struct stat status {};
        if (::stat(c.Device, &status) != 0)
            GTEST_SKIP() << c.Device << " is not on this machine";
        ports.Link(c.Number, QString::fromLatin1(c.Device));
        if (c.Number != 3) {
            ASSERT_GE(::inotify_add_watch(watch, c.Device, IN_OPEN), 0) << c.Device;
        }
    }
    // Told before anything would open it; first, so that a fault here stops the test before a
    // probe or an open could reach the device.
    for (const auto& c : cases) {
        const PortProbe before = PortMap::Current().BeforeOpening(c.Number);
        ASSERT_EQ(before.State, c.State) << c.Device;
        ASSERT_EQ(before.SessionTerminal, c.Terminal) << c.Device;
    }
    TAfPortComboBox list;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        const PortProbe probe = PortMap::Current().Probe(c.Number);
        EXPECT_EQ(probe.State, c.State);
        EXPECT_EQ(probe.SessionTerminal, c.Terminal);
        if (c.Shown[0]) {
            ASSERT_NE(list.IndexOfPort(c.Number), -1);
            EXPECT_EQ(list.itemData(list.IndexOfPort(c.Number), Qt::ToolTipRole).toString(),
                      QStringLiteral("%1/com%2 → %3 (%4)")
                          .arg(ports.Folder())
                          .arg(c.Number)
                          .arg(QString::fromLatin1(c.Device), QString::fromLatin1(c.Shown)));
        } else {
            EXPECT_EQ(list.IndexOfPort(c.Number), -1);
        }
        TAfComPort port;
        port.SetComNumber(static_cast<quint16>(c.Number));
        EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }), QString::fromLatin1(c.Raised));
        EXPECT_FALSE(port.Active());
    }
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a console was opened";
    ::close(watch);
    EXPECT_TRUE(errors.Texts.isEmpty());
}

// The words that say why a console or terminal is not opened name which it is.
TEST(TerminalLinks, TheComponentSaysWhichItIs) {
    PortFolder ports;
    ports.Link(1, QStringLiteral("/dev/console"));
    struct stat status {};
    if (::stat("/dev/console", &status) != 0)
        GTEST_SKIP() << "/dev/console is not on this machine";
    TAfComPort port;
    port.SetComNumber(1);
    EXPECT_EQ(RaisedBy([&] { port.OpenPort(); }), "Can't open device COM1");
    EXPECT_EQ(port.OpenFailure(), "/dev/console is the system console, never opened as a port");
}

// A pseudo-terminal its master never unlocked fails every open (EIO), as the node of an
// adapter that was pulled out does: the port is absent, by number and by path alike, and its
// master hears nothing.
TEST(UnlockedPseudoTerminal, IsAnAbsentPort) {
    PortFolder ports;
    ErrorRecorder errors;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    const QString slave = QString::fromLatin1(::ptsname(master));
    ports.Link(4, slave);
    TAfComPort byNumber;
    byNumber.SetComNumber(4);
    EXPECT_EQ(RaisedBy([&] { byNumber.OpenPort(); }), "Invalid port number (COM4)");
    EXPECT_FALSE(byNumber.Active());
    TAfComPort byPath;
    byPath.SetDevicePath(slave);
    EXPECT_EQ(RaisedBy([&] { byPath.OpenPort(); }), "Invalid port (" + slave + ")");
    EXPECT_EQ(PortMap::Current().Probe(4).State, PortState::Absent);
    TAfPortComboBox list;
    EXPECT_EQ(list.IndexOfPort(4), -1);
    ::close(master);
    EXPECT_TRUE(errors.Texts.isEmpty());
}

} // namespace
