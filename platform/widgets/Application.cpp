#include "platform/widgets/Application.h"

#include "platform/serial/ErrorPath.h"
#include "platform/widgets/ErrorBox.h"

#include <QLocale>
#include <QScreen>

namespace velmor {

void InitialiseApplication(QApplication& application) {
    // The stored layouts name "MS Sans Serif"; where it is missing, the sans fonts nearest to
    // its metrics, narrowest first, so that captions fit the controls they were laid out for.
    // Substitutes count only for a family that is missing, so they are set without asking the
    // font database first, which would read every font of the system at start-up.
    const QString wanted = QStringLiteral("MS Sans Serif");
    QFont::insertSubstitutions(wanted, {QStringLiteral("Microsoft Sans Serif"),
                                        QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                        QStringLiteral("DejaVu Sans")});
    QFont font(wanted, 8);
    font.setStyleHint(QFont::SansSerif);
    application.setFont(font);
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    InitialiseApplication(*this);
    SetErrorSink(ShowErrorBox);
}

void PrepareMainWindow(QWidget& window, QSize clientSize) {
    window.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    window.setFixedSize(clientSize);
    for (QLabel* label : window.findChildren<QLabel*>())
        SetCaption(label, label->text());
}

int RunMainWindow(QWidget& window) {
    if (QScreen* screen = window.screen()) {
        QRect frame(QPoint(), window.size());
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    return QApplication::exec();
}

void SetCaption(QLabel* label, const QString& caption) {
    label->setText(caption);
    if (label->property("AutoSize").toBool())
        label->resize(std::max(1, label->fontMetrics().horizontalAdvance(caption)),
                      label->height());
}

QString LocaleDecimalSeparator() {
    const QString separator = QLocale().decimalPoint();
    return separator.isEmpty() ? QStringLiteral(".") : separator;
}

} // namespace velmor
