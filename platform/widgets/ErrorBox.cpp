#include "platform/widgets/ErrorBox.h"

#include "platform/widgets/Application.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLayout>

#include <algorithm>

namespace velmor {

QFont TitleBarFont() {
    // The window manager draws the title bar in a font of its own theme that Qt cannot ask
    // for (Openbox: sans 8 bold). The system's title font in bold, at least the size of the
    // window font, is as wide as the ones met on Openbox, GNOME and KDE, or wider.
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    if (font.pointSizeF() < QApplication::font().pointSizeF())
        font.setPointSizeF(QApplication::font().pointSizeF());
    return font;
}

int TitleBarWidth(const QString& title, const QFont& titleFont) {
    const QFontMetrics metrics(titleFont);
    // Title bar buttons are about as wide as the bar is high: the text's height and a margin
    // above and below it. Room for four (the window icon, minimise and maximise where the
    // window manager draws them anyway, close), the gaps beside them, and the frame.
    const int button = metrics.height() + 8;
    int buttons = 4 * (button + 4);
#ifdef Q_OS_WIN
    // Windows draws its caption buttons 46 pixels wide whatever the font, beside the icon;
    // under Wine the X window manager draws its own, narrower ones.
    buttons = std::max(buttons, 3 * 46 + button);
#endif
    return metrics.horizontalAdvance(title) + buttons + 2 * 8;
}

void PrepareErrorBox(QMessageBox& box) {
    // The modality first: a message box that is given one sets its parent again with a plain
    // dialog's frame and flags (on Windows a sizing border, WS_THICKFRAME), which would undo
    // the title bar set before it.
    box.setWindowModality(Qt::ApplicationModal);
    // A fixed box, framed as the main windows are.
    box.setWindowFlags(Qt::Dialog | TitleAndCloseButton | Qt::MSWindowsFixedSizeDialogHint);
    // The box is laid out by QMessageBox, which sets its size from its layout's minimum and
    // ignores a minimum width of its own; the button row spans the whole box, so its minimum
    // width widens the box without moving anything else.
    const int wanted = TitleBarWidth(box.windowTitle(), TitleBarFont());
    if (auto* buttons = box.findChild<QDialogButtonBox*>()) {
        const QMargins margins = box.layout() ? box.layout()->contentsMargins() : QMargins();
        buttons->setMinimumWidth(std::max(0, wanted - margins.left() - margins.right()));
    }
}

void ShowErrorBox(const QString& title, const QString& text) {
    // The box belongs to the main window whichever window is active: one parented to another
    // window of the program would go with it, and one without a parent (the operator at work in
    // another program) is transient for Qt's hidden leader window, which gives it a taskbar
    // entry of its own. Before the main window is on the screen (an error while it is made) the
    // box stands alone, centred on the screen.
    QWidget* owner = MainWindow();
    if (owner && !owner->isVisible())
        owner = nullptr;
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, owner);
    PrepareErrorBox(box);
    box.exec();
}

} // namespace velmor
