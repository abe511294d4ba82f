// The port map's default families, at each of their edges, over a device root of the test's own
// that holds every name the families could lead to; and the states a port list's tooltip says
// that only another user or another view of the system shows: a device this user may not open,
// and the system console. Those run in a child run of this test binary, started as the user
// nobody or in a mount namespace of its own where the console is one of the test's
// pseudo-terminals; the child builds the list and prints the tooltip.
#include "platform/serial/PortMap.h"
#include "platform/serial/TAfComPort.h"
#include "platform/widgets/TAfPortComboBox.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

using namespace velmor;
using namespace velmor::testing;

namespace {

// A device root and a port folder of the test's own, in a temporary folder.
struct TestFolders {
    QTemporaryDir Dir;
    QString Root = Dir.path() + QStringLiteral("/devices");
    QString Folder = Dir.path() + QStringLiteral("/ports");
    bool Made() const { return Dir.isValid() && QDir().mkpath(Root) && QDir().mkpath(Folder); }
};

struct FamilyEdge {
    int Number;
    const char* Name; // the node under the device root, empty for a number no family holds
};

void PrintTo(const FamilyEdge& edge, std::ostream* out) {
    *out << "COM " << edge.Number;
}

class DefaultFamilies : public ::testing::TestWithParam<FamilyEdge> {};

// Every other name the families could lead to is an empty file, no serial line: a number that
// leads one name off, or into another family, finds it absent. The edge's own name is a
// pseudo-terminal, found free.
TEST_P(DefaultFamilies, EachEdgeLeadsToItsOwnDevice) {
    const FamilyEdge& edge = GetParam();
    const TestFolders made;
    ASSERT_TRUE(made.Made());
    const QString& root = made.Root;
    const QString& folder = made.Folder;
    for (const auto& [prefix, count] : {std::pair{"ttyS", 9}, {"ttyUSB", 17}, {"ttyACM", 17}}) {
        for (int i = 0; i < count; ++i) {
            QFile file(QStringLiteral("%1/%2%3").arg(root, QString::fromLatin1(prefix)).arg(i));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    PtyPair device;
    if (*edge.Name != '\0') {
        const QString node = root + QLatin1Char('/') + QString::fromLatin1(edge.Name);
        ASSERT_TRUE(QFile::remove(node));
        ASSERT_TRUE(QFile::link(device.SlavePath(), node));
    }
    const PortMap map(folder, root);
    const PortProbe probe = map.Probe(edge.Number);
    EXPECT_EQ(probe.Number, edge.Number);
    if (*edge.Name == '\0') {
        EXPECT_EQ(map.DevicePath(edge.Number), QString());
        EXPECT_EQ(probe.Device, QString());
        EXPECT_EQ(probe.State, PortState::Absent);
        return;
    }
    const QString expected = root + QLatin1Char('/') + QString::fromLatin1(edge.Name);
    EXPECT_EQ(map.DevicePath(edge.Number), expected);
    EXPECT_EQ(probe.Device, expected);
    EXPECT_EQ(probe.Target, device.SlavePath());
    EXPECT_EQ(probe.State, PortState::Free) << probe.Describe().toStdString();
    EXPECT_EQ(map.BeforeOpening(edge.Number).State, PortState::Free);
}

const FamilyEdge FamilyEdges[] = {
    {1, "ttyS0"},    {8, "ttyS7"},     {9, "ttyUSB0"}, {24, "ttyUSB15"},
    {25, "ttyACM0"}, {40, "ttyACM15"}, {0, ""},        {41, ""},
};

INSTANTIATE_TEST_SUITE_P(Edges, DefaultFamilies, ::testing::ValuesIn(FamilyEdges),
                         [](const auto& info) {
                             return "COM" + std::to_string(info.param.Number);
                         });

// The list over a device root that holds the six edges only lists exactly those six.
TEST(DefaultFamiliesInTheList, TheEdgesAreListedAndNothingBeyondThem) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + QStringLiteral("/devices");
    ASSERT_TRUE(QDir().mkpath(root));
    PtyPair devices[6];
    int i = 0;
    for (const char* name : {"ttyS0", "ttyS7", "ttyUSB0", "ttyUSB15", "ttyACM0", "ttyACM15"})
        ASSERT_TRUE(QFile::link(devices[i++].SlavePath(),
                                root + QLatin1Char('/') + QString::fromLatin1(name)));
    PortMap::SetCurrent(PortMap(dir.path() + QStringLiteral("/ports"), root));
    QStringList entries;
    {
        TAfComPort port;
        TAfPortComboBox list;
        list.SetComPort(&port);
        list.BuildList();
        for (int row = 0; row < list.count(); ++row)
            entries << list.itemText(row);
    }
    PortMap::ForgetCurrent();
    EXPECT_EQ(entries, (QStringList{"COM 1", "COM 8", "COM 9", "COM 24", "COM 25", "COM 40"}));
}

// Whatever the port folder holds as comN names the port, even where it leads nowhere; only
// where it holds nothing at all does the number lead to its default device, which here is a
// line, so that falling back to it where the folder names the port would be seen.
TEST(PortFolderEntry, NamesThePortWhateverItLeadsTo) {
    const TestFolders made;
    ASSERT_TRUE(made.Made());
    const QTemporaryDir& dir = made.Dir;
    const QString& root = made.Root;
    const QString& folder = made.Folder;
    PtyPair fallback, linked;
    const QString fallbackNode = root + QStringLiteral("/ttyS0");
    ASSERT_TRUE(QFile::link(fallback.SlavePath(), fallbackNode));
    const QString entry = folder + QStringLiteral("/com1");
    struct Case {
        const char* Name;
        std::function<bool()> Make; // puts com1 in the folder, or leaves it empty
        bool Named;                 // com1 itself names the port, not the default device
        PortState State;
        QString Target; // the node the name resolves to, empty where it resolves to none
    };
    const Case cases[] = {
        {"nothing", [] { return true; }, false, PortState::Free, fallback.SlavePath()},
        {"a link to a line", [&] { return QFile::link(linked.SlavePath(), entry); }, true,
         PortState::Free, linked.SlavePath()},
        {"a link to a link to a line",
         [&] {
             const QString through = dir.path() + QStringLiteral("/by-id");
             return QFile::link(linked.SlavePath(), through) && QFile::link(through, entry);
         },
         true, PortState::Free, linked.SlavePath()},
        {"a dangling link",
         [&] { return QFile::link(dir.path() + QStringLiteral("/gone"), entry); }, true,
         PortState::Absent, QString()},
        {"a link to itself", [&] { return QFile::link(entry, entry); }, true, PortState::Absent,
         QString()},
        {"a plain file",
         [&] {
             QFile file(entry);
             return file.open(QIODevice::WriteOnly);
         },
         true, PortState::Absent, entry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(entry);
        QFile::remove(dir.path() + QStringLiteral("/by-id"));
        ASSERT_TRUE(c.Make());
        const PortMap map(folder, root);
        EXPECT_EQ(map.DevicePath(1), c.Named ? entry : fallbackNode);
        const PortProbe probe = map.Probe(1);
        EXPECT_EQ(probe.State, c.State) << probe.Describe().toStdString();
        EXPECT_EQ(probe.Target, c.Target);
    }
}

// The child's side: the port folder, the device root and the number, one a line.
const char TooltipVariable[] = "VELMOR_TEST_TOOLTIP_OF";
const char TooltipLine[] = "tooltip: ";
const int CannotTakeTheView = 77;

// What the child must reach: this test binary, the port folder, and a file that names the
// test's pseudo-terminal as the kernel names a console.
struct ChildPaths {
    QByteArray Program, Folder, Console, ConsoleNumber;
};

struct SeenAs {
    const char* Name;
    // Run in the child between fork and exec: only system calls. Exits with CannotTakeTheView
    // when the system refuses.
    std::function<void(const ChildPaths& paths)> Become;
    const char* State;
};

void PrintTo(const SeenAs& seen, std::ostream* out) {
    *out << seen.Name;
}

class TooltipSeenAs : public ::testing::TestWithParam<SeenAs> {};

TEST_P(TooltipSeenAs, SaysTheStateInTheListsWords) {
    const QByteArray asked = qgetenv(TooltipVariable);
    if (!asked.isEmpty()) { // the child run: the list as this user and this view see it
        const QStringList places = QFile::decodeName(asked).split(QLatin1Char('\n'));
        ASSERT_EQ(places.size(), 3);
        PortMap::SetCurrent(PortMap(places[0], places[1]));
        {
            TAfComPort port;
            TAfPortComboBox list;
            list.SetComPort(&port);
            list.BuildList();
            const int row = list.IndexOfPort(places[2].toInt());
            std::printf("%s%s\n", TooltipLine,
                        row < 0
                            ? "<not listed>"
                            : list.itemData(row, Qt::ToolTipRole).toString().toUtf8().constData());
            std::fflush(stdout);
        }
        PortMap::ForgetCurrent();
        return;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user and a mount namespace need the superuser";
    const SeenAs& seen = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The child, perhaps as nobody, reads the port folder and writes its own temporary files.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther));
    const QString folder = dir.path() + QStringLiteral("/ports");
    const QString root = dir.path() + QStringLiteral("/empty-device-root");
    const QString temporary = dir.path() + QStringLiteral("/tmp");
    for (const QString& made : {folder, root, temporary})
        ASSERT_TRUE(QDir().mkpath(made));
    ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
    PtyPair device; // the superuser's, mode 0620: nobody may not open it
    ASSERT_TRUE(QFile::link(device.SlavePath(), folder + QStringLiteral("/com3")));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"})
        environment.remove(QString::fromLatin1(variable));
    environment.insert(QString::fromLatin1(TooltipVariable),
                       folder + QLatin1Char('\n') + root + QStringLiteral("\n3"));
    environment.insert(QStringLiteral("TMPDIR"), temporary);
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // The kernel names its consoles in /sys/class/tty/console/active and numbers each in
    // /sys/class/tty/NAME/dev: in the child's view, tty63 is named and numbered as the pty.
    const QString console = dir.path() + QStringLiteral("/console");
    const QString consoleNumber = dir.path() + QStringLiteral("/console-dev");
    struct stat node {};
    ASSERT_EQ(::stat(QFile::encodeName(device.SlavePath()).constData(), &node), 0);
    for (const auto& [path, text] :
         {std::pair{console, QByteArray("tty63\n")},
          std::pair{consoleNumber, QByteArray::number(major(node.st_rdev)) + ':' +
                                       QByteArray::number(minor(node.st_rdev)) + '\n'}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    const ChildPaths paths{QFile::encodeName(QCoreApplication::applicationFilePath()),
                           QFile::encodeName(folder), QFile::encodeName(console),
                           QFile::encodeName(consoleNumber)};
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setChildProcessModifier([&] { seen.Become(paths); });
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=%1.%2")
             .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child run did not end";
    const QString output = QString::fromUtf8(child.readAll());
    if (child.exitCode() == CannotTakeTheView)
        GTEST_SKIP() << "the system refused the child's user or view, or the user cannot reach "
                     << paths.Program.constData() << " or " << paths.Folder.constData();
    ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
    QString tooltip = QStringLiteral("<none>");
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String(TooltipLine)))
            tooltip = line.mid(int(std::strlen(TooltipLine)));
    EXPECT_EQ(tooltip, folder + QStringLiteral("/com3 → ") + device.SlavePath() +
                           QStringLiteral(" (") + QString::fromUtf8(seen.State) + QLatin1Char(')'))
        << output.toStdString();
}

const SeenAs Views[] = {
    {"AnotherUser",
     [](const ChildPaths& paths) {
         const gid_t nogroup = 65534;
         if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
             ::access(paths.Program.constData(), X_OK) != 0 ||
             ::access(paths.Folder.constData(), R_OK | X_OK) != 0)
             ::_exit(CannotTakeTheView); // a checkout in a home nobody may enter, say
     },
     "permission denied"},
    {"TheConsole",
     [](const ChildPaths& paths) {
         // The console the kernel names is the test's pseudo-terminal, in this child's view only.
         if (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(paths.Console.constData(), "/sys/class/tty/console/active", nullptr, MS_BIND,
                     nullptr) != 0 ||
             ::mount(paths.ConsoleNumber.constData(), "/sys/class/tty/tty63/dev", nullptr, MS_BIND,
                     nullptr) != 0)
             ::_exit(CannotTakeTheView);
     },
     "system console, in use"},
};

INSTANTIATE_TEST_SUITE_P(Table, TooltipSeenAs, ::testing::ValuesIn(Views),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
