// The one way failures reach the operator. Operations raise a ComponentError (or any
// std::exception); every handler of the programs runs through Guarded(), which catches what
// escapes and shows it in the standard error box: the message with a full stop added when its
// last byte sorts after '.', titled with the program's title, the stop icon and one OK button,
// modal. The event loop then goes on. The box belongs to the window half: the application
// object installs it as the sink (platform/widgets/ErrorBox.h); without a sink the error goes to
// standard error. Tests replace the sink and read what would have been shown.
//
// An error raised while a port's data-received notification runs is shown once that
// notification has returned, from the event loop: a modal box opened inside it would hold the
// notification open, and no further data would be delivered until the operator confirmed it.
// Every other error is shown at once, inside the handler that raised it.
#pragma once

#include <QString>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmor {

class ComponentError : public std::runtime_error {
public:
    explicit ComponentError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The text the box shows for `message`.
QString ShownText(const QString& message);
// The program's title from its file: no folder, cut at the first '.', letters after the first
// in lower case ("/usr/bin/Velmor-Tester.bin" gives "Velmor-tester").
QString ProgramTitle(const QString& programFile);

// Receives (title, text) for each error shown.
using ErrorSink = std::function<void(const QString& title, const QString& text)>;
// Installs `sink` and returns the one it replaces; with an empty sink errors go to standard error.
ErrorSink SetErrorSink(ErrorSink sink);

// Shows `message` as an error that escaped a handler.
void ShowError(const QString& message);

// Marks the run of a port's data-received notification: while one lives, errors shown are
// queued to the event loop instead.
class ReceiveNotification {
public:
    ReceiveNotification();
    ~ReceiveNotification();
    ReceiveNotification(const ReceiveNotification&) = delete;
    ReceiveNotification& operator=(const ReceiveNotification&) = delete;
};

template <class Handler> void Guarded(Handler&& handler) noexcept {
    try {
        std::forward<Handler>(handler)();
    } catch (const std::exception& error) {
        ShowError(QString::fromStdString(error.what()));
    } catch (...) {
        ShowError(QStringLiteral("Unknown error"));
    }
}

} // namespace velmor
