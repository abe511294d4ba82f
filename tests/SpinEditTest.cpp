/*
 * Pins down a whole-number input box from its text rules up to real key, mouse and focus events,
 * and ends with one drawing test for a round shape. The first tests call the pure functions that
 * turn text into a number and a number into text, with no widget involved. The later ones run on a
 * fixture that puts the box in a shown, active window beside a second control, because much of the
 * behaviour hangs on focus arriving and leaving. The fixture also swaps the refusal sound shared
 * by the class for a counter and puts the old one back, so a test can tell a refused key from an
 * ignored one.
 */
#include "platform/widgets/SpinEditRules.h"
#include "platform/widgets/TShape.h"
#include "platform/widgets/TSpinEdit.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

using namespace velmor;
using namespace velmor::testing;

namespace {
constexpr std::int32_t Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t Int32Max = std::numeric_limits<std::int32_t>::max();
} // namespace

// The table fixes the grammar: leading blanks, at most one sign, an optional $, x or 0x prefix,
// then digits to the very end. A decimal must fit 32 signed bits, while a hexadecimal number may
// fill all 32 bits and is then read as two's complement. So "$FFFFFFFF" is -1, "-$FFFFFFFF" is 1,
// and "-$80000000" stays at the minimum because its negation does not fit.
TEST(SpinEditRules, TextsThatAreNumbersAndTextsThatAreNot) {
    struct Case {
        const char* text;
        // No value means the text is not a number, which has to stay distinct from a text that
        // reads as 0, such as "-0".
        std::optional<std::int32_t> value;
    } cases[] = {
        {"25", 25},
        {"   +7", 7},
        {"-5", -5},
        {"007", 7},
        {"-0", 0},
        {"2147483647", Int32Max},
        {"-2147483648", Int32Min},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"$19", 25},
        {"x1a", 26},
        {"X1A", 26},
        {"0x1A", 26},
        {"0X1a", 26},
        {"$FFFFFFFF", -1},
        {"$80000000", Int32Min},
        {"$0000000010", 16},
        {"$100000000", std::nullopt},
        {"-$10", -16},
        {"+$10", 16},
        {"-$FFFFFFFF", 1},
        {"-$80000000", Int32Min},
        {" -0x7FFFFFFF", -Int32Max},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"-x", std::nullopt},
        {"2,5", std::nullopt},
        {"2.5", std::nullopt},
        {"99 ", std::nullopt},
        {"\t5", std::nullopt},
        {"- 5", std::nullopt},
        {"+-5", std::nullopt},
        {"$-5", std::nullopt},
        {"00x1", std::nullopt},
        {"0x0x1", std::nullopt},
        {"1e3", std::nullopt},
        {"12G", std::nullopt},
        {"abc", std::nullopt},
        {"$abc", 0xABC},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpinTextValue(c.text), c.value) << '"' << c.text << '"';
    // The length is given by hand so that the zero byte counts as a character after the 5. A table
    // entry could not show this, since a plain C string ends at that byte.
    EXPECT_EQ(SpinTextValue(std::string_view("5\0", 2)), std::nullopt);
}

// Bounds hold a value only when they differ: 41 in 10..40 is written as 40, but 99 in 5..5 stays
// 99. Even without bounds the result is limited to 32 bits.
TEST(SpinEditRules, WritingHoldsToDistinctBoundsAndShowsPlainDecimal) {
    struct Case {
        // Wider than the bounds and the result, so that one step beyond either end of the 32-bit
        // range can be passed in without overflowing first.
        std::int64_t value;
        std::int32_t min, max;
        std::int32_t written;
    } cases[] = {
        {25, 10, 40, 25},
        {9, 10, 40, 10},
        {41, 10, 40, 40},
        {-1, 0, 100, 0},
        {99, 5, 5, 99}, // equal bounds hold nothing
        {-7, 0, 0, -7},
        {std::int64_t{Int32Max} + 1, 0, 0, Int32Max}, // a step past the range saturates
        {std::int64_t{Int32Min} - 1, 0, 0, Int32Min},
        {std::int64_t{Int32Max} + 1, Int32Min, Int32Max, Int32Max},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpinWrittenValue(c.value, c.min, c.max), c.written)
            << c.value << " in [" << c.min << ", " << c.max << "]";

    // Each number must survive being written and read again, both extremes included. The sign
    // check is separate because "+40" would also read back as 40 and pass the round trip.
    for (std::int32_t v : {0, 1, -1, 40, -5, Int32Max, Int32Min}) {
        const std::string text = SpinValueText(v);
        EXPECT_EQ(SpinTextValue(text), v) << text;
        EXPECT_NE(text.front(), '+');
    }
    // Literal texts are compared here because the round trip alone would accept another spelling
    // of the same number, such as "$28" for 40.
    EXPECT_EQ(SpinValueText(-5), "-5");
    EXPECT_EQ(SpinValueText(40), "40");
}

namespace {
// A window with one input and one other control to take the focus from it.
class SpinEdit : public ::testing::Test {
protected:
    // Each test starts with bounds 10..40, the text "25" and the focus in the other control, so
    // taking the focus is a step a test makes on purpose.
    SpinEdit() {
        window.resize(200, 100);
        spin->setGeometry(10, 10, 41, 22);
        other->setGeometry(10, 50, 80, 22);
        spin->SetMinValue(10);
        spin->SetMaxValue(40);
        spin->SetValue(25);
        window.show();
        window.activateWindow();
        // Qt reports a widget as focused only while its window is active, so the focus is not set
        // until activation has come through. A constructor cannot use the ASSERT macros, hence
        // EXPECT.
        EXPECT_TRUE(WaitUntil([&] { return window.isActiveWindow(); }));
        other->setFocus();
    }
    // The installed sound captures this fixture and would outlive it, so a later refusal would
    // write to a destroyed counter unless the previous sound were put back.
    ~SpinEdit() override { TSpinEdit::SetRefusalSound(previousSound); }

    // The two bounds are set one after the other, so the pair can be inverted in between: going
    // from 0..0 to 10..40 passes through a minimum of 10 with a maximum of 0. Tests can use it
    // freely because changing bounds leaves the text alone.
    void Bounds(int min, int max) {
        spin->SetMinValue(min);
        spin->SetMaxValue(max);
    }
    QLineEdit* Edit() const { return spin->Edit(); }

    // Declared before the two controls because members are initialised in this order and both take
    // the window as parent. The window owns and deletes them, so the raw pointers need no cleanup.
    QWidget window;
    TSpinEdit* spin = new TSpinEdit(&window);
    QLineEdit* other = new QLineEdit(&window);
    // Has to stand before the sound below, whose initialiser installs a callback that increments
    // it.
    int refusals = 0;
    TSpinEdit::Sound previousSound = TSpinEdit::SetRefusalSound([this] { ++refusals; });
};
} // namespace

TEST_F(SpinEdit, InnerWidgetsAreReachableByNameAndLaidOutInsideTheControl) {
    EXPECT_EQ(spin->findChild<QLineEdit*>(QStringLiteral("Edit")), spin->Edit());
    QToolButton* up = spin->findChild<QToolButton*>(QStringLiteral("UpButton"));
    QToolButton* down = spin->findChild<QToolButton*>(QStringLiteral("DownButton"));
    ASSERT_EQ(up, spin->UpButton());
    ASSERT_EQ(down, spin->DownButton());
    // The text box fills the whole control and the buttons lie on top of it, which is why its
    // right text margin is checked further down.
    EXPECT_EQ(Edit()->geometry(), spin->rect());
    for (QToolButton* button : {up, down}) {
        EXPECT_TRUE(spin->rect().contains(button->geometry()))
            << button->objectName().toStdString();
        EXPECT_GT(button->width(), 0);
        EXPECT_GT(button->height(), 0);
    }
    // QRect::bottom() is the last row inside the rectangle, so the next button starts one further
    // down.
    EXPECT_EQ(up->geometry().bottom() + 1, down->geometry().top()); // up directly above down
    EXPECT_EQ(up->geometry().right(), down->geometry().right());
    // right() is likewise the last column inside. In this control, 41 wide, a button flush with
    // the edge has right() equal to 40 and leaves exactly 1.
    EXPECT_GE(spin->width() - up->geometry().right(), 1); // inside the right edge
    // The width less the margin is where the text area ends. It may run at most 3 pixels past the
    // left edge of the buttons, so digits do not vanish beneath them.
    EXPECT_LE(Edit()->width() - Edit()->textMargins().right(), up->geometry().left() + 3);
}

// With bounds 10..40, 10 stands for every text that is no number, whereas -5 and 99 come back as
// they are although they lie outside.
TEST_F(SpinEdit, CurrentValueIsReadFromTheTextUnclampedWithMinValueForNonNumbers) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"25", 25},  {" +7", 7},         {"-5", -5},        {"$19", 25}, {"0x1A", 26},
                 {"x1a", 26}, {"2,5", 10},        {"2.5", 10},       {"-", 10},   {"", 10},
                 {"99 ", 10}, {"2147483648", 10}, {"$FFFFFFFF", -1}, {"abc", 10}, {"99", 99}};
    for (const Case& c : cases) {
        spin->SetText(QString::fromLatin1(c.text));
        EXPECT_EQ(spin->Value(), c.value) << '"' << c.text << '"';
        // The same value has to come through Qt's property system, which looks it up by name, as
        // through the direct call.
        EXPECT_EQ(spin->property("Value").toInt(), c.value) << '"' << c.text << '"';
    }
}

// The value is kept as a number between changes of the text: whichever way the text changes,
// the value read next is the one that text reads as, and a text that is no number follows
// MinValue as it changes.
TEST_F(SpinEdit, TheValueFollowsEveryChangeOfTheText) {
    // The text and the value each change leaves, from each start: "12", "3x" and "$8", the
    // cursor after the first character and MinValue 10 (what a text that is no number reads
    // as; a number is read as it is, even below it).
    struct Outcome {
        const char* text;
        int value;
    };
    // One plain decimal, one text that is no number and one hexadecimal, so that an edit can turn
    // a number into a non-number and the other way round: Delete makes "3x" into 3 and "$8" into a
    // bare "$".
    const char* const starts[] = {"12", "3x", "$8"};
    struct Case {
        std::function<void(QLineEdit*)> change;
        const char* what;
        Outcome after[std::size(starts)];
    } cases[] = {
        {[](QLineEdit* e) { QTest::keyClick(e, '7'); },
         "typing",
         {{"172", 172}, {"37x", 10}, {"$78", 0x78}}},
        {[](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Backspace); },
         "Backspace",
         {{"2", 2}, {"x", 10}, {"8", 8}}},
        {[](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Delete); },
         "Delete",
         {{"1", 1}, {"3", 3}, {"$", 10}}},
        {[](QLineEdit* e) {
             QTest::keyClick(e, 'x');
             e->undo();
         },
         "typing undone",
         {{"12", 12}, {"3x", 10}, {"$8", 8}}},
        {[](QLineEdit* e) {
             // The redo has to repeat the deletion, so the result equals that of a single
             // Backspace: "12" becomes "2", then "12", then "2" again.
             QTest::keyClick(e, Qt::Key_Backspace);
             e->undo();
             e->redo();
         },
         "Backspace undone and redone",
         {{"2", 2}, {"x", 10}, {"8", 8}}},
        {[](QLineEdit* e) {
             // With everything selected, the insertion replaces the text, so all three starts end
             // the same. Inserting from code is no keystroke, which is how the $ gets in.
             e->selectAll();
             e->insert(QStringLiteral("$1F"));
         },
         "insert",
         {{"$1F", 31}, {"$1F", 31}, {"$1F", 31}}},
        {[](QLineEdit* e) {
             // An input method delivers its text in an event of its own, without a key press, so
             // this reaches the box by another path than typing.
             QInputMethodEvent commit;
             commit.setCommitString(QStringLiteral("-"));
             QApplication::sendEvent(e, &commit);
         },
         "input method",
         {{"1-2", 10}, {"3-x", 10}, {"$-8", 10}}},
        {[](QLineEdit* e) { e->clear(); }, "clear", {{"", 10}, {"", 10}, {"", 10}}},
        {[](QLineEdit* e) { e->setText(QStringLiteral("-0x10")); },
         "the box's own setText",
         {{"-0x10", -16}, {"-0x10", -16}, {"-0x10", -16}}},
    };
    Edit()->setFocus();
    for (std::size_t s = 0; s < std::size(starts); ++s) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " from \"" + starts[s] + '"');
            spin->SetText(QString::fromLatin1(starts[s]));
            // Placed anew after each replacement of the text, so that every edit happens between
            // the first and second characters: a 7 typed into "12" gives 172.
            Edit()->setCursorPosition(1);
            c.change(Edit());
            EXPECT_EQ(spin->Text(), QString::fromLatin1(c.after[s].text));
            EXPECT_EQ(spin->Value(), c.after[s].value);
        }
    }

    spin->SetText(QStringLiteral("abc"));
    spin->SetMinValue(-4);
    EXPECT_EQ(spin->Value(), -4) << "a text that is no number reads as the MinValue of now";
    // The step starts from the value "abc" reads as, now -4, and writes -3. From here on the text
    // is a number, so raising the minimum to 0 no longer changes what is read.
    spin->StepUp();
    EXPECT_EQ(spin->Text(), "-3");
    spin->SetMinValue(0);
    EXPECT_EQ(spin->Value(), -3) << "a number is not held to the bounds by reading";
}

TEST_F(SpinEdit, SettingValueWritesTheHeldNumberAndBoundsAloneChangeNoText) {
    struct Case {
        int min, max, value;
        const char* text;
    } cases[] = {{10, 40, 25, "25"},
                 {10, 40, 99, "40"},
                 {10, 40, -5, "10"},
                 {5, 5, 99, "99"},
                 {0, 0, -7, "-7"}};
    for (const Case& c : cases) {
        Bounds(c.min, c.max);
        spin->SetValue(c.value);
        EXPECT_EQ(spin->Text(), QString::fromLatin1(c.text)) << c.value;
    }

    // 99 lies above both the old maximum of 40 and the new one of 50, so a change of bounds that
    // touched the text would show up here.
    Bounds(10, 40);
    spin->SetText(QStringLiteral("99"));
    spin->SetMaxValue(50);
    spin->setProperty("MinValue", 60); // as a window's stored layout sets it
    EXPECT_EQ(spin->Text(), "99");
    EXPECT_EQ(spin->Value(), 99);
    EXPECT_EQ(spin->MinValue(), 60);
}

// A step reads the text, adds or subtracts the increment, then holds the result to the bounds and
// writes it in decimal. An empty text counts as 10 and goes up to 11, "57" goes down to 56 and is
// held to 40, and "$19" goes up to "26", losing its hexadecimal form.
TEST_F(SpinEdit, StepsByArrowKeyAndByArrowButtonStartFromTheCurrentValueAndAreHeld) {
    struct Case {
        int min, max, increment;
        const char* text;
        bool up;
        const char* after;
    } cases[] = {
        {10, 40, 1, "40", true, "40"},   {10, 40, 1, "", true, "11"},
        {10, 40, 1, "57", false, "40"},  {0, 100, 1, "0", false, "0"},
        {10, 40, 1, "abc", false, "10"}, {0, 100, 1, "+7", true, "8"},
        {10, 40, 1, "$19", true, "26"},  {10, 40, 1, "25", false, "24"},
        {0, 100, 5, "50", true, "55"},   {0, 0, 1, "2147483647", true, "2147483647"},
    };
    enum class Way { Key, Button };
    for (Way way : {Way::Key, Way::Button}) {
        for (const Case& c : cases) {
            Bounds(c.min, c.max);
            spin->SetIncrement(c.increment);
            other->setFocus(); // before the text is set, so that leaving does not rewrite it
            spin->SetText(QString::fromLatin1(c.text));
            if (way == Way::Key) {
                Edit()->setFocus();
                QTest::keyClick(Edit(), c.up ? Qt::Key_Up : Qt::Key_Down);
            } else {
                QTest::mouseClick(c.up ? spin->UpButton() : spin->DownButton(), Qt::LeftButton);
                // The click went to the button, yet the focus must end up in the text box.
                EXPECT_TRUE(Edit()->hasFocus());
            }
            EXPECT_EQ(spin->Text(), QString::fromLatin1(c.after))
                << (way == Way::Key ? "key" : "button") << (c.up ? " up on \"" : " down on \"")
                << c.text << "\" in [" << c.min << ", " << c.max << "]";
        }
    }
    // A step that is stopped at a bound is not a refused key and makes no sound.
    EXPECT_EQ(refusals, 0);
}

// Rewriting takes a number, distinct bounds and a value outside them. "$19" is 25 and within
// 10..40, so its spelling survives, as do the blank and plus of " +25", while "$FF" is 255 and
// becomes "40".
TEST_F(SpinEdit, LeavingRewritesOnlyANumberOutsideTheBounds) {
    struct Case {
        int min, max;
        const char* text;
        const char* after;
    } cases[] = {
        {10, 40, "99", "40"},   {10, 40, "5", "10"},      {10, 40, "-5", "10"},
        {10, 40, "$FF", "40"},  {10, 40, "abc", "abc"},   {0, 100, "", ""},
        {10, 40, "$19", "$19"}, {10, 40, " +25", " +25"}, {5, 5, "99", "99"},
    };
    for (const Case& c : cases) {
        Bounds(c.min, c.max);
        Edit()->setFocus();
        spin->SetText(QString::fromLatin1(c.text));
        QTest::keyClick(Edit(), Qt::Key_Tab);
        // Stops the test if the focus did not move, since the text would then say nothing about
        // leaving.
        ASSERT_TRUE(other->hasFocus());
        EXPECT_EQ(spin->Text(), QString::fromLatin1(c.after)) << '"' << c.text << '"';
    }
    // Relies on the last row of the table, whose equal bounds let 99 stand.
    EXPECT_EQ(spin->Value(), 99);

    // Another window taking over is not leaving: the text waits for a real move.
    Bounds(10, 40);
    Edit()->setFocus();
    spin->SetText(QStringLiteral("99"));
    // Sent by hand with the reason Qt gives when another window becomes active, so the real window
    // keeps its activation. Within 10..40 a rewrite would have turned the text into "40".
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(Edit(), &away);
    EXPECT_EQ(spin->Text(), "99");
}

TEST_F(SpinEdit, TypingLetsThroughDigitsSignsTheSeparatorAndControlKeysOnly) {
    // Taken from the default locale because the accepted character depends on it, being a comma in
    // some and a point in others.
    const QString separator = QLocale().decimalPoint();
    struct Case {
        std::function<void(QLineEdit*)> press;
        const char* what;
        QString after; // empty: refused, "12" unchanged
    } cases[] = {
        {[](QLineEdit* e) { QTest::keyClick(e, 'a'); }, "a", {}},
        {[](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Return); }, "Return", {}},
        {[](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Enter); }, "keypad Enter", {}},
        {[](QLineEdit* e) { QTest::keyClick(e, ' '); }, "blank", {}},
        {[](QLineEdit* e) { QTest::keyClick(e, '$'); }, "$", {}},
        {[](QLineEdit* e) { QTest::keyClick(e, 'x'); }, "x", {}},
        {[](QLineEdit* e) { QTest::keyClick(e, Qt::Key_A, Qt::ShiftModifier); }, "A", {}},
        {[](QLineEdit* e) { QTest::keyClick(e, '5'); }, "5", QStringLiteral("125")},
        {[](QLineEdit* e) { QTest::keyClick(e, Qt::Key_5, Qt::KeypadModifier); }, "keypad 5",
         QStringLiteral("125")},
        {[](QLineEdit* e) { QTest::keyClick(e, '-'); }, "-", QStringLiteral("12-")},
        {[](QLineEdit* e) { QTest::keyClick(e, '+'); }, "+", QStringLiteral("12+")},
        {[&](QLineEdit* e) { QTest::keyClicks(e, separator); }, "separator", "12" + separator},
        {[](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Backspace); }, "Backspace",
         QStringLiteral("1")},
        {[](QLineEdit* e) {
             // Ctrl+A has to pass the filter for this to work: it selects "12", and the 7 then
             // replaces it.
             QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(e, '7');
         },
         "Ctrl+A 7", QStringLiteral("7")},
        {[](QLineEdit* e) {
             // The filter applies to text from an input method as well, where a refused character
             // counts once just as a key does.
             QInputMethodEvent commit;
             commit.setCommitString(QStringLiteral("ж"));
             QApplication::sendEvent(e, &commit);
         },
         "input method ж",
         {}},
        {[](QLineEdit* e) {
             QInputMethodEvent commit;
             commit.setCommitString(QStringLiteral("3"));
             QApplication::sendEvent(e, &commit);
         },
         "input method 3", QStringLiteral("123")},
    };
    Edit()->setFocus();
    for (const Case& c : cases) {
        spin->SetText(QStringLiteral("12"));
        // The counter runs on through the whole table, so each case is judged by its own increase:
        // exactly one for a refusal, none otherwise.
        const int before = refusals;
        c.press(Edit());
        const bool refuse = c.after.isEmpty();
        EXPECT_EQ(spin->Text(), refuse ? QStringLiteral("12") : c.after) << c.what;
        EXPECT_EQ(refusals - before, refuse ? 1 : 0) << c.what;
    }
}

// Letters and $ are refused as keystrokes but may come in from the clipboard, both by shortcut and
// by a call. The text is then read by the usual rules: "abc" as the minimum of 10, "$19" as 25.
TEST_F(SpinEdit, PastedAndCutTextIsNotFiltered) {
    QClipboard* clipboard = QApplication::clipboard();
    Edit()->setFocus();

    clipboard->setText(QStringLiteral("abc"));
    QTest::keyClick(Edit(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Edit(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(spin->Text(), "abc");
    EXPECT_EQ(spin->Value(), 10);

    clipboard->setText(QStringLiteral("$19"));
    Edit()->selectAll();
    Edit()->paste();
    EXPECT_EQ(spin->Text(), "$19");
    EXPECT_EQ(spin->Value(), 25);

    QTest::keyClick(Edit(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Edit(), Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(spin->Text(), "");
    EXPECT_EQ(clipboard->text(), "$19");
    EXPECT_EQ(refusals, 0);
}

TEST_F(SpinEdit, GettingTheFocusOtherThanByAClickIntoTheTextSelectsTheWholeText) {
    Bounds(0, 10000); // so that leaving keeps the text
    spin->SetText(QStringLiteral("1234"));
    Edit()->setSelection(0, 1); // a partial selection left from before is not kept

    // The other control was created last, so Tab wraps round the window and arrives at the input.
    QTest::keyClick(other, Qt::Key_Tab);
    ASSERT_TRUE(Edit()->hasFocus());
    EXPECT_EQ(Edit()->selectedText(), "1234") << "by Tab";

    other->setFocus();
    spin->setFocus();
    EXPECT_EQ(Edit()->selectedText(), "1234") << "from code";

    other->setFocus();
    // Close to the left edge and at half height, clear of the arrow buttons on the right, so the
    // click lands in the text.
    QTest::mouseClick(Edit(), Qt::LeftButton, {}, QPoint(4, Edit()->height() / 2));
    ASSERT_TRUE(Edit()->hasFocus());
    EXPECT_EQ(Edit()->selectedText(), "") << "by a click into the text";

    other->setFocus();
    // Press and release are sent apart and both with the right button, which must neither fetch
    // the focus nor step.
    QTest::mousePress(spin->UpButton(), Qt::RightButton);
    QTest::mouseRelease(spin->UpButton(), Qt::RightButton);
    EXPECT_TRUE(other->hasFocus()) << "by the right button";
    EXPECT_EQ(spin->Text(), "1234");

    // Focus and selection are checked while the button is still down, before the release brings
    // the single step to 1235.
    QTest::mousePress(spin->UpButton(), Qt::LeftButton);
    ASSERT_TRUE(Edit()->hasFocus());
    EXPECT_EQ(Edit()->selectedText(), "1234") << "by an arrow button";
    QTest::mouseRelease(spin->UpButton(), Qt::LeftButton);
    EXPECT_EQ(spin->Text(), "1235");
}

TEST_F(SpinEdit, ADisabledInputTakesNoInputButKeepsItsTextAndValue) {
    Edit()->setFocus();
    // Below the minimum of 10 on purpose: if losing the focus through being disabled counted as
    // leaving, the text would turn into "10".
    spin->SetText(QStringLiteral("-3"));
    spin->setEnabled(false);
    EXPECT_FALSE(Edit()->isEnabled());
    EXPECT_FALSE(spin->UpButton()->isEnabled());
    QTest::keyClick(Edit(), Qt::Key_Up);
    QTest::keyClick(Edit(), '7');
    QTest::mouseClick(spin->UpButton(), Qt::LeftButton);
    QTest::mouseClick(spin->DownButton(), Qt::LeftButton);
    EXPECT_EQ(spin->Text(), "-3") << "disabling is not leaving";
    EXPECT_EQ(spin->Value(), -3);
    // Keys sent to a disabled box are ignored rather than refused, so no sound is due.
    EXPECT_EQ(refusals, 0);
}

TEST_F(SpinEdit, AHeldArrowButtonStepsAfter400msThenEvery100msAndOnceMoreAtTheRelease) {
    // The maximum is far beyond what the test can reach, so no step is held and each one changes
    // the text.
    Bounds(0, 1000000);
    spin->SetText(QStringLiteral("0"));
    QElapsedTimer clock;
    std::vector<qint64> steps;
    // Connected after the text is set, so the first recorded change is the first step. Each entry
    // is the time of one step in milliseconds since the clock started.
    QObject::connect(Edit(), &QLineEdit::textChanged, [&] { steps.push_back(clock.elapsed()); });

    // Started before the press, so measured times can only be longer than the time the button was
    // held, and the lower limits stay valid.
    clock.start();
    QTest::mousePress(spin->UpButton(), Qt::LeftButton);
    // Waiting for four steps also guarantees that the indexing below has entries to look at.
    ASSERT_TRUE(WaitUntil([&] { return steps.size() >= 4; }, 10s));
    QTest::mouseRelease(spin->UpButton(), Qt::LeftButton);
    // Taken after the release, so it counts the final step too. The loop below leaves that last
    // entry out because it follows the release and not the schedule.
    const std::size_t held = steps.size();
    // Timers may run up to 5% early. Late is only load, and a late step may be followed by
    // one that catches up with the schedule, so every step is held against its own time from
    // the press (400 ms, then every 100 ms), and the upper limits are loose.
    EXPECT_LT(steps[0], 3000);
    for (std::size_t i = 0; i + 1 < held; ++i) {
        // Five percent and another 5 ms are allowed: step 0 may come from 375 ms on, step 2 from
        // 565 ms on.
        EXPECT_GE(steps[i], static_cast<qint64>((400 + 100 * i) * 95 / 100) - 5) << "step " << i;
        if (i > 0) {
            EXPECT_LT(steps[i] - steps[i - 1], 1500) << "step " << i;
        }
    }
    // Three repeat periods long, enough for a timer that was still running to add a step.
    RunEventLoopFor(300ms);
    EXPECT_EQ(steps.size(), held) << "no step after the release";
    // Counting began at 0 and each step adds 1, so the value must equal the number of recorded
    // changes.
    EXPECT_EQ(spin->Value(), static_cast<int>(held)) << "one at each repeat and at the release";
}

TEST(SpinEditShape, ACircleInTheBrushColourWithABlackOutline) {
    TShape shape;
    shape.resize(10, 10);
    EXPECT_EQ(shape.BrushColor(), QColor(Qt::white));
    // Two colours in turn show that a new brush colour replaces the one drawn before.
    for (const QColor& fill : {ShownColor(clRed), ShownColor(clLime)}) {
        shape.SetBrushColor(fill);
        EXPECT_EQ(shape.property("BrushColor").value<QColor>(), fill);
        QImage image(10, 10, QImage::Format_RGB32);
        image.fill(Qt::blue);
        // DrawChildren without DrawWindowBackground keeps the widget's background from being
        // painted, so the blue laid down first stays visible wherever the shape draws nothing.
        shape.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_EQ(image.pixelColor(5, 5), fill);
        // The four outline points are the middles of the sides of the 10 by 10 square, where the
        // circle touches its edges. The corners checked after them lie outside it.
        EXPECT_EQ(image.pixelColor(4, 0), QColor(Qt::black)) << "top of the outline";
        EXPECT_EQ(image.pixelColor(0, 4), QColor(Qt::black)) << "left of the outline";
        EXPECT_EQ(image.pixelColor(9, 5), QColor(Qt::black)) << "right of the outline";
        EXPECT_EQ(image.pixelColor(5, 9), QColor(Qt::black)) << "bottom of the outline";
        EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::blue)) << "outside the circle";
        EXPECT_EQ(image.pixelColor(9, 9), QColor(Qt::blue)) << "outside the circle";
    }
    // The loop compares the drawn fill with the very colour it was given, so the actual RGB values
    // of the two named colours are fixed here.
    EXPECT_EQ(ShownColor(clLime), QColor(0, 255, 0));
    EXPECT_EQ(ShownColor(clRed), QColor(255, 0, 0));
}
