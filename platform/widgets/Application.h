// The application object's share of both programs: the window font, the fixed dialog frame,
// showing the main window centred, and the label captions that size themselves to their text.
// Start-up runs: make the application object (its event dispatcher, then the font), create the
// main window with all its controls (its constructor ends with FormCreate), show it centred, and
// run the event loop until it is closed.
#pragma once

#include "platform/widgets/EventDispatcher.h"

#include <QApplication>
#include <QLabel>
#include <QSize>
#include <QWidget>

#include <functional>

namespace velmor {

// The window font: "MS Sans Serif" 8 points where the system has it, the nearest sans else.
void InitialiseApplication(QApplication& application);

// The application object of both programs: on Qt's own event dispatcher, with the window font.
class Application : private EventDispatcherChoice, public QApplication {
public:
    Application(int& argc, char** argv);
};

// A fixed-size dialog frame with a title bar and a close button only, its labels sized to
// their captions.
void PrepareMainWindow(QWidget& window, QSize clientSize);

// Shows `window` centred on its screen and runs the event loop until it is closed.
int RunMainWindow(QWidget& window);

// Sets a label's caption; a label whose "AutoSize" property is set grows or shrinks to it.
void SetCaption(QLabel* label, const QString& caption);

// The decimal separator of the user's locale: a full stop where the locale gives none.
QString LocaleDecimalSeparator();

} // namespace velmor
