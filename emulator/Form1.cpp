#include "emulator/Form1.h"

#include "platform/serial/ErrorPath.h"
#include "platform/widgets/Application.h"

namespace velmor::emulator {

TForm1::TForm1(QWidget* parent)
    : TForm(parent), AfComPort1(new TAfComPort(this)), Switch(*AfComPort1) {
    setupUi(this);
    PrepareMainWindow(*this, QSize(284, 220));
    AfPortComboBox1->SetComPort(AfComPort1);
    Switch.Temperature = [this] { return SpinEdit1->Value(); };
    Switch.Humidity = [this] { return SpinEdit2->Value(); };
    Switch.OnLampsChanged = [this] { showLamps(); };
    showLamps();

    OnEvent(Button1, &QPushButton::clicked, [this] { Button1Click(); });
    OnEvent(Button2, &QPushButton::clicked, [this] { Switch.Button2Click(); });
    OnEvent(Button3, &QPushButton::clicked, [this] { Switch.Button3Click(); });
    OnEvent(AfComPort1, &TAfComPort::OnDataRecived,
            [this](QObject*, int count) { Switch.AfComPort1DataRecived(count); });
    OnEvent(AfComPort1, &TAfComPort::PortLost, [this] {
        if (Connected)
            disconnectSteps();
    });
    Guarded([this] { FormCreate(); });
}

void TForm1::FormCreate() {
    Button2->setEnabled(false);
    Button3->setEnabled(false);
    SpinEdit1->setEnabled(false);
    SpinEdit2->setEnabled(false);
}

void TForm1::Button1Click() {
    if (Connected) {
        disconnectSteps();
        return;
    }
    AfComPort1->OpenPort();
    AfPortComboBox1->setEnabled(false);
    ComboBox2->setEnabled(false);
    Switch.SetModuleAddress(static_cast<Byte>(ComboBox2->currentText().toUInt(nullptr, 16)));
    Button1->setText(QStringLiteral("Отключить"));
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    SpinEdit1->setEnabled(true);
    SpinEdit2->setEnabled(true);
    Connected = true;
}

void TForm1::disconnectSteps() {
    Button1->setText(QStringLiteral("Подключить"));
    AfComPort1->ClosePort();
    Connected = false;
    AfPortComboBox1->setEnabled(true);
    ComboBox2->setEnabled(true);
    Button2->setEnabled(false);
    Button3->setEnabled(false);
    SpinEdit1->setEnabled(false);
    SpinEdit2->setEnabled(false);
}

void TForm1::FormClose() {
    AfComPort1->ClosePort();
}

void TForm1::showLamps() {
    Shape1->SetBrushColor(Switch.Lamp1);
    Shape2->SetBrushColor(Switch.Lamp2);
}

} // namespace velmor::emulator
