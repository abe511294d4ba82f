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
} // namespace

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
    if (sink())
        sink()(title, text);
    else
        std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(),
                     text.toLocal8Bit().constData());
}

} // namespace velmor
