// A lamp: a circle filling the control's rectangle, a 1-pixel black outline around a fill of
// the brush colour. Drawn without smoothing, so that the outline is whole pixels as on a
// 10 x 10 control.
#pragma once

#include "platform/widgets/TColor.h"

#include <QColor>
#include <QWidget>

namespace velmor {

// A stored colour as the screen shows it.
inline QColor ShownColor(TColor colour) {
    return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                  static_cast<int>((colour >> 16) & 0xFF));
}

class TShape : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor BrushColor READ BrushColor WRITE SetBrushColor)
public:
    explicit TShape(QWidget* parent = nullptr);

    QColor BrushColor() const { return brushColor_; }
    // Repaints when the colour changes.
    void SetBrushColor(const QColor& color);
    void SetBrushColor(TColor color) { SetBrushColor(ShownColor(color)); }

    QSize sizeHint() const override { return QSize(10, 10); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor brushColor_ = Qt::white;
};

} // namespace velmor
