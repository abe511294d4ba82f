/*
 * Paints two nested frames from the palette's light and dark colours, swapping the pair to turn
 * raised into lowered.
 */
#include "platform/widgets/TPanel.h"

#include <QPainter>

namespace velmor {

TPanel::TPanel(QWidget* parent) : QWidget(parent) {}

void TPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor highlight = palette().color(QPalette::Light);
    const QColor shadow = palette().color(QPalette::Dark);
    auto bevel = [&](QRect r, const QColor& topLeft, const QColor& bottomRight) {
        painter.setPen(topLeft);
        painter.drawLine(r.topLeft(), r.topRight());
        painter.drawLine(r.topLeft(), r.bottomLeft());
        // Drawn second, so the shared bottom-left and top-right corner pixels take this colour.
        painter.setPen(bottomRight);
        painter.drawLine(r.bottomLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomRight());
    };
    bevel(rect(), highlight, shadow);                        // raised outer
    // One pixel in on each side: a 100 x 50 panel gets columns 1 to 98 and rows 1 to 48.
    bevel(rect().adjusted(1, 1, -1, -1), shadow, highlight); // lowered inner
}

} // namespace velmor
