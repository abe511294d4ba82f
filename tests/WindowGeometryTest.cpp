// Where a main window is shown (centred, moved by the bench's offset, kept whole on the screen)
// and how wide the error box is made for its title.
#include "platform/widgets/Application.h"
#include "platform/widgets/ErrorBox.h"
#include "tests/support/TestSupport.h"

#include <QLabel>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace velmor;

namespace {

// One string form for both outcomes lets a refused text and a parsed pair share the expected
// column: (3, -4) becomes "3,-4" and no value becomes "none".
std::string Shown(std::optional<QPoint> offset) {
    return offset ? std::to_string(offset->x()) + "," + std::to_string(offset->y()) : "none";
}

} // namespace

TEST(WindowOffset, TwoWholeNumbersOrNothing) {
    // Leading zeros do not switch to octal: "010" is 10, not 8. The range is the same on both
    // sides of zero, so -32767 passes while -32768 is refused, and a space or newline anywhere
    // refuses the whole text.
    const std::pair<const char*, const char*> cases[] = {
        {"150,0", "150,0"},   {"-150,0", "-150,0"},
        {"+3,-4", "3,-4"},    {"0,0", "0,0"},
        {"007,010", "7,10"},  {"32767,-32767", "32767,-32767"},
        {"", "none"},         {",", "none"},
        {"150", "none"},      {"150,", "none"},
        {",150", "none"},     {"1,2,3", "none"},
        {" 1,2", "none"},     {"1 ,2", "none"},
        {"1, 2", "none"},     {"1,2 ", "none"},
        {"1.5,2", "none"},    {"1;2", "none"},
        {"--1,2", "none"},    {"+,1", "none"},
        {"-,-", "none"},      {"0x10,0", "none"},
        {"a,b", "none"},      {"32768,0", "none"},
        {"0,-32768", "none"}, {"99999999999999999999,0", "none"},
        {"1,2\n", "none"},
    };
    for (auto [text, expected] : cases)
        EXPECT_EQ(Shown(ParseWindowOffset(text)), expected) << "\"" << text << "\"";
}

TEST(MainWindowPosition, CentredThenMovedAndKeptWhole) {
    const QSize window(286, 241);
    const QRect screen(0, 0, 1024, 738); // 1024 x 768 less a 30-pixel taskbar
    struct Case {
        const char* what;
        QRect available;
        QPoint offset;
        QPoint expected;
    };
    // Centring 286 x 241 on 1024 x 738 gives x = (1024 - 286) / 2 = 369 and y = 497 / 2 = 248, the
    // half dropped. The furthest places that keep the window whole are x = 738 and y = 497. A
    // screen's own origin is added in: on the second one x = 1024 + (1920 - 286) / 2 = 1841.
    const Case cases[] = {
        {"centred", screen, {0, 0}, {369, 248}},
        {"moved left", screen, {-150, 0}, {219, 248}},
        {"moved right and down", screen, {150, 40}, {519, 288}},
        {"held at the right edge", screen, {5000, 0}, {738, 248}},
        {"held at the left edge", screen, {-5000, 0}, {0, 248}},
        {"held at the bottom", screen, {0, 5000}, {369, 497}},
        {"held at the top", screen, {0, -5000}, {369, 0}},
        {"held in the corner", screen, {-32767, 32767}, {0, 497}},
        {"on a second screen", {1024, 0, 1920, 1080}, {0, 0}, {1841, 419}},
        {"below a top panel", {0, 30, 1024, 738}, {0, -5000}, {369, 30}},
        {"larger than the screen: its top left shows", {0, 0, 200, 100}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        const QPoint at = MainWindowPosition(window, c.available, c.offset);
        EXPECT_EQ(at, c.expected) << c.what;
        // The last case offers 200 x 100 for a 286 x 241 window, which no position can contain, so
        // only its expected point is checked.
        if (window.width() <= c.available.width() && window.height() <= c.available.height()) {
            EXPECT_TRUE(c.available.contains(QRect(at, window))) << c.what;
        }
    }
}

TEST(MainWindowPosition, TheBenchPairSideBySideOnEveryCommonScreen) {
    // Both windows with the frames Openbox gives them, at the offsets ./run sets.
    const QSize window(286, 241);
    // The two offsets lie 300 pixels apart and a window is 286 wide, which leaves a gap of 14 as
    // long as neither is held at an edge. The narrowest screen is the tight one: the windows start
    // at 219 and 519, within the limits 0 and 738.
    for (const QSize screen : {QSize(1024, 738), QSize(1280, 994), QSize(1920, 1050)}) {
        const QRect available(QPoint(), screen);
        const QRect emulator(MainWindowPosition(window, available, {-150, 0}), window);
        const QRect tester(MainWindowPosition(window, available, {150, 0}), window);
        EXPECT_TRUE(available.contains(emulator)) << screen.width();
        EXPECT_TRUE(available.contains(tester)) << screen.width();
        EXPECT_FALSE(emulator.intersects(tester)) << screen.width();
        // The intersection test is symmetric and would pass with the windows swapped; this also
        // fixes the emulator on the left. QRect::right() is the last pixel inside, 504 on the
        // narrowest screen.
        EXPECT_LT(emulator.right(), tester.left()) << screen.width();
    }
}

TEST(BesideWindow, TheSecondProgramOpensBesideTheFirst) {
    // The frames Openbox gives the two windows, on a 1024 x 768 screen less a taskbar.
    const QSize window(286, 241);
    const QRect screen(0, 0, 1024, 738);
    const QPoint centred = MainWindowPosition(window, screen, {});
    struct Case {
        const char* what;
        QPoint at;
        QRect other;
        QPoint expected;
        bool clear = true; // room beside the first: the two do not meet
    };
    const Case cases[] = {
        {"over the first, centred: to its right", centred, QRect(centred, window), {655, 248}},
        {"no room on its right: to its left", centred, QRect({600, 100}, window), {314, 100}},
        {"the first far from it: where it is", centred, QRect({0, 0}, window), centred},
        {"the first touching it only at a corner: where it is",
         {369, 248},
         QRect({83, 7}, window),
         {369, 248}},
        {"the first low on the screen: as level with it as stays whole",
         {369, 497},
         QRect({300, 600}, window),
         {586, 497}},
        {"no room on either side: as far right as it goes",
         centred,
         QRect({150, 200}, QSize(724, 300)),
         {738, 200},
         false},
    };
    for (const Case& c : cases) {
        const QPoint at = BesideWindow(c.at, window, screen, c.other);
        EXPECT_EQ(at, c.expected) << c.what;
        EXPECT_TRUE(screen.contains(QRect(at, window))) << c.what;
        if (c.clear) {
            EXPECT_FALSE(QRect(at, window).intersects(c.other)) << c.what;
        }
    }
}

TEST(ErrorBox, WideEnoughForItsTitleAndCloseButtonOnly) {
    // QMessageBox sizes itself from its layout and ignores a minimum width of its own: the box
    // as shown must still be as wide as its title needs, and keep its texts exactly.
    for (const QString& title :
         {QStringLiteral("v"), QStringLiteral("velmor-tester"), QStringLiteral("velmor-emulator"),
          QStringLiteral("velmor-emulator-built-for-a-bench-of-its-own")}) {
        const QString text = QStringLiteral("Invalid port number (COM0)");
        QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
        PrepareErrorBox(box);
        box.show();
        EXPECT_GE(box.width(), TitleBarWidth(title, TitleBarFont())) << title.toStdString();
        EXPECT_EQ(box.windowTitle(), title);
        EXPECT_EQ(box.text(), text);
        EXPECT_TRUE(box.windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(box.windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(box.windowFlags() & Qt::WindowMaximizeButtonHint);
        // What keeps Windows from giving the box a sizing border.
        EXPECT_TRUE(box.windowFlags() & Qt::MSWindowsFixedSizeDialogHint);
        EXPECT_EQ(box.windowModality(), Qt::ApplicationModal);
        box.hide();
    }
}

TEST(ErrorBox, ALongerTitleMakesAWiderBox) {
    // The width is read while the box is still shown; the box goes away when the lambda returns.
    auto shownWidth = [](const QString& title) {
        QMessageBox box(QMessageBox::Critical, title, QStringLiteral("Read data error."),
                        QMessageBox::Ok);
        PrepareErrorBox(box);
        box.show();
        return box.width();
    };
    const int shortTitle = shownWidth(QStringLiteral("velmor-tester"));
    const QString longTitle = QStringLiteral("velmor-tester-on-the-bench-by-the-window");
    const int longer = shownWidth(longTitle);
    // A box with one generous fixed width would satisfy the minimum below, so this comparison is
    // what proves that the title drives the width.
    EXPECT_GT(longer, shortTitle);
    EXPECT_GE(longer, TitleBarWidth(longTitle, TitleBarFont()));
}
