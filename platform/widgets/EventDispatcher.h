// Which event loop the programs run on, chosen before the application object exists (Qt reads
// the choice when it creates its dispatcher). Qt's own dispatcher waits on the line with one
// ppoll and hands a readable port to its handler at once; the GLib one goes through its
// prepare, query, check and dispatch stages on every wake-up, which costs a reply tens of
// microseconds. Nothing in these programs needs GLib's loop: no GTK dialogs, no GLib sources.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace velmor {

inline void ChooseEventDispatcher() {
    qputenv("QT_NO_GLIB", QByteArrayLiteral("1"));
}

// Makes the choice as a base class that is built before the application object's own base.
struct EventDispatcherChoice {
    EventDispatcherChoice() { ChooseEventDispatcher(); }
};

} // namespace velmor
