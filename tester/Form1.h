// The tester's window: the port, the module address and the module type, connect and
// disconnect, the poll timer, the two relay boxes, the readings and the message line. What the
// tester sends and how it reads the replies is the exchange's; this window binds it to the
// port and the timer, and shows what it reports.
//
// The exchange holds the relay boxes' ticks. A box it sets from a status is shown here with
// the box's signals held back, so that its handler runs once, in the exchange; a box the
// operator changes reaches the exchange through the box's handler.
#pragma once

#include "platform/serial/TAfComPort.h"
#include "platform/widgets/TForm.h"
#include "tester/TesterExchange.h"
#include "tester/ui_Form1.h"

#include <QTimer>

namespace velmor::tester {

class TForm1 : public TForm, public Ui::Form1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);

    // Handlers, each run by the event loop through the error path.
    void FormCreate();
    void Button1Click();
    void CheckBox1Click();
    void CheckBox2Click();
    void Timer1Timer();
    void AfComPort1DataRecived(int Count);

    QTimer* Timer1;
    TesterExchange Exchange;

protected:
    void changeEvent(QEvent* event) override;

private:
    void DisconnectSteps() override;
    void showBox(int box, bool checked);
};

} // namespace velmor::tester
