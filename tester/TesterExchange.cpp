#include "tester/TesterExchange.h"

#include "protocol/Tenths.h"

namespace velmor::tester {

void TesterExchange::Connect(Byte moduleAddress) {
    RequestFrame[AddressOffset] = moduleAddress;
    CommandPending = false;
}

// Setting a box to the state it already has runs nothing; a new state is shown first, so that
// the box wears it while its handler runs, as an operator's click leaves it.
void TesterExchange::setChecked(int box, bool checked) {
    bool& held = checked_[box - 1];
    if (held == checked)
        return;
    held = checked;
    if (OnBoxChecked)
        OnBoxChecked(box, checked);
    if (box == 1) {
        CheckBox1Click();
    } else {
        CheckBox2Click();
    }
}

void TesterExchange::CheckBox1Click() {
    relayBoxClick(1);
}
void TesterExchange::CheckBox2Click() {
    relayBoxClick(2);
}

void TesterExchange::relayBoxClick(int box) {
    const Byte bit = box == 1 ? StateRelay1 : StateRelay2;
    CommandPending = true;
    if (checked_[box - 1]) {
        RelayState |= bit;
    } else {
        RelayState &= static_cast<Byte>(~bit);
    }
    CRC();
}

void TesterExchange::CRC() {
    SealFrame(RequestFrame.data(), RequestFrame.size());
}

void TesterExchange::Timer1Timer() {
    RxCount = 0;
    RequestFrame[CommandOffset] = CommandPending ? RelayState : PollCommand;
    CRC();
    line_.WriteBytes(RequestFrame.data(), static_cast<int>(RequestFrame.size()));
}

void TesterExchange::AfComPort1DataRecived(int Count) {
    AppendReceived(line_, Count, RxBuffer, RxCount);
    if (!CommandPending) {
        if (RxCount < static_cast<std::int32_t>(StatusFrameLength))
            return;
        if (!ChecksumHolds(RxBuffer.data(), StatusFrameLength))
            return;
        if (OnReadings) {
            OnReadings(tenths(GetBigEndian16(&RxBuffer[HumidityOffset])),
                       tenths(GetBigEndian16(&RxBuffer[TemperatureOffset])));
        }
        RelayState = RxBuffer[StatusStateOffset];
        if (OnMessage)
            OnMessage({});
        // Each may run its box's click handler, which ends before the next line runs.
        SetCheckBox1Checked(RelayState & StateRelay1);
        SetCheckBox2Checked(RelayState & StateRelay2);
        return;
    }
    if (RxCount < static_cast<std::int32_t>(AckFrameLength))
        return;
    if (ChecksumHolds(RxBuffer.data(), AckFrameLength) && RxBuffer[AckStateOffset] == RelayState &&
        OnMessage)
        OnMessage(ReplyReceived);
    CommandPending = false;
}

std::string TesterExchange::tenths(std::uint16_t value) const {
    return TenthsText(value, DecimalSeparator);
}

} // namespace velmor::tester
