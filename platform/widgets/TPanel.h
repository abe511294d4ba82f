// A panel as the original windows draw it: a raised outer bevel and a lowered inner bevel, one
// pixel each, around a client area that starts at the panel's own top-left corner, so children
// are placed in panel coordinates exactly as the window's layout gives them.
#pragma once

#include <QWidget>

namespace velmor {

class TPanel : public QWidget {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace velmor
