// What both programs' main windows share: closing the window runs FormClose through the error
// path, and OnEvent binds a control's signal to a handler that runs through it as well, so that
// nothing a handler raises escapes into the event loop unshown.
#pragma once

#include "platform/serial/ErrorPath.h"

#include <QCloseEvent>
#include <QObject>
#include <QWidget>

#include <type_traits>
#include <utility>

namespace velmor {

class TForm : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void FormClose() = 0;

protected:
    void closeEvent(QCloseEvent* event) override {
        Guarded([this] { FormClose(); });
        event->accept();
    }

    // Runs `handler` through the error path on every emission of `signal`, with the signal's
    // arguments where it takes them.
    template <class Sender, class Signal, class Handler>
    void OnEvent(Sender* sender, Signal signal, Handler handler) {
        connect(sender, signal, this, [handler = std::move(handler)](const auto&... arguments) {
            Guarded([&] { invoke(handler, arguments...); });
        });
    }

private:
    template <class Handler, class... Arguments>
    static void invoke(const Handler& handler, const Arguments&... arguments) {
        if constexpr (std::is_invocable_v<const Handler&, const Arguments&...>)
            handler(arguments...);
        else
            handler();
    }
};

} // namespace velmor
