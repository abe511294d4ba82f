// The standard error box: the stop icon, the program's title, the message and one OK button
// (in the system's language, from Qt's own translation), modal over the whole program and
// transient for its main window. The application object installs it as the error path's sink.
// Its frame carries the same hints as the main windows (a title and a close button only), and
// it is made wide enough for the whole title to show in the title bar.
#pragma once

#include <QFont>
#include <QMessageBox>
#include <QString>

namespace velmor {

// Gives a box the main windows' title bar, makes it wide enough for its title and modal over
// the whole program.
void PrepareErrorBox(QMessageBox& box);

// The width a window needs for `title` to show whole in a title bar drawn in `titleFont`: the
// text, the window icon and up to three buttons, and the margins.
int TitleBarWidth(const QString& title, const QFont& titleFont);

// The font title bars are drawn in, as far as Qt knows it: the system's title font, bold.
QFont TitleBarFont();

// Shows the box over the program's main window and waits until the operator confirms it.
void ShowErrorBox(const QString& title, const QString& text);

} // namespace velmor
