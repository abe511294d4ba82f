/*
 * Drives the tester's real window, TForm1, through its own controls, and checks both what an
 * operator would see and which bytes reach the other end of a pseudo-terminal. A test links
 * pseudo-terminals to port numbers, builds the form, presses Button1 and compares labels, boxes
 * and frames; the links must exist before the form, which fills its port list while it is built.
 * Where the moment of a request matters, the test stops Timer1 and calls Timer1Timer itself, then
 * waits with WaitUntil for the reply to show. The last two tests replace hand-written replies with
 * an emulated switch and with separate line and bus programs.
 */
#include "emulator/EmulatedSwitch.h"
#include "platform/serial/TAfComPort.h"
#include "tester/Form1.h"
#include "tests/support/FarEnd.h"
#include "tests/support/RunningProgram.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QLocale>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

using namespace velmor;
using namespace velmor::testing;
using velmor::emulator::EmulatedSwitch;
using velmor::tester::TForm1;

namespace {

// The window's locale for one test: its decimal separator is what the readings show.
class LocaleScope {
public:
    // previous_ takes the current default in the initializer list, before the body replaces it;
    // read any later, it would hold the new language and the destructor would restore nothing.
    // Declare the scope ahead of the form, so that the form is destroyed while its locale is still
    // in force.
    explicit LocaleScope(QLocale::Language language) : previous_(QLocale()) {
        QLocale::setDefault(QLocale(language));
    }
    ~LocaleScope() { QLocale::setDefault(previous_); }

private:
    QLocale previous_;
};

// Copies a reply of fixed size, whatever its length, into the Bytes that the pseudo-terminal
// writes: status and acknowledgement frames differ in N and so in type.
template <std::size_t N> Bytes Frame(const std::array<Byte, N>& frame) {
    return {frame.begin(), frame.end()};
}

QStringList Entries(const QComboBox* list) {
    QStringList entries;
    for (int i = 0; i < list->count(); ++i)
        entries << list->itemText(i);
    return entries;
}

// The controls that change between the two states, as a text to compare at once.
std::string Shown(const TForm1& form) {
    // isEnabled() is false for a control whose parent is disabled too, so "off" means that the
    // operator cannot use it, not that the control itself was switched off.
    auto on = [](const QWidget* w) { return w->isEnabled() ? "on" : "off"; };
    return (form.Button1->text() + " port " + on(form.AfPortComboBox1) + " type " +
            on(form.ComboBox1) + " addr " + on(form.ComboBox2) + " boxes " + on(form.CheckBox1) +
            "/" + on(form.CheckBox2) + " timer " + (form.Timer1->isActive() ? "on" : "off") +
            " h " + form.Label3->text() + " t " + form.Label4->text() + " m [" +
            form.Label7->text() + "]")
        .toStdString();
}
// The whole text must match, so a test comparing against this also demands that the readings are
// back at "-" and the message is empty. A test that leaves a message in Label7 needs a text of its
// own.
const std::string Disconnected =
    "Подключить port on type on addr on boxes off/off timer off h - t - m []";

} // namespace

TEST(TesterWindow, LaidOutAsStored) {
    // Gives the test a port folder of its own, here with nothing linked in it. It stands before
    // the form both because the form reads the ports while it is built and so that it outlives the
    // form.
    PortFolder ports;
    TForm1 form;
    EXPECT_EQ(form.windowTitle(), "Проверка модуля");
    EXPECT_EQ(form.size(), QSize(284, 220));
    // Equal minimum and maximum sizes are what keeps the operator from resizing the window; the
    // flags below take away the minimize and maximize buttons but must leave the close button.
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
    // Labels, the button and the check boxes share no text() in QWidget, but each has a Qt
    // property named "text", so one loop can read them all.
    for (auto [control, caption] : captions)
        EXPECT_EQ(control->property("text").toString(), QString::fromUtf8(caption));
    for (QLabel* reading : {form.Label3, form.Label4}) {
        EXPECT_TRUE(reading->font().bold());
        EXPECT_EQ(reading->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    }
    EXPECT_EQ(form.font().pointSize(), 8);
    // QFontInfo tells the family really used for drawing, while font() tells the one asked for.
    // Which substitute is found depends on the system, hence a list of accepted families.
    const QString family = QFontInfo(form.Label1->font()).family();
    EXPECT_TRUE((QStringList{"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial",
                             "DejaVu Sans"}
                     .contains(family)))
        << family.toStdString();

    // Addresses run from 1 to 31 and are written as upper-case hex without a leading zero: 10
    // gives "A", 16 gives "10" and 31 gives "1F". Address 0 is not offered.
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

// The layout's "MS Sans Serif", on a system without it, is named by the family drawn instead on
// the form and on each control that sets a font of its own (the bold readings), so that Qt need
// not look for fallbacks of a missing family; and naming it costs the port list no popup.
TEST(TesterWindow, ItsFontsNameAFamilyTheSystemHas) {
    PortFolder ports;
    TForm1 form;
    const QStringList families = QFontDatabase::families();
    for (const QWidget* widget :
         std::initializer_list<const QWidget*>{&form, form.Label3, form.Label4}) {
        SCOPED_TRACE(widget->objectName().toStdString());
        EXPECT_TRUE(families.contains(widget->font().family()))
            << widget->font().family().toStdString();
        EXPECT_EQ(widget->font().family(), QFontInfo(widget->font()).family());
    }
    EXPECT_TRUE(form.Label3->font().bold());
    // QComboBox builds its popup, which is a QFrame, the first time its view is asked for. Finding
    // no such child shows that setting up the fonts did not touch the view.
    EXPECT_EQ(form.AfPortComboBox1->findChild<QFrame*>(), nullptr)
        << "the port list made its popup before it was opened";
}

TEST(TesterWindow, StartsDisconnectedWithTheLinkedPortsListed) {
    PortFolder ports;
    PtyPair a, b;
    ports.Link(3, a.SlavePath());
    ports.Link(12, b.SlavePath());
    TForm1 form;
    EXPECT_EQ(Shown(form), Disconnected);
    EXPECT_FALSE(form.Connected);
    // Ports 3 and 12 are chosen to tell the two possible orders apart: by number 3 comes first,
    // while sorted as text "COM 12" would stand before "COM 3".
    EXPECT_EQ(Entries(form.AfPortComboBox1), (QStringList{"COM 3", "COM 12"}));
    EXPECT_EQ(form.AfPortComboBox1->currentText(), "COM 3"); // selected, not opened
    EXPECT_FALSE(form.AfComPort1->Active());
    EXPECT_EQ(form.AfComPort1->ComNumber(), 0);
    EXPECT_TRUE(form.AfPortComboBox1->itemData(0, Qt::ToolTipRole)
                    .toString()
                    .contains(QStringLiteral("(free)")));
}

// With an empty list the port number stays 0, which is where the COM0 of the message comes from.
// The failed press must leave the window wholly disconnected, with no control half switched and
// the poll timer not started.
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

// The second TAfComPort holds COM 2 in this same process, so the form's attempts to open it fail.
// The errors add up to three: one at the choice in the list and one at each of the two presses.
// The count is still three after the last press, which shows that this one succeeded.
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
    // The key press goes the way of an operator's choice: QComboBox then emits activated, which a
    // call of setCurrentIndex would not do. The choice stays in the list although opening failed,
    // so Button1 tries COM 2 again and not COM 1.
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
    // Adds up the counts of the port's own signal, independently of what the window does with the
    // bytes. Three bytes before the press and one around it must give 4.
    int received = 0;
    QObject::connect(form.AfComPort1, &TAfComPort::DataRecived,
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
    // This byte is sent just before the press, so it may still be unread when Button1 runs.
    // Closing and opening the port again at that point could lose it; the unchanged device name
    // alone would not show that.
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

// The last byte of a request brings the sum of all five to a multiple of 256. For entry "A", AB +
// CD + 0A + FF is 281 hex, whose low byte 81 needs 7F to reach 100. The entry is read as hex, so
// "10" must appear as byte 10, which is address 16, and not as 0A.
TEST(TesterWindow, TheAddressEntryGoesIntoTheFirstPoll) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    for (auto [entry, poll] : {std::pair{"A", "AB CD 0A FF 7F"}, std::pair{"10", "AB CD 10 FF 79"},
                               std::pair{"1F", "AB CD 1F FF 6A"}}) {
        TForm1 form;
        form.ComboBox2->setCurrentText(QString::fromLatin1(entry));
        form.Button1->click();
        // With the window's timer stopped, the direct call below is the one source of requests,
        // and the five bytes read from the line are sure to be the first poll.
        form.Timer1->stop();
        form.Timer1Timer();
        EXPECT_EQ(HexText(pty.Read(5)), poll);
        EXPECT_EQ(form.Exchange.ModuleAddress(), Hex(poll)[2]);
    }
}

// The window's own poll timer: the first poll one period after the press, then one a period,
// 2100 ms within what a loaded machine keeps. The gaps are judged by their median, so that one
// late wake of a busy machine does not fail the test.
TEST(TesterWindow, PollsOnePeriodApartTheFirstOnePeriodAfterThePress) {
    constexpr qint64 Period = 2100, Tolerance = 150;
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TForm1 form;
    form.ComboBox2->setCurrentText("A");
    QElapsedTimer clock;
    clock.start();
    // The clock starts before the press, so arrived[0] includes the time the press itself takes as
    // well as the first period.
    form.Button1->click();
    EXPECT_TRUE(pty.Read(1, 100ms).empty()); // not at once
    std::vector<qint64> arrived;
    for (int i = 0; i < 4; ++i) {
        const Bytes poll = pty.Read(5, 6s);
        arrived.push_back(clock.elapsed());
        ASSERT_EQ(HexText(poll), "AB CD 0A FF 7F") << "poll " << i;
    }
    EXPECT_NEAR(arrived[0], Period, Tolerance) << "the first poll";
    std::vector<qint64> gaps;
    for (std::size_t i = 1; i < arrived.size(); ++i)
        gaps.push_back(arrived[i] - arrived[i - 1]);
    // Four polls give three gaps, and sorted[1] is their median. If the third poll comes 300 ms
    // late, the gaps are 2100, 2400 and 1800: the late one is made up for by a short one, and the
    // median is still 2100.
    std::vector<qint64> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], Period, Tolerance)
        << "gaps " << ::testing::PrintToString(gaps);
}

// The pending command outlives the disconnection: CommandPending is still true after the second
// press of Button1, and it is the next connection that clears it. The first request afterwards is
// therefore a poll with FF, not a command with 02, although box 2 is still ticked. The readings do
// go back to "-" on disconnecting, while the message stays.
TEST(TesterWindow, DisconnectKeepsTicksAndMessageAndDropsAPendingCommand) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    TForm1 form;
    form.Button1->click();
    form.Timer1->stop();
    // A status for address 1 with humidity 01 F4 (500 tenths), temperature 00 FA (250 tenths) and
    // both relays off. It matches the unticked boxes, so it starts no command; the one pending
    // below comes from the box alone.
    pty.Write(Hex("DC BA 01 01 F4 00 FA 00 7A"));
    ASSERT_TRUE(WaitUntil([&] { return form.Label3->text() != "-"; }));
    form.CheckBox2->setChecked(true); // a command now pending
    form.Label7->setText("Ответ получен");
    form.Button1->click();
    EXPECT_EQ(
        Shown(form),
        "Подключить port on type on addr on boxes off/off timer off h - t - m [Ответ получен]");
    EXPECT_TRUE(form.CheckBox2->isChecked());
    EXPECT_TRUE(form.Exchange.CommandPending);
    form.Button1->click();
    EXPECT_FALSE(form.Exchange.CommandPending);
    form.Timer1->stop();
    form.Timer1Timer();
    EXPECT_EQ(HexText(pty.Read(5)), "AB CD 01 FF 88");
}

TEST(TesterWindow, DeviceLossShowsOneBoxAndDisconnects) {
    PortFolder ports;
    // Held by pointer so that the pair can be thrown away and a new one linked under the same port
    // number later in the test.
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
    // Gives a repeated read error time to arrive: a port still open on the lost device could
    // report the failure again, and the list would then hold more than one text.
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

// Two ports are linked because the key press moves from the first entry to the second, and it is
// this choice that opens a port without connecting. Closing the window must therefore release the
// port by itself, without relying on Button1 having been pressed.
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

TEST(TesterWindow, AWriteErrorIsShownAndLeavesTheRequestToBeTriedAgain) {
    LocaleScope comma(QLocale::Russian);
    ErrorRecorder errors;
    TForm1 form; // on its own port, which is closed
    // Ticking the box puts the exchange in command mode even while disconnected, so the tick has a
    // five-byte request to write; that is the 5 in the expected message, and a closed port offers
    // 0 bytes of room.
    form.CheckBox1->setChecked(true);
    // The handler is called directly here, not from the event loop, so Guarded stands in between:
    // the failure is expected as a recorded message box and not as an exception that ends the
    // test.
    Guarded([&] { form.Timer1Timer(); });
    EXPECT_EQ(errors.Texts, QStringList{"AfComPort1 - Write data error [requested: 5, free: 0] "});
    EXPECT_TRUE(form.Exchange.CommandPending);
    EXPECT_EQ(form.Exchange.RelayState, 0x01);
}

// The readings take the locale's separator, read again when the system announces a change.
TEST(TesterWindow, ReadingsFollowTheLocalesSeparator) {
    LocaleScope comma(QLocale::Russian);
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    ErrorRecorder errors;
    TForm1 form;
    form.Button1->click();
    // Needed for more than timing: a tick empties the receive store, and the reading further down
    // relies on the status still being held there.
    form.Timer1->stop();
    // The ends of the number format: 5 tenths show as ",5" with no zero in front, and 65535, the
    // largest 16-bit value, as "6553,5".
    pty.Write(Frame(StatusReply(0x01, 5, 65535, 0)));
    ASSERT_TRUE(WaitUntil([&] { return form.Label3->text() == ",5"; }));
    EXPECT_EQ(form.Label4->text(), "6553,5");
    // QLocale::setDefault tells no widget of the change, so the test sends the LocaleChange event
    // itself. The event passes on the new separator; the labels change when a status is next read,
    // which the call with count 0 brings about without new bytes.
    QLocale::setDefault(QLocale(QLocale::English));
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(&form, &change);
    Guarded([&] { form.AfComPort1DataRecived(0); }); // the held status is read again
    EXPECT_EQ(form.Label3->text(), ".5");
    EXPECT_EQ(form.Label4->text(), "6553.5");
    EXPECT_TRUE(errors.Texts.isEmpty());
}

// The check boxes show the ticks the exchange holds: a status ticks and unticks them, and the
// rule of each box that changed sends the module's state back; an operator's click on a box
// reaches the exchange as a change of that box.
TEST(TesterWindow, TheRelayBoxesFollowTheStatusAndTheOperatorsClick) {
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    ErrorRecorder errors;
    TForm1 form;
    form.show();
    form.Button1->click();
    ASSERT_TRUE(form.Connected);
    form.Timer1->stop(); // the test ticks
    auto tick = [&] { Guarded([&] { form.Timer1Timer(); }); };
    // Puts the widgets' ticks beside those of the exchange, as in "10 held 10", so that one
    // comparison catches the two drifting apart in either direction.
    auto boxes = [&] {
        return std::to_string(form.CheckBox1->isChecked()) +
               std::to_string(form.CheckBox2->isChecked()) + " held " +
               std::to_string(form.Exchange.CheckBox1Checked()) +
               std::to_string(form.Exchange.CheckBox2Checked());
    };

    pty.Write(Frame(StatusReply(0x01, 500, 250, 0x01)));
    ASSERT_TRUE(WaitUntil([&] { return form.CheckBox1->isChecked(); }));
    EXPECT_EQ(boxes(), "10 held 10");
    EXPECT_TRUE(form.Exchange.CommandPending);
    tick();
    EXPECT_EQ(HexText(pty.Read(5)), "AB CD 01 01 86");
    // The acknowledgement repeats the state just sent, 01, and so ends command mode with the
    // message. Without it the next tick would repeat the command instead of polling, and no status
    // would be read.
    pty.Write(Frame(AckReply(0x01, 0x01)));
    ASSERT_TRUE(WaitUntil([&] { return form.Label7->text() == "Ответ получен"; }));
    EXPECT_FALSE(form.Exchange.CommandPending);

    tick();
    EXPECT_EQ(HexText(pty.Read(5)), "AB CD 01 FF 88");
    // Moves from state 01 to 02, so a single status has to untick box 1 and tick box 2. The
    // command that follows carries 02, the module's own state, and so switches nothing on the
    // module.
    pty.Write(Frame(StatusReply(0x01, 500, 250, 0x02)));
    ASSERT_TRUE(WaitUntil([&] { return form.CheckBox2->isChecked(); }));
    EXPECT_EQ(boxes(), "01 held 01");
    EXPECT_EQ(form.Label7->text(), "");
    EXPECT_TRUE(form.Exchange.CommandPending);
    tick();
    EXPECT_EQ(HexText(pty.Read(5)), "AB CD 01 02 85");
    pty.Write(Frame(AckReply(0x01, 0x02)));
    ASSERT_TRUE(WaitUntil([&] { return form.Label7->text() == "Ответ получен"; }));

    QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
    EXPECT_EQ(boxes(), "11 held 11");
    EXPECT_TRUE(form.Exchange.CommandPending);
    EXPECT_EQ(form.Exchange.RelayState, 0x03);
    tick();
    EXPECT_EQ(HexText(pty.Read(5)), "AB CD 01 03 84");
    // The command with 03 has not been acknowledged when box 2 is clicked. Clearing bit 1 makes
    // the state 01, and the next tick sends this newest state; the unanswered 03 is not repeated.
    QTest::mouseClick(form.CheckBox2, Qt::LeftButton);
    EXPECT_EQ(boxes(), "10 held 10");
    tick();
    EXPECT_EQ(HexText(pty.Read(5)), "AB CD 01 01 86");
    EXPECT_TRUE(errors.Texts.isEmpty());
}

// The road of one poll: the tester's real port on one end of a pseudo-terminal, the emulated
// switch on the other, the test ticking instead of waiting 2100 ms.
TEST(TesterWindow, TheRoadOfOnePollAgainstTheEmulatedSwitch) {
    LocaleScope comma(QLocale::Russian);
    PortFolder ports;
    PtyPair pty;
    ports.Link(1, pty.SlavePath());
    ErrorRecorder errors;
    FarEnd far(pty);
    EmulatedSwitch module(far);
    module.SetModuleAddress(0x01);
    // Passes each arrival at the far end to the emulated switch, whose replies go back through
    // far. No thread or second program is involved: both ends run in this test's event loop while
    // WaitUntil waits.
    far.OnData = [&](int count) { module.AfComPort1DataRecived(count); };

    TForm1 form;
    ASSERT_EQ(form.AfPortComboBox1->currentText(), "COM 1");
    form.Button1->click();
    ASSERT_TRUE(form.Connected);
    form.Timer1->stop(); // the test ticks
    auto tick = [&] { Guarded([&] { form.Timer1Timer(); }); };

    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.Label3->text() == "50,0"; }));
    EXPECT_EQ(form.Label4->text(), "25,0");
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_FALSE(form.CheckBox2->isChecked());

    module.Button2Click(); // key 1 on the module
    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.CheckBox1->isChecked(); }));
    EXPECT_TRUE(form.Exchange.CommandPending);
    // Drops the polls received so far, so that the comparison below sees the command alone. It has
    // to come after the status has ticked box 1 and before the tick that sends the command.
    far.Received.clear();
    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.Label7->text() == "Ответ получен"; }));
    EXPECT_EQ(HexText(far.Received), "AB CD 01 01 86");
    EXPECT_FALSE(form.Exchange.CommandPending);
    // With the acknowledgement in, this tick polls again. The status clears the message and finds
    // box 1 already ticked, so it starts no further command.
    tick();
    ASSERT_TRUE(WaitUntil([&] { return form.Label7->text().isEmpty(); }));
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_TRUE(errors.Texts.isEmpty());
}

// The window on a bus: a multi-drop line whose com2 is a played bus of eight modules, the
// window on com1 set to address 5. Only module 5 answers it, and only its relay 1 follows the
// box; at the end a scan of the bus shows every other module as it was.
TEST(TesterWindow, TalksToModule5OfAPlayedBusOf8OverAMultiDropLine) {
    LocaleScope comma(QLocale::Russian);
    PortFolder ports;
    const std::string folder = ports.Folder().toStdString();
    // Both child programs and the scan get a fresh directory for their settings and a device root
    // that does not exist in it, so that neither the user's configuration nor the machine's own
    // ports can affect the result.
    QTemporaryDir own;
    const posix::ChildProcess::Environment environment = {
        {"XDG_CONFIG_HOME", own.path().toStdString()},
        {"VELMOR_DEVICE_ROOT", own.path().toStdString() + "/no-devices"}};
    RunningProgram line(VELMOR_LINE_PROGRAM, {"--ports", folder, "--drops", "2"}, environment);
    // The bus program opens com2 and the window lists its ports on being built, so both have to
    // wait until the line program has made its links.
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(ports.Folder() + "/com3"); }, 15s))
        << line.Printed();
    RunningProgram bus(VELMOR_LINE_PROGRAM,
                       {"--emulate", folder + "/com2", "--address", "1-8", "--module",
                        "5:temperature=22.5,humidity=41.5", "--quiet", "--ready"},
                       environment);
    ASSERT_TRUE(bus.WaitForLine("ready: ")) << bus.Printed();

    {
        ErrorRecorder errors;
        TForm1 form;
        form.show();
        ASSERT_EQ(form.AfPortComboBox1->currentText(), "COM 1");
        form.ComboBox2->setCurrentText("5");
        form.Button1->click();
        ASSERT_TRUE(form.Connected);
        form.Timer1->stop(); // the test ticks
        auto tick = [&] { Guarded([&] { form.Timer1Timer(); }); };

        tick();
        EXPECT_TRUE(WaitUntil([&] { return form.Label4->text() == "22,5"; }))
            << form.Label4->text().toStdString() << "\n"
            << line.Printed();
        EXPECT_EQ(form.Label3->text(), "41,5");
        // The line program's log confirms from outside what went over the wire. It prints readings
        // with a point, 41.5, whatever the window's locale makes of them.
        EXPECT_TRUE(line.WaitForLine("tester → module  poll       addr 05  AB CD 05 FF 84"))
            << line.Printed();
        EXPECT_TRUE(line.WaitForLine("com2 → tester    status     addr 05  humidity 41.5  "
                                     "temperature 22.5  relays 00  in "))
            << line.Printed();

        // Remembers how much the line has printed before the click; the searches that are given
        // mark start there, so earlier traffic cannot satisfy them.
        const std::size_t mark = line.Lines().size();
        QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
        tick();
        EXPECT_TRUE(WaitUntil([&] { return form.Label7->text() == "Ответ получен"; }));
        EXPECT_TRUE(line.WaitForLine("tester → module  command    addr 05  relays 01  "
                                     "AB CD 05 01 82",
                                     15s, mark))
            << line.Printed();
        EXPECT_TRUE(
            line.WaitForLine("com2 → tester    ack        addr 05  relays 01  in ", 15s, mark))
            << line.Printed();
        tick();
        EXPECT_TRUE(line.WaitForLine("com2 → tester    status     addr 05  humidity 41.5  "
                                     "temperature 22.5  relays 01  in ",
                                     15s, mark))
            << line.Printed();
        EXPECT_TRUE(form.CheckBox1->isChecked());
        EXPECT_FALSE(form.CheckBox2->isChecked());
        EXPECT_TRUE(errors.Texts.isEmpty()) << errors.Texts.join("; ").toStdString();
    } // the window closes its port

    // Uses com1, the port the window held, and so can start only after the block above has
    // destroyed the form. The scan asks the modules themselves, which shows that the command to
    // address 5 switched no relay elsewhere.
    RunningProgram scan(
        VELMOR_LINE_PROGRAM,
        {"--check", folder + "/com1", "--address", "1-8", "--scan", "--period", "200"},
        environment);
    ASSERT_TRUE(scan.WaitForLine("scan  8 of 8 addresses polled in ", 30s)) << scan.Printed();
    for (int address = 1; address <= 8; ++address) {
        SCOPED_TRACE(address);
        // Module 5 must show its own readings and relay 1 on; the other seven keep 50.0, 25.0 and
        // relays 00. The fixed "0" before the address is enough because the addresses stop at 8.
        const std::string row =
            "scan  addr 0" + std::to_string(address) + "  answered       humidity " +
            (address == 5 ? "41.5 %  temperature 22.5" : "50.0 %  temperature 25.0") +
            " °C  relays " + (address == 5 ? "01" : "00") + "  in ";
        EXPECT_TRUE(scan.WaitForLine(row, 1s)) << scan.Printed();
    }
    // Looks through the log of the whole test, window and scan alike: modules answering at the
    // same time on the shared line would show up here even if the readings came out right.
    for (const std::string& traffic : line.Lines())
        EXPECT_EQ(traffic.find("collision"), std::string::npos) << traffic;
}
