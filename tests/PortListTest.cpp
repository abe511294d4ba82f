// The port list on opening: devices that came after start appear, the entry shown stays shown,
// and nothing reaches the port component or any device; each entry's tooltip tells where its
// number leads and in what state it was found.
#include "platform/serial/TAfComPort.h"
#include "platform/widgets/TAfPortComboBox.h"
#include "tester/Form1.h"
#include "tests/support/TestSupport.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {

QStringList Entries(const QComboBox& list) {
    QStringList texts;
    for (int i = 0; i < list.count(); ++i)
        texts << list.itemText(i);
    return texts;
}

QString ToolTip(const TAfPortComboBox& list, int number) {
    return list.itemData(list.IndexOfPort(number), Qt::ToolTipRole).toString();
}

// The ways an operator opens a closed list.
struct Gesture {
    const char* Name;
    std::function<void(QComboBox&)> Open;
};
const Gesture Gestures[] = {
    {"click", [](QComboBox& list) { QTest::mouseClick(&list, Qt::LeftButton); }},
    {"F4", [](QComboBox& list) { QTest::keyClick(&list, Qt::Key_F4); }},
    {"Alt+Down", [](QComboBox& list) { QTest::keyClick(&list, Qt::Key_Down, Qt::AltModifier); }},
};

// Opens the list as an operator would and closes it again; returns whether its entries showed.
bool OpenAndClose(QComboBox& list, const Gesture& gesture = Gestures[0]) {
    gesture.Open(list);
    const bool shown = list.view()->isVisible();
    list.hidePopup();
    return shown;
}

// A port list bound to a port component of its own, shown on screen, built once the test has
// linked the ports it starts with.
class PortList : public ::testing::Test {
protected:
    void Make() {
        list = std::make_unique<TAfPortComboBox>();
        list->SetComPort(&port);
        activated = std::make_unique<QSignalSpy>(list.get(), &QComboBox::activated);
        QObject::connect(&port, &TAfComPort::DataRecived,
                         [this](QObject*, int count) { received += count; });
        list->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
    }

    PortFolder ports;
    ErrorRecorder errors;
    TAfComPort port;
    std::unique_ptr<TAfPortComboBox> list;
    std::unique_ptr<QSignalSpy> activated;
    int received = 0;
};

} // namespace

TEST_F(PortList, APortLinkedAfterStartIsListedWhenTheListIsOpened) {
    PtyPair first;
    ports.Link(1, first.SlavePath());
    Make();
    list->setCurrentIndex(0);
    PtyPair later[std::size(Gestures)];
    int number = 10;
    for (const Gesture& gesture : Gestures) {
        SCOPED_TRACE(gesture.Name);
        ports.Link(number, later[number - 10].SlavePath());
        EXPECT_EQ(list->IndexOfPort(number), -1); // not before the list is opened
        EXPECT_TRUE(OpenAndClose(*list, gesture));
        EXPECT_NE(list->IndexOfPort(number), -1);
        EXPECT_EQ(list->currentText(), "COM 1");
        ++number;
    }
    EXPECT_EQ(Entries(*list), (QStringList{"COM 1", "COM 10", "COM 11", "COM 12"}));
    EXPECT_EQ(activated->count(), 0);
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST_F(PortList, AnEmptyListOpensAndShowsAPortOnceOneHasCome) {
    Make();
    ASSERT_EQ(list->count(), 0);
    EXPECT_FALSE(OpenAndClose(*list)); // nothing there yet: opened, and nothing to show
    PtyPair adapter;
    ports.Link(9, adapter.SlavePath());
    EXPECT_TRUE(OpenAndClose(*list));
    EXPECT_EQ(Entries(*list), QStringList{"COM 9"});
    // Shown, not chosen: the selection the connect button uses is still none.
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->SelectedPortNumber(), 0);
    EXPECT_EQ(port.ComNumber(), 0);
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(activated->count(), 0);

    // Once listed it is chosen like any other entry: the port opens at once.
    list->showPopup();
    ASSERT_TRUE(list->view()->isVisible());
    list->view()->setCurrentIndex(list->view()->model()->index(0, 0)); // the pointer on it
    QTest::keyClick(list->view(), Qt::Key_Return);
    EXPECT_EQ(activated->count(), 1);
    EXPECT_EQ(port.ComNumber(), 9);
    EXPECT_TRUE(port.Active());
    EXPECT_EQ(list->currentText(), "COM 9");
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST_F(PortList, OpeningKeepsTheEntryShownAndTouchesNeitherThePortComponentNorAnyDevice) {
    PtyPair one, two, three, five;
    ports.Link(2, two.SlavePath());
    ports.Link(5, five.SlavePath());
    Make();
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "port open on COM 2" : "port closed");
        ports.Unlink(1);
        ports.Unlink(3);
        list->BuildList();
        list->setCurrentIndex(list->IndexOfPort(5)); // shown from code: nothing handed over
        port.SetComNumber(2);
        if (open) {
            ASSERT_TRUE(Opened(port));
        }
        const QString device = port.OpenDevice();
        // Two devices come, both listed before the one shown.
        ports.Link(1, one.SlavePath());
        ports.Link(3, three.SlavePath());
        EXPECT_TRUE(OpenAndClose(*list));
        EXPECT_EQ(Entries(*list), (QStringList{"COM 1", "COM 2", "COM 3", "COM 5"}));
        EXPECT_EQ(list->currentText(), "COM 5");
        EXPECT_EQ(list->SelectedPortNumber(), 5);
        EXPECT_EQ(activated->count(), 0);
        EXPECT_EQ(port.ComNumber(), 2);
        EXPECT_EQ(port.Active(), open);
        EXPECT_EQ(port.OpenDevice(), device);
        // COM 5 was not opened: what its far end sends reaches no one, and nothing was written
        // to any device.
        five.Write(Hex("AB CD 01 FF 88"));
        RunEventLoopFor(100ms);
        EXPECT_EQ(received, 0);
        for (PtyPair* pty : {&one, &two, &three})
            EXPECT_TRUE(pty->Drain(10ms).empty());
        EXPECT_EQ(PortMap::Current().Probe(5).State, PortState::Free);
        port.ClosePort();
    }
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST_F(PortList, AShownPortWhoseDeviceHasGoneStaysShownUntilAnotherIsChosen) {
    PtyPair one, three, four;
    ports.Link(1, one.SlavePath());
    ports.Link(3, three.SlavePath());
    ports.Link(4, four.SlavePath());
    Make();
    list->setCurrentIndex(list->IndexOfPort(3));
    ports.Unlink(3); // the adapter behind COM 3 is pulled
    ports.Unlink(4); // and one not shown
    EXPECT_TRUE(OpenAndClose(*list));
    EXPECT_EQ(Entries(*list), (QStringList{"COM 1", "COM 3"}));
    EXPECT_EQ(list->currentText(), "COM 3");
    EXPECT_TRUE(ToolTip(*list, 3).endsWith(QStringLiteral("(absent)")))
        << ToolTip(*list, 3).toStdString();
    EXPECT_TRUE(OpenAndClose(*list)); // and again: still the one shown
    EXPECT_EQ(list->currentText(), "COM 3");
    EXPECT_EQ(activated->count(), 0);

    QTest::keyClick(list.get(), Qt::Key_Up); // the operator chooses COM 1
    EXPECT_EQ(port.ComNumber(), 1);
    EXPECT_TRUE(port.Active());
    EXPECT_EQ(Entries(*list), QStringList{"COM 1"}); // the choice builds the list anew
    EXPECT_EQ(list->currentText(), "COM 1");
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST_F(PortList, TooltipsNameThePathWhereItLeadsAndTheStateFoundAtTheLastBuild) {
    PtyPair free, ours, theirs, adapter;
    QTemporaryDir byIdRoot;
    QDir(byIdRoot.path()).mkpath(QStringLiteral("serial/by-id"));
    const QString byId =
        byIdRoot.path() + QStringLiteral("/serial/by-id/usb-Velmor_Test_Adapter_0001-if00-port0");
    ASSERT_TRUE(QFile::link(adapter.SlavePath(), byId));
    ports.Link(1, free.SlavePath());
    ports.Link(2, ours.SlavePath());
    ports.Link(3, theirs.SlavePath());
    ports.Link(4, byId);
    Make();
    const QString folder = ports.Folder();
    EXPECT_EQ(ToolTip(*list, 2), folder + "/com2 → " + ours.SlavePath() + " (free)");

    port.SetComNumber(2);
    ASSERT_TRUE(Opened(port)); // this program takes COM 2
    HeldElsewhere otherProgram(theirs.SlavePath());
    EXPECT_TRUE(OpenAndClose(*list));
    struct Case {
        int Number;
        QString Shown;
    } cases[] = {
        {1, folder + "/com1 → " + free.SlavePath() + " (free)"},
        {2, folder + "/com2 → " + ours.SlavePath() + " (in use by this program)"},
        {3, folder + "/com3 → " + theirs.SlavePath() + " (in use)"},
        {4, folder + "/com4 → " + byId + " → " + adapter.SlavePath() + " (free)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToolTip(*list, c.Number), c.Shown) << "COM " << c.Number;
    EXPECT_EQ(port.ComNumber(), 2);
    EXPECT_TRUE(port.Active());
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST(PortListInTheTesterWindow, AnAdapterPluggedInAfterStartIsChosenWithoutARestart) {
    PortFolder ports;
    ErrorRecorder errors;
    tester::TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_EQ(form.AfPortComboBox1->count(), 0);
    PtyPair adapter;
    ports.Link(9, adapter.SlavePath());
    EXPECT_TRUE(OpenAndClose(*form.AfPortComboBox1));
    EXPECT_EQ(Entries(*form.AfPortComboBox1), QStringList{"COM 9"});
    EXPECT_FALSE(form.AfComPort1->Active());
    QTest::keyClick(form.AfPortComboBox1, Qt::Key_Down); // chosen: opened at once
    EXPECT_TRUE(form.AfComPort1->Active());
    form.Button1->click();
    EXPECT_TRUE(form.Connected);
    form.Timer1->stop();
    form.Timer1Timer();
    EXPECT_EQ(HexText(adapter.Read(5)), "AB CD 01 FF 88");
    EXPECT_TRUE(errors.Texts.isEmpty());
}

// The port folder as a program finds it at start: one that exists but cannot be read is named
// once on standard error with the reason, however often the list is built again, and COM
// numbers lead to their default devices; a folder that is not there says nothing.
TEST(PortListAtStart, AnUnreadablePortFolderIsSaidOnceAndTheDefaultFamiliesStillListed) {
    PtyPair adapter;
    struct Case {
        const char* Name;
        std::function<void(const QString& folder)> Make;
        const char* Reason; // empty: nothing is said
    };
    std::vector<Case> cases = {
        {"missing", [](const QString&) {}, ""},
        {"a file in its place",
         [](const QString& folder) {
             QFile file(folder);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         "not a folder"},
        {"a dangling link",
         [](const QString& folder) {
             ASSERT_TRUE(QFile::link(folder + QStringLiteral(".gone"), folder));
         },
         "a link to "},
        {"a link to itself",
         [](const QString& folder) { ASSERT_TRUE(QFile::link(folder, folder)); },
         "Too many levels of symbolic links"},
        {"a readable folder", [](const QString& folder) { ASSERT_TRUE(QDir().mkpath(folder)); },
         ""},
    };
    if (::geteuid() != 0) // the superuser reads a folder of mode 000 all the same
        cases.push_back({"mode 000",
                         [](const QString& folder) {
                             ASSERT_TRUE(QDir().mkpath(folder));
                             ASSERT_TRUE(QFile::setPermissions(folder, {}));
                         },
                         "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir home;
        const QString config = home.path() + QStringLiteral("/config");
        const QString devices = home.path() + QStringLiteral("/devices");
        const QString folder = config + QStringLiteral("/velmor/ports");
        ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/velmor")));
        ASSERT_TRUE(QDir().mkpath(devices));
        ASSERT_TRUE(QFile::link(adapter.SlavePath(), devices + QStringLiteral("/ttyUSB0")));
        c.Make(folder);
        QStringList said;
        QStringList entries;
        {
            const EnvironmentScope ownConfig("XDG_CONFIG_HOME", config);
            const EnvironmentScope ownDevices("VELMOR_DEVICE_ROOT", devices);
            PortMap::ForgetCurrent();
            StandardErrorCapture standardError;
            TAfComPort port; // as a window starts: its port component, then its list
            TAfPortComboBox list;
            list.SetComPort(&port);
            list.RebuildKeepingShown();
            list.BuildList();
            entries = Entries(list);
            for (const QString& line : standardError.Lines())
                if (line.contains(QStringLiteral("port folder")))
                    said << line;
        }
        PortMap::ForgetCurrent(); // the map of the environment as it was
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_EQ(entries, QStringList{"COM 9"});
        if (*c.Reason == '\0') {
            EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
        } else {
            ASSERT_EQ(said.size(), 1) << said.join('\n').toStdString();
            EXPECT_TRUE(said[0].startsWith(QStringLiteral("port_list_test: the port folder ") +
                                           folder + QStringLiteral(" cannot be read (") +
                                           QString::fromLatin1(c.Reason)))
                << said[0].toStdString();
        }
    }
}
