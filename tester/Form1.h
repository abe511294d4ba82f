// The tester's window and all of its logic. Every 2100 ms while connected the poll timer sends
// one request from the one RequestFrame: a poll, or, after a relay box changed, a set-state
// command carrying RelayState. Received bytes gather in the receive store, emptied at each
// tick, and are read from the first byte held: as a StatusFrame while polling (the readings
// and the relay boxes follow it), as an AckFrame while a command is pending ("Ответ получен").
//
// A relay box's click handler runs on every change of its state, also when the receive handler
// sets it from a status: a module whose relays differ from the boxes gets its own state sent
// back as a command, unless a further receive in the same tick period ends command mode first.
#pragma once

#include "platform/serial/TAfComPort.h"
#include "platform/widgets/TForm.h"
#include "protocol/Frames.h"
#include "protocol/ReceiveStore.h"
#include "tester/ui_Form1.h"

#include <QTimer>

namespace velmor::tester {

class TForm1 : public TForm, public Ui::Form1 {
    Q_OBJECT
public:
    static constexpr int PollPeriodMs = 2100;

    explicit TForm1(QWidget* parent = nullptr);

    // Handlers, each run by the event loop through the error path.
    void FormCreate();
    void Button1Click();
    void CheckBox1Click();
    void CheckBox2Click();
    void Timer1Timer();
    void AfComPort1DataRecived(int Count);
    void CRC();

    // Puts another line in place of the port for the exchange (tests and fuzzing).
    void UseLine(SerialLine& line) { line_ = &line; }

    Byte ModuleAddress() const { return RequestFrame[AddressOffset]; }

    RequestFrameBytes RequestFrame = InitialRequestFrame;
    Byte RelayState = 0;
    bool CommandPending = false;
    RxBufferBytes RxBuffer{};
    std::int32_t RxCount = 0;

    QTimer* Timer1;

protected:
    void changeEvent(QEvent* event) override;

private:
    void relayBoxClick(QCheckBox* box, Byte bit);
    void DisconnectSteps() override;
    QString tenths(std::uint16_t value) const;

    SerialLine* line_;
    std::string decimalSeparator_;
};

} // namespace velmor::tester
