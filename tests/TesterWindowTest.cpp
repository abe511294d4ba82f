#include "platform/serial/TAfComPort.h"
#include "tester/Form1.h"
#include "tests/support/FarEnd.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFontInfo>
#include <QTest>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::testing;
using velmor::tester::TForm1;

namespace {

QStringList Entries(const QComboBox* list) {
    QStringList entries;
    for (int i = 0; i < list->count(); ++i)
        entries << list->itemText(i);
    return entries;
}

// The controls that change between the two states, as a text to compare at once.
std::string Shown(const TForm1& form) {
    auto on = [](const QWidget* w) { return w->isEnabled() ? "on" : "off"; };
    return (form.Button1->text() + " port " + on(form.AfPortComboBox1) + " type " +
            on(form.ComboBox1) + " addr " + on(form.ComboBox2) + " boxes " + on(form.CheckBox1) +
            "/" + on(form.CheckBox2) + " timer " + (form.Timer1->isActive() ? "on" : "off") +
            " h " + form.Label3->text() + " t " + form.Label4->text() + " m [" +
            form.Label7->text() + "]")
        .toStdString();
}
const std::string Disconnected =
    "Подключить port on type on addr on boxes off/off timer off h - t - m []";

} // namespace

TEST(TesterWindow, LaidOutAsStored) {
    PortFolder ports;
    TForm1 form;
    EXPECT_EQ(form.windowTitle(), "Проверка модуля");
    EXPECT_EQ(form.size(), QSize(284, 220));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);

    ExpectPlaced(form, {
                           {"Panel1", "Form1", {8, 8, 270, 100}, false},
                           {"Panel2", "Form1", {8, 120, 270, 73}, false},
                           {"Label7", "Form1", {103, 201, 3, 13}, true},
                           {"Label6", "Panel1", {20, 12, 53, 13}, true},
                           {"Label5", "Panel1", {100, 12, 57, 13}, true},
                           {"AfPortComboBox1", "Panel1", {16, 27, 70, 22}, false},
                           {"ComboBox2", "Panel1", {96, 27, 70, 19}, false},
                           {"Button1", "Panel1", {176, 29, 81, 60}, false},
                           {"ComboBox1", "Panel1", {16, 67, 150, 22}, false},
                           {"CheckBox1", "Panel2", {16, 14, 58, 17}, false},
                           {"CheckBox2", "Panel2", {16, 44, 58, 17}, false},
                           {"Label2", "Panel2", {120, 16, 59, 13}, true},
                           {"Label3", "Panel2", {220, 14, 5, 13}, true},
                           {"Label1", "Panel2", {116, 44, 70, 13}, true},
                           {"Label4", "Panel2", {220, 44, 5, 13}, true},
                       });
    const std::pair<QWidget*, const char*> captions[] = {
        {form.Label6, "COM порт:"},   {form.Label5, "Адрес (hex)"},
        {form.Button1, "Подключить"}, {form.CheckBox1, " Реле 1"},
        {form.CheckBox2, " Реле 2"},  {form.Label2, "Влажность:"},
        {form.Label3, "-"},           {form.Label1, "Температура:"},
        {form.Label4, "-"},           {form.Label7, ""}};
    for (auto [control, caption] : captions)
        EXPECT_EQ(control->property("text").toString(), QString::fromUtf8(caption));
    for (QLabel* reading : {form.Label3, form.Label4}) {
        EXPECT_TRUE(reading->font().bold());
        EXPECT_EQ(reading->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    }
    EXPECT_EQ(form.font().pointSize(), 8);
    const QString family = QFontInfo(form.Label1->font()).family();
    EXPECT_TRUE((QStringList{"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial",
                             "DejaVu Sans"}
                     .contains(family)))
        << family.toStdString();

    QStringList addresses;
    for (int a = 1; a <= 31; ++a)
        addresses << QString::number(a, 16).toUpper();
    EXPECT_EQ(Entries(form.ComboBox2), addresses);
    EXPECT_EQ(form.ComboBox2->currentText(), "1");
    EXPECT_EQ(Entries(form.ComboBox1),
              (QStringList{"Выключатель + Т/В", "Выключатель RGB", "Выключатель"}));
    EXPECT_EQ(form.ComboBox1->currentIndex(), 0);

    const QStringList tabOrder = {"AfPortComboBox1", "Button1",   "ComboBox1",
                                  "ComboBox2",       "CheckBox1", "CheckBox2"};
    EXPECT_EQ(TabOrder(form.AfPortComboBox1, tabOrder), tabOrder);
}

TEST(TesterWindow, StartsDisconnectedWithTheLinkedPortsListed) {
    PortFolder ports;
    PtyPair a, b;
    ports.Link(3, a.SlavePath());
    ports.Link(12, b.SlavePath());
    TForm1 form;
    EXPECT_EQ(Shown(form), Disconnected);
    EXPECT_FALSE(form.Connected);
    EXPECT_EQ(Entries(form.AfPortComboBox1), (QStringList{"COM 3", "COM 12"}));
    EXPECT_EQ(form.AfPortComboBox1->currentText(), "COM 3"); // selected, not opened
    EXPECT_FALSE(form.AfComPort1->Active());
    EXPECT_EQ(form.AfComPort1->ComNumber(), 0);
    EXPECT_TRUE(form.AfPortComboBox1->itemData(0, Qt::ToolTipRole)
                    .toString()
                    .contains(QStringLiteral("(free)")));
}

TEST(TesterWindow, ConnectWithNoPortShowsInvalidPortNumber) {
    PortFolder ports;
    ErrorRecorder errors;
    TForm1 form;
    EXPECT_EQ(form.AfPortComboBox1->count(), 0);
    form.Button1->click();
    EXPECT_EQ(errors.Texts, QStringList{"Invalid port number (COM0)"});
    EXPECT_EQ(errors.Titles.value(0), ProgramTitle(QCoreApplication::applicationFilePath()));
    EXPECT_EQ(Shown(form), Disconnected);
    EXPECT_FALSE(form.Connected);
}

TEST(TesterWindow, AHeldPortFailsAtTheChoiceAndAtEveryPress) {
    PortFolder ports;
    PtyPair free, held;
    ports.Link(1, free.SlavePath());
    ports.Link(2, held.SlavePath());
    TAfComPort elsewhere;
    elsewhere.SetComNumber(2);
    elsewhere.OpenPort();
    ErrorRecorder errors;
    TForm1 form;
    ASSERT_EQ(form.AfPortComboBox1->currentText(), "COM 1");
    QTest::keyClick(form.AfPortComboBox1, Qt::Key_Down); // the operator chooses COM 2
    EXPECT_EQ(errors.Texts, QStringList{"Can't open device COM2."});
    EXPECT_EQ(form.AfPortComboBox1->currentText(), "COM 2");
    EXPECT_EQ(form.AfComPort1->ComNumber(), 2);
    EXPECT_TRUE(form.AfPortComboBox1->itemData(1, Qt::ToolTipRole)
                    .toString()
                    .contains(QStringLiteral("in use")));
    form.Button1->click();
    form.Button1->click();
    EXPECT_EQ(errors.Texts.size(), 3);
    EXPECT_EQ(errors.Texts.last(), "Can't open device COM2.");
    EXPECT_EQ(Shown(form), Disconnected);

    elsewhere.ClosePort(); // let go elsewhere: the next press connects
    form.Button1->click();
    EXPECT_TRUE(form.Connected);
    EXPECT_EQ(errors.Texts.size(), 3);
}

TEST(TesterWindow, AChosenPortOpensAtOnceAndButton1ConnectsWithoutReopening) {
    PortFolder ports;
    PtyPair first, second;
    ports.Link(1, first.SlavePath());
    ports.Link(2, second.SlavePath());
    ErrorRecorder errors;
    TForm1 form;
    int received = 0;
    QObject::connect(form.AfComPort1, &TAfComPort::OnDataRecived,
                     [&](QObject*, int count) { received += count; });
    QTest::keyClick(form.AfPortComboBox1, Qt::Key_Down);
    ASSERT_TRUE(form.AfComPort1->Active());
    EXPECT_EQ(form.Button1->text(), "Подключить");
    EXPECT_EQ(form.AfPortComboBox1->currentText(), "COM 2");
    // The list was built again with the port this program holds still listed.
    EXPECT_EQ(Entries(form.AfPortComboBox1), (QStringList{"COM 1", "COM 2"}));
    second.Write(Hex("01 02 03"));
    ASSERT_TRUE(WaitUntil([&] { return received == 3; })); // received while disconnected
    const QString device = form.AfComPort1->OpenDevice();
    second.Write(Hex("04"));
    form.Button1->click();
    EXPECT_TRUE(form.Connected);
    EXPECT_EQ(form.AfComPort1->OpenDevice(), device);
    ASSERT_TRUE(WaitUntil([&] { return received == 4; })); // not opened again: nothing lost
    form.Button1->click();
    EXPECT_FALSE(form.AfComPort1->Active());
    EXPECT_EQ(Shown(form), Disconnected);
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST(TesterWindow, TheAddressEntryGoesIntoTheFirstPoll) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    for (auto [entry, poll] : {std::pair{"A", "AB CD 0A FF 7F"}, std::pair{"10", "AB CD 10 FF 79"},
                               std::pair{"1F", "AB CD 1F FF 6A"}}) {
        TForm1 form;
        form.ComboBox2->setCurrentText(QString::fromLatin1(entry));
        form.Button1->click();
        form.Timer1->stop();
        form.Timer1Timer();
        EXPECT_EQ(HexText(pty.Read(5)), poll);
        EXPECT_EQ(form.ModuleAddress(), Hex(poll)[2]);
    }
}

TEST(TesterWindow, TheFirstPollLeavesOnePeriodAfterThePress) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TForm1 form;
    form.ComboBox2->setCurrentText("A");
    QElapsedTimer clock;
    clock.start();
    form.Button1->click();
    EXPECT_TRUE(pty.Read(1, 100ms).empty()); // not at once
    const Bytes poll = pty.Read(5, 6s);
    const auto elapsed = clock.elapsed();
    EXPECT_EQ(HexText(poll), "AB CD 0A FF 7F");
    EXPECT_GE(elapsed, 2000);
    EXPECT_LE(elapsed, 3500);
}

TEST(TesterWindow, DisconnectKeepsTicksAndMessageAndDropsAPendingCommand) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TForm1 form;
    form.Button1->click();
    form.Timer1->stop();
    pty.Write(Hex("DC BA 01 01 F4 00 FA 00 7A"));
    ASSERT_TRUE(WaitUntil([&] { return form.Label3->text() != "-"; }));
    form.CheckBox2->setChecked(true); // a command now pending
    form.Label7->setText("Ответ получен");
    form.Button1->click();
    EXPECT_EQ(
        Shown(form),
        "Подключить port on type on addr on boxes off/off timer off h - t - m [Ответ получен]");
    EXPECT_TRUE(form.CheckBox2->isChecked());
    EXPECT_TRUE(form.CommandPending);
    form.Button1->click();
    EXPECT_FALSE(form.CommandPending);
    form.Timer1->stop();
    form.Timer1Timer();
    EXPECT_EQ(HexText(pty.Read(5)), "AB CD 01 FF 88");
}

TEST(TesterWindow, DeviceLossShowsOneBoxAndDisconnects) {
    PortFolder ports;
    auto pty = std::make_unique<PtyPair>();
    ports.Link(1, pty->SlavePath());
    ErrorRecorder errors;
    TForm1 form;
    form.Button1->click();
    ASSERT_TRUE(form.Connected);
    pty->CloseSlave();
    pty->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return !errors.Texts.isEmpty(); }));
    EXPECT_EQ(Shown(form), Disconnected);
    EXPECT_FALSE(form.Connected);
    RunEventLoopFor(300ms);
    EXPECT_EQ(errors.Texts, QStringList{"AfComPort1 - Read data error "});

    pty = std::make_unique<PtyPair>(); // the device is back
    ports.Link(1, pty->SlavePath());
    form.Button1->click();
    EXPECT_TRUE(form.Connected);
    form.Timer1->stop();
    form.Timer1Timer();
    EXPECT_EQ(HexText(pty->Read(5)), "AB CD 01 FF 88");
}

TEST(TesterWindow, ClosingTheWindowClosesThePortAndSendsNothing) {
    PortFolder ports;
    PtyPair first, pty;
    ports.Link(1, first.SlavePath());
    ports.Link(2, pty.SlavePath());
    TForm1 form;
    form.show();
    QTest::keyClick(form.AfPortComboBox1, Qt::Key_Down); // chosen: opened while disconnected
    ASSERT_TRUE(form.AfComPort1->Active());
    form.close();
    EXPECT_FALSE(form.AfComPort1->Active());
    EXPECT_TRUE(pty.Drain(100ms).empty());
}
