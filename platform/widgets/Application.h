// The application object's share of both programs: the window font, Qt's own texts in the
// user's language, the program's icon, the fixed dialog frame, showing the main window, and the
// label captions that size themselves to their text. Start-up runs: make the application object
// (its event dispatcher, the display check, then Qt's object with the font and Qt's translation
// for the system's language), create the main window with all its controls (its constructor
// ends with FormCreate), show it, and run the event loop until it is closed; the icon is set on
// the loop's first turn.
//
// The first window given the main windows' frame while no other lives is the program's main
// window, as the first form an application creates is its main form: the error box belongs to
// it, whichever window is active.
//
// The main window is shown centred on its screen. The bench sets two windows side by side
// through VELMOR_WINDOW_OFFSET="dx,dy": the window is centred, then moved by dx, dy pixels
// (right and down), and kept whole on the screen. Without the variable nothing changes; a value
// that is not two whole numbers leaves the window centred and says so in one line on stderr.
// On Windows, where the programs are started from the start menu and no variable is set, a
// program started while the other's main window is on the screen opens beside it, as on the
// bench, instead of centred over it.
#pragma once

#include "platform/widgets/EventDispatcher.h"

#include <QApplication>
#include <QLabel>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <optional>
#include <string_view>

namespace velmor {

// The window font: "MS Sans Serif" 8 points where the system has it, the nearest sans else.
void InitialiseApplication(QApplication& application);

// Without a display Qt gives up with a fatal message while the application object is made, and
// the process aborts with a core dump. From its construction until Release, every Qt message is
// held back; a fatal one instead prints one line that the program needs a graphical display,
// and the process exits with status 1. Release hands the held messages on as Qt would have.
class DisplayCheck {
public:
    explicit DisplayCheck(const char* program);
    void Release();
};

// The application object of both programs: on Qt's own event dispatcher, with the window font,
// Qt's translation of its standard texts (the error box's button) for the system's language,
// and ending in one line when there is no display.
class Application : private EventDispatcherChoice, private DisplayCheck, public QApplication {
public:
    Application(int& argc, char** argv);
};

// The title bar of every window of the programs: the caption and a close button. On X11 Qt
// turns these into _MOTIF_WM_HINTS without the minimise and maximise functions and buttons,
// and a fixed size into WM_NORMAL_HINTS with the minimum equal to the maximum; window
// managers that honour them draw a close button only. Openbox does not let these hints remove
// a button: it draws minimise and maximise (which does nothing here) on every normal, dialog
// and utility window, and leaves them out only for menus and toolbars, which taskbars leave
// out in turn.
inline constexpr Qt::WindowFlags TitleAndCloseButton =
    Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint;

// A widget's own font, where it names the layouts' "MS Sans Serif", in the family that is drawn
// instead where the system lacks it (the first of its substitutes the system has). Qt would
// come to the same family, but only after asking fontconfig for the fallbacks of the missing
// one, for each weight and hint the windows use. A window does this for its own font when it
// is set, before its controls exist (TForm): done later, the change reaches every control, and
// a combo box makes its popup for it.
void DrawLayoutFont(QWidget& widget);

// A fixed-size dialog frame with a title bar and a close button only, its labels sized to
// their captions, each font that names the layouts' family drawn in its own (DrawLayoutFont). The
// first window so prepared while no other main window lives becomes the program's main window.
void PrepareMainWindow(QWidget& window, QSize clientSize);

// The program's main window, or nothing while none lives.
QWidget* MainWindow();

// "dx,dy": two whole numbers of pixels, each with an optional sign, no blanks; nothing for any
// other text.
std::optional<QPoint> ParseWindowOffset(std::string_view text);

// The top left corner of a window of `size`, centred in `available`, moved by `offset`, then
// moved back as little as it takes to lie whole in `available` (its top left stays inside when
// it is larger).
QPoint MainWindowPosition(QSize size, QRect available, QPoint offset);

// Where a window of `size` at `at` goes so as not to cover `other`: where it is when it covers
// none of it; else level with `other`, to its right, or to its left where the right has no
// room; else (room on neither side) as far right as `available` lets it.
QPoint BesideWindow(QPoint at, QSize size, QRect available, QRect other);

// Shows `window` where the rule above puts it and runs the event loop until it is closed. Once
// the window's first frame is painted, the program's icon (a resource of the program, absent
// from the tests) is set for all its windows.
int RunMainWindow(QWidget& window);

// Sets a label's caption; a label whose "AutoSize" property is set grows or shrinks to it.
void SetCaption(QLabel* label, const QString& caption);

// The decimal separator of the user's locale: a full stop where the locale gives none.
QString LocaleDecimalSeparator();

} // namespace velmor
