#include "platform/serial/ErrorPath.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

namespace velmor {

namespace {
ErrorSink& sink() {
    static ErrorSink current;
    return current;
}

int receiveNotifications = 0; // how many are running, nested; window's thread only

void showNow(const QString& title, const QString& text) {
    if (sink()) {
        sink()(title, text);
    } else {
        std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(),
                     text.toLocal8Bit().constData());
    }
}
} // namespace

ReceiveNotification::ReceiveNotification() {
    ++receiveNotifications;
}

ReceiveNotification::~ReceiveNotification() {
    --receiveNotifications;
}

QString ShownText(const QString& message) {
    const QByteArray bytes = message.toUtf8();
    if (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) > '.')
        return message + QLatin1Char('.');
    return message;
}

QString ProgramTitle(const QString& programFile) {
    const QString name = QFileInfo(programFile).fileName().section(QLatin1Char('.'), 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

ErrorSink SetErrorSink(ErrorSink replacement) {
    return std::exchange(sink(), std::move(replacement));
}

void ShowError(const QString& message) {
    const QString title = ProgramTitle(QCoreApplication::applicationFilePath());
    const QString text = ShownText(message);
    QCoreApplication* application = QCoreApplication::instance();
    if (receiveNotifications > 0 && application) {
        // The box's own event loop then delivers what arrives while it is open, as it does
        // for the box of any other handler.
        QMetaObject::invokeMethod(
            application, [title, text] { showNow(title, text); }, Qt::QueuedConnection);
        return;
    }
    showNow(title, text);
}

} // namespace velmor
