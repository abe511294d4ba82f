// The standard error box: the stop icon, the program's title, the message and one OK button,
// modal over the whole program. The application object installs it as the error path's sink.
#pragma once

#include <QString>

namespace velmor {

void ShowErrorBox(const QString& title, const QString& text);

} // namespace velmor
