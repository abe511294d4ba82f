// A lamp: a circle filling the control's rectangle, a 1-pixel black outline around a fill of
// the brush colour. Drawn without smoothing, so that the outline is whole pixels as on a
// 10 x 10 control.
#pragma once

#include <QColor>
#include <QWidget>

namespace velmor {

// The two colours the lamps show.
inline const QColor clLime{0, 255, 0};
inline const QColor clRed{255, 0, 0};

class TShape : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor BrushColor READ BrushColor WRITE SetBrushColor)
public:
    explicit TShape(QWidget* parent = nullptr);

    QColor BrushColor() const { return brushColor_; }
    // Repaints when the colour changes.
    void SetBrushColor(const QColor& color);

    QSize sizeHint() const override { return QSize(10, 10); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor brushColor_ = Qt::white;
};

} // namespace velmor
