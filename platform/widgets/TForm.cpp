/*
 * Creates the port component in the base constructor, so it already exists when PrepareForm binds
 * the port list and the loss handler to it.
 */
#include "platform/widgets/TForm.h"

#include "platform/widgets/Application.h"
#include "platform/widgets/TAfPortComboBox.h"

namespace velmor {

TForm::TForm(QWidget* parent) : QWidget(parent), AfComPort1(new TAfComPort(this)) {}

void TForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        DrawLayoutFont(*this);
    QWidget::changeEvent(event);
}

void TForm::PrepareForm(TAfPortComboBox* portList) {
    PrepareMainWindow(*this, ClientSize);
    portList->SetComPort(AfComPort1);
    OnEvent(AfComPort1, &TAfComPort::PortLost, [this] {
        // Connected is read when the loss arrives, not at binding; while it is false, no steps
        // run.
        if (Connected)
            DisconnectSteps();
    });
}

} // namespace velmor
