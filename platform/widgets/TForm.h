// What both programs' main windows share. Each holds one port component, AfComPort1, and a
// port list bound to it; the window is a fixed dialog frame of one client size. Closing the
// window runs FormClose (the port is closed) through the error path, and OnEvent binds a
// control's signal, or a component's event, to a handler that runs through it as well, so that
// nothing a handler raises escapes into the event loop unshown. When the open port is lost
// under a connected window, the window runs its own disconnect steps, as if the operator had
// pressed "Отключить".
#pragma once

#include "platform/serial/ErrorPath.h"
#include "platform/serial/TAfComPort.h"

#include <QCloseEvent>
#include <QObject>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <type_traits>
#include <utility>

namespace velmor {

class TAfPortComboBox;

class TForm : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize ClientSize{284, 220};
    static QString ConnectCaption() { return QStringLiteral("Подключить"); }
    static QString DisconnectCaption() { return QStringLiteral("Отключить"); }

    explicit TForm(QWidget* parent = nullptr);

    virtual void FormClose() { AfComPort1->ClosePort(); }

    TAfComPort* AfComPort1;
    bool Connected = false;

protected:
    // Once the window's controls exist: the frame, the client size, the port list bound to
    // the port, and the window's disconnect steps bound to the port's loss.
    void PrepareForm(TAfPortComboBox* portList);
    virtual void DisconnectSteps() = 0;

    // The form's font is set first of all while its layout is built, before any control.
    void changeEvent(QEvent* event) override;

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

    // The same for a component's event that holds its one handler.
    template <class... Arguments, class Handler>
    static void OnEvent(std::function<void(Arguments...)>& event, Handler handler) {
        event = [handler = std::move(handler)](Arguments... arguments) {
            Guarded([&] { invoke(handler, arguments...); });
        };
    }

private:
    template <class Handler, class... Arguments>
    static void invoke(const Handler& handler, const Arguments&... arguments) {
        if constexpr (std::is_invocable_v<const Handler&, const Arguments&...>) {
            handler(arguments...);
        } else {
            handler();
        }
    }
};

} // namespace velmor
