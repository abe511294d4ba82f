/*
 * Runs the emulator's real window against a pseudo-terminal, with the test pressing its controls
 * and playing the tester at the far end. Choosing a port already opens it and lets the switch
 * answer; the connect button then writes the chosen address and swaps which controls are enabled.
 * The inputs feed the replies directly, so tests edit a field, send a poll and read the matching
 * bytes. The fixture links the port before it builds the window, and a test that needs a second
 * port has to build the window again.
 */
#include "emulator/Form1.h"
#include "platform/widgets/TSpinEdit.h"
#include "tests/support/TestSupport.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::testing;
using velmor::emulator::TForm1;

namespace {

// Puts the whole visible state into one line, so a single comparison also catches a control that
// changed when it should not have. The inputs are shown as text, not value, because an emptied
// field and a 0 differ only there.
std::string Shown(const TForm1& form) {
    auto on = [](const QWidget* w) { return w->isEnabled() ? "on" : "off"; };
    auto lamp = [](const TShape* s) {
        return s->BrushColor() == QColor(0, 255, 0)   ? "lime"
               : s->BrushColor() == QColor(255, 0, 0) ? "red"
                                                      : "?";
    };
    return (form.Button1->text() + " port " + on(form.AfPortComboBox1) + " addr " +
            on(form.ComboBox2) + " keys " + on(form.Button2) + "/" + on(form.Button3) + " inputs " +
            on(form.SpinEdit1) + "/" + on(form.SpinEdit2) + " " + form.SpinEdit1->Text() + "/" +
            form.SpinEdit2->Text() + " lamps " + lamp(form.Shape1) + "/" + lamp(form.Shape2))
        .toStdString();
}
// Holds the starting inputs 25/50 and dark lamps, so it fits a disconnected window only while
// neither has been changed.
const std::string Disconnected =
    "Подключить port on addr on keys off/off inputs off/off 25/50 lamps red/red";

// State FF marks a poll, and sealing overwrites the final 0: address 01 gives AB CD 01 FF 88.
Bytes Poll(Byte address) {
    Bytes poll = {0xAB, 0xCD, address, 0xFF, 0};
    SealFrame(poll.data(), poll.size());
    return poll;
}

// The emulator's window on one end of a pseudo-terminal linked as COM 1; the test plays the
// tester on the other end.
class EmulatorWindow : public ::testing::Test {
protected:
    EmulatorWindow() {
        ports.Link(1, pty.SlavePath());
        form = std::make_unique<TForm1>(); // the port list probes as it is created
    }

    // The operator chooses COM 1 in the port list.
    void ChooseCom1() {
        // The list starts with nothing selected, so one Down lands on the first entry. That choice
        // alone opens the port, before any press of the connect button.
        QTest::keyClick(form->AfPortComboBox1, Qt::Key_Down);
        ASSERT_EQ(form->AfPortComboBox1->currentText(), "COM 1");
        ASSERT_TRUE(form->AfComPort1->Active());
    }
    // A request from the tester, and the reply it gets.
    std::string Ask(const Bytes& request, std::size_t replyLength = 9) {
        pty.Write(request);
        return HexText(pty.Read(replyLength));
    }
    // Keyboard focus takes effect only in an active window, so tests that depend on focus entering
    // or leaving a field call this first.
    void Show() {
        form->show();
        form->activateWindow();
        ASSERT_TRUE(WaitUntil([&] { return form->isActiveWindow(); }));
    }

    PortFolder ports;
    PtyPair pty;
    ErrorRecorder errors;
    // Declared last so that it is destroyed first, while the pseudo-terminal and the port links
    // still exist.
    std::unique_ptr<TForm1> form;
};

} // namespace

TEST_F(EmulatorWindow, LaidOutAsStoredAndStartsDisconnected) {
    EXPECT_EQ(form->windowTitle(), "Эмулятор выключателя");
    EXPECT_EQ(form->size(), QSize(284, 220));
    // Equal minimum and maximum sizes mean the operator cannot resize the window.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    ExpectPlaced(*form, {
                            {"Panel1", "Form1", {8, 8, 270, 100}, false},
                            {"Panel2", "Form1", {8, 120, 270, 89}, false},
                            {"Label7", "Form1", {103, 201, 3, 13}, true},
                            {"Label6", "Panel1", {12, 28, 53, 13}, true},
                            {"AfPortComboBox1", "Panel1", {80, 19, 70, 22}, false},
                            {"Label5", "Panel1", {12, 67, 57, 13}, true},
                            {"ComboBox2", "Panel1", {80, 64, 70, 19}, false},
                            {"Button1", "Panel1", {176, 21, 81, 60}, false},
                            {"Button2", "Panel2", {16, 16, 81, 25}, false},
                            {"Shape1", "Panel2", {105, 23, 10, 10}, false},
                            {"Button3", "Panel2", {16, 48, 81, 25}, false},
                            {"Shape2", "Panel2", {105, 55, 10, 10}, false},
                            {"Label1", "Panel2", {124, 20, 70, 13}, true},
                            {"SpinEdit1", "Panel2", {208, 15, 41, 22}, false},
                            {"Label2", "Panel2", {128, 53, 59, 13}, true},
                            {"SpinEdit2", "Panel2", {208, 48, 41, 22}, false},
                        });
    EXPECT_EQ(form->Label1->text(), "Температура:");
    EXPECT_EQ(form->Label2->text(), "Влажность:");
    EXPECT_EQ(form->Button2->text(), "Клавиша 1");
    EXPECT_EQ(form->Button3->text(), "Клавиша 2");
    EXPECT_EQ(form->Label7->text(), "");
    EXPECT_EQ(form->SpinEdit1->MinValue(), 10);
    EXPECT_EQ(form->SpinEdit1->MaxValue(), 40);
    EXPECT_EQ(form->SpinEdit2->MinValue(), 0);
    EXPECT_EQ(form->SpinEdit2->MaxValue(), 100);
    // Addresses run from 1 to 1F in hexadecimal, so index 30 is address 31.
    EXPECT_EQ(form->ComboBox2->count(), 31);
    EXPECT_EQ(form->ComboBox2->itemText(30), "1F");
    EXPECT_EQ(form->ComboBox2->currentText(), "1");

    EXPECT_EQ(Shown(*form), Disconnected);
    EXPECT_EQ(form->AfPortComboBox1->count(), 1);
    EXPECT_EQ(form->AfPortComboBox1->currentIndex(), -1); // nothing selected at start
    EXPECT_FALSE(form->AfComPort1->Active());

    const QStringList tabOrder = {"AfPortComboBox1", "Button1",   "ComboBox2", "Button2",
                                  "Button3",         "SpinEdit1", "SpinEdit2"};
    EXPECT_EQ(TabOrder(form->AfPortComboBox1, tabOrder), tabOrder);
}

TEST_F(EmulatorWindow, ConnectWithNoPortChosenShowsInvalidPortNumber) {
    // With no choice made the port number is 0, which the error text shows as COM0; the window
    // must stay as it was.
    form->Button1->click();
    EXPECT_EQ(errors.Texts, QStringList{"Invalid port number (COM0)"});
    EXPECT_EQ(Shown(*form), Disconnected);
}

TEST_F(EmulatorWindow, AChosenPortAnswersBeforeConnectAndConnectWritesTheAddress) {
    ChooseCom1();
    EXPECT_EQ(Ask(Poll(0x01)), "DC BA 00 01 F4 00 FA 00 7B"); // address 0 before any connect
    // The text is read as hexadecimal, so A becomes address 0A in the replies below.
    form->ComboBox2->setCurrentText("A");
    form->Button1->click();
    ASSERT_TRUE(form->Connected);
    EXPECT_EQ(Shown(*form),
              "Отключить port off addr off keys on/on inputs on/on 25/50 lamps red/red");
    // Only the address differs from the reply to a poll at address 0, so the checksum falls by the
    // same 0A, from 7B to 71.
    EXPECT_EQ(Ask(Poll(0x0A)), "DC BA 0A 01 F4 00 FA 00 71");
    EXPECT_EQ(Ask(Hex("AB CD 0A 01 7D"), 5), "DC BA 0A 01 5F");
    EXPECT_EQ(Shown(*form),
              "Отключить port off addr off keys on/on inputs on/on 25/50 lamps lime/red");
    EXPECT_TRUE(errors.Texts.isEmpty());
}

TEST_F(EmulatorWindow, TheInputsFeedEveryStatusAsTheyAreTyped) {
    Show();
    ChooseCom1();
    form->Button1->click();
    form->SpinEdit1->Edit()->setFocus();
    form->SpinEdit1->Edit()->selectAll();
    // 99 is above the maximum of 40, but the limit is applied only when the focus leaves, so the
    // switch reports the number as typed.
    QTest::keyClicks(form->SpinEdit1->Edit(), "99");
    EXPECT_EQ(form->SpinEdit1->Text(), "99");
    // Each byte takes three characters of the text, so offset 15 is byte 5, where the temperature
    // starts, and offset 9 below is byte 3, the humidity.
    EXPECT_EQ(Ask(Poll(0x01)).substr(15, 5), "03 DE"); // 990 while the input keeps the focus
    form->Button2->setFocus();                         // the focus leaves it
    EXPECT_EQ(form->SpinEdit1->Text(), "40");
    // The corrected 40 is sent as 400, or 01 90.
    EXPECT_EQ(Ask(Poll(0x01)).substr(15, 5), "01 90");

    form->SpinEdit2->Edit()->setFocus();
    form->SpinEdit2->Edit()->selectAll();
    QTest::keyClicks(form->SpinEdit2->Edit(), "-5");
    // A minus sign is accepted while typing: -5 is sent as -50, or FF CE, although the minimum is
    // 0.
    EXPECT_EQ(Ask(Poll(0x01)).substr(9, 5), "FF CE");
    form->SpinEdit2->Edit()->selectAll();
    QTest::keyClick(form->SpinEdit2->Edit(), Qt::Key_Backspace); // emptied: the value is 0
    EXPECT_EQ(Ask(Poll(0x01)).substr(9, 5), "00 00");
    // Leaving an empty field does not fill in a number, unlike the out-of-range 99 above.
    form->Button2->setFocus();
    EXPECT_EQ(form->SpinEdit2->Text(), "");
}

TEST_F(EmulatorWindow, ReconnectingKeepsTheSwitchTheKeysTheLampsAndTheTexts) {
    ChooseCom1();
    form->Button1->click();
    form->Button3->click(); // key 2 on
    form->SpinEdit1->SetText("33");
    // Eight characters cover the temperature and the state: 33 is sent as 330, or 01 4A, followed
    // by 02 from key 2.
    ASSERT_EQ(Ask(Poll(0x01)).substr(15, 8), "01 4A 02");
    // The same button now disconnects. Controls are disabled, but the lamp of key 2 and the typed
    // 33 stay.
    form->Button1->click();
    EXPECT_EQ(Shown(*form),
              "Подключить port on addr on keys off/off inputs off/off 33/50 lamps red/lime");
    // The new address takes effect with the next connect, while the state and key memory carry
    // over from before.
    form->ComboBox2->setCurrentText("1F");
    form->Button1->click();
    EXPECT_TRUE(form->Switch.Key2On);
    EXPECT_EQ(form->Switch.SwitchState, 2);
    EXPECT_EQ(Ask(Poll(0x1F)).substr(0, 8), "DC BA 1F");
    // Command 0 clears the relay that key 2 had set, and its lamp goes red with it.
    EXPECT_EQ(Ask(Hex("AB CD 1F 00 69"), 5), "DC BA 1F 00 4B");
    EXPECT_EQ(Shown(*form),
              "Отключить port off addr off keys on/on inputs on/on 33/50 lamps red/red");
}

TEST_F(EmulatorWindow, DeviceLossShowsOneBoxDisconnectsAndReconnects) {
    auto lost = std::make_unique<PtyPair>();
    ports.Link(2, lost->SlavePath());
    // The list is filled when the window is created, so the second port needs a new window to
    // appear.
    form = std::make_unique<TForm1>();
    QTest::keyClick(form->AfPortComboBox1, Qt::Key_Down);
    QTest::keyClick(form->AfPortComboBox1, Qt::Key_Down);
    ASSERT_EQ(form->AfPortComboBox1->currentText(), "COM 2");
    form->Button1->click();
    ASSERT_TRUE(form->Connected);
    // Both ends are closed so that the device is really gone and the port's next read fails.
    lost->CloseSlave();
    lost->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return !errors.Texts.isEmpty(); }));
    // Running on after the first error gives a repeated one time to appear; the one-entry list
    // below would then fail.
    RunEventLoopFor(300ms);
    EXPECT_EQ(errors.Texts, QStringList{"AfComPort1 - Read data error "});
    EXPECT_EQ(Shown(*form), Disconnected);
    EXPECT_FALSE(form->AfComPort1->Active());

    // The window still has COM 2 selected, so linking a new device under the same number is enough
    // for the button to reconnect.
    lost = std::make_unique<PtyPair>(); // the device is back
    ports.Link(2, lost->SlavePath());
    form->Button1->click();
    EXPECT_TRUE(form->Connected);
    lost->Write(Poll(0x01));
    EXPECT_EQ(HexText(lost->Read(9)), "DC BA 01 01 F4 00 FA 00 7A");
}

TEST_F(EmulatorWindow, ClosingTheWindowClosesAPortThatAChoiceOpened) {
    ChooseCom1();
    form->show();
    // The window object outlives this call, so the port has to be released by the closing itself
    // and not by a destructor.
    form->close();
    EXPECT_FALSE(form->AfComPort1->Active());
    // An open port would answer this poll, as a chosen port does even without connecting, so
    // silence confirms the release from the far end.
    pty.Write(Poll(0x01));
    EXPECT_TRUE(pty.Drain(100ms).empty());
}
