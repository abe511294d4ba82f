// What a program of the described toolkit gets from the Windows desktop and Qt does not give,
// built on Win32; Windows only.
//
// Settings: Windows announces a change of the user's settings with WM_SETTINGCHANGE to every
// top-level window, naming the area changed; for "intl" (the regional settings) the
// application is sent a QEvent::LocaleChange, which QApplication hands to every widget, as on
// a locale change elsewhere, and the decimal separator is then read from the system.
//
// The taskbar entry: the toolkit's programs have an application window of their own, carrying
// the program's title, and it is that window, not the main form, that owns the taskbar button.
// Here too: a window of no size, shown, whose caption is the program's title and whose icon is
// the main window's; the main window is owned by it, and so has no button of its own. The
// application window forwards what the taskbar asks of it: activating it activates the main
// window (or the box open over it); minimising the main window minimises the application
// window, which hides every window it owns, and restoring it from the taskbar shows them again;
// closing it from the taskbar closes the main window.
//
// The other program: the main window of another velmor program is the one owned by an
// application window of that class in another process.
#pragma once

#include <QRect>
#include <QString>

#include <optional>

class QApplication;
class QWidget;

namespace velmor {

// The decimal separator of the user's regional settings, read from the system at each call;
// empty where it gives none.
QString SystemDecimalSeparator();

// From now on a change of the regional settings reaches the application as a LocaleChange.
void WatchSystemSettings(QApplication& application);

// Makes `mainWindow` owned by an application window that carries `title` and the taskbar
// entry; the application window goes when `mainWindow` does. Called before it is first shown.
void GiveTaskbarEntryToApplicationWindow(QWidget& mainWindow, const QString& title);

// The frame of the main window of another velmor program shown on the desktop (neither hidden
// nor minimised), in Qt's coordinates of the primary screen; nothing when there is none.
std::optional<QRect> OtherProgramWindow();

} // namespace velmor
