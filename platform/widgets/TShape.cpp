#include "platform/widgets/TShape.h"

#include <QPainter>

namespace velmor {

TShape::TShape(QWidget* parent) : QWidget(parent) {}

void TShape::SetBrushColor(const QColor& color) {
    if (color == brushColor_)
        return;
    brushColor_ = color;
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QPen(Qt::black, 0)); // cosmetic: one pixel whatever the transform
    painter.setBrush(brushColor_);
    // An outline drawn on the rectangle's last row and column stays inside the control.
    painter.drawEllipse(rect().adjusted(0, 0, -1, -1));
}

} // namespace velmor
