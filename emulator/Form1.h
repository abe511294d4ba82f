// The emulator's window: the port and the address the module answers with, connect and
// disconnect, the temperature and humidity inputs whose current values go into every status,
// the two keys and the two lamps. What the module does with requests and key presses is the
// emulated switch's; this window binds it to the port, the inputs and the lamps.
//
// Requests are answered whenever the port is open, also before Button1 connects: a choice in
// the port list opens the port at once.
#pragma once

#include "emulator/EmulatedSwitch.h"
#include "emulator/ui_Form1.h"
#include "platform/serial/TAfComPort.h"
#include "platform/widgets/TForm.h"

namespace velmor::emulator {

class TForm1 : public TForm, public Ui::Form1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);

    void FormCreate();
    void Button1Click();

    EmulatedSwitch Switch;

private:
    void DisconnectSteps() override;
    void showLamps();
};

} // namespace velmor::emulator
