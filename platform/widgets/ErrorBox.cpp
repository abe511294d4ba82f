#include "platform/widgets/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>

namespace velmor {

void ShowErrorBox(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace velmor
