/*
 * Binds the emulated switch to the port, inputs and lamps, and moves the window between connected
 * and disconnected. Arriving byte counts go to Switch, which reads the spin boxes back while
 * answering a poll. Connected decides what Button1 does next.
 */
#include "emulator/Form1.h"

#include "platform/serial/ErrorPath.h"
#include "platform/widgets/Application.h"

namespace velmor::emulator {

TForm1::TForm1(QWidget* parent) : TForm(parent), Switch(*AfComPort1) {
    setupUi(this);
    PrepareForm(AfPortComboBox1);
    // Called at each poll, so an edited value goes into the next status.
    Switch.Temperature = [this] { return SpinEdit1->Value(); };
    Switch.Humidity = [this] { return SpinEdit2->Value(); };
    Switch.OnLampsChanged = [this] { showLamps(); };
    // OnLampsChanged runs only on a change, so the starting colours are painted here.
    showLamps();

    OnEvent(Button1, &QPushButton::clicked, [this] { Button1Click(); });
    OnEvent(Button2, &QPushButton::clicked, [this] { Switch.Button2Click(); });
    OnEvent(Button3, &QPushButton::clicked, [this] { Switch.Button3Click(); });
    OnEvent(AfComPort1->OnDataRecived,
            [this](QObject*, int count) { Switch.AfComPort1DataRecived(count); });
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
        DisconnectSteps();
        return;
    }
    // Opened first: if this throws, the controls and Connected stay as they were.
    AfComPort1->OpenPort();
    AfPortComboBox1->setEnabled(false);
    ComboBox2->setEnabled(false);
    // Read as hexadecimal: "10" gives 16, and text that does not parse gives 0.
    Switch.SetModuleAddress(static_cast<Byte>(ComboBox2->currentText().toUInt(nullptr, 16)));
    Button1->setText(DisconnectCaption());
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    SpinEdit1->setEnabled(true);
    SpinEdit2->setEnabled(true);
    Connected = true;
}

void TForm1::DisconnectSteps() {
    Button1->setText(ConnectCaption());
    AfComPort1->ClosePort();
    Connected = false;
    AfPortComboBox1->setEnabled(true);
    ComboBox2->setEnabled(true);
    Button2->setEnabled(false);
    Button3->setEnabled(false);
    SpinEdit1->setEnabled(false);
    SpinEdit2->setEnabled(false);
}

void TForm1::showLamps() {
    Shape1->SetBrushColor(Switch.Lamp1);
    Shape2->SetBrushColor(Switch.Lamp2);
}

} // namespace velmor::emulator
