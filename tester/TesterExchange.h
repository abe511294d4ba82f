// What velmor-tester does on the line. Every tick of the poll timer sends one request from the
// one RequestFrame: a poll, or, after a relay box changed, a set-state command carrying
// RelayState, repeated at every tick until a reply ends command mode. Received bytes gather in
// the receive store, emptied at each tick, and are read from the first byte held: as a
// StatusFrame while polling (the readings and the relay boxes follow it), as an AckFrame while a
// command is pending ("Ответ получен" when it acknowledges RelayState).
//
// The relay boxes' ticks are held here and nowhere else; the window's check boxes show them.
// Setting a box, from a status or because the operator changed it, runs the box's click handler
// when and only when its state changes, and runs it to its end before whatever set the box goes
// on: a module whose relays differ from the boxes gets its own state sent back as a command,
// unless a further receive in the same tick period ends command mode first.
//
// Plain C++: the window supplies the decimal separator and shows what the callbacks report.
#pragma once

#include "protocol/Frames.h"
#include "protocol/ReceiveStore.h"
#include "protocol/SerialLine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmor::tester {

// The message line's text when the module acknowledged the state the tester wants.
inline constexpr std::string_view ReplyReceived = "Ответ получен";

class TesterExchange {
public:
    // The poll timer's period: one request per tick, and a reply counts only if it comes
    // before the next tick.
    static constexpr int PollPeriodMs = 2100;

    explicit TesterExchange(SerialLine& line) : line_(line) {}

    // The separator of the readings' texts: the user's locale's, as the window reads it.
    std::string DecimalSeparator = ".";

    // After an accepted status: the humidity and temperature texts.
    std::function<void(const std::string& humidity, const std::string& temperature)> OnReadings;
    // The message line's new text: ReplyReceived, or empty.
    std::function<void(std::string_view message)> OnMessage;
    // Relay box 1 or 2 has just taken a new state, before its click handler runs. The window
    // shows it without running that handler a second time.
    std::function<void(int box, bool checked)> OnBoxChecked;

    // The exchange's share of connecting: the module's address into the frame, and a command
    // left pending from an earlier connection dropped, so that polling starts afresh.
    void Connect(Byte moduleAddress);
    Byte ModuleAddress() const { return RequestFrame[AddressOffset]; }

    bool CheckBox1Checked() const { return checked_[0]; }
    bool CheckBox2Checked() const { return checked_[1]; }
    void SetCheckBox1Checked(bool checked) { setChecked(1, checked); }
    void SetCheckBox2Checked(bool checked) { setChecked(2, checked); }

    // The handlers. Each raises what the line raises and leaves the rest to the caller's
    // error path.
    void Timer1Timer();
    void AfComPort1DataRecived(int Count);
    void CheckBox1Click();
    void CheckBox2Click();
    void CRC();

    RequestFrameBytes RequestFrame = InitialRequestFrame;
    Byte RelayState = 0;
    bool CommandPending = false;
    RxBufferBytes RxBuffer{};
    std::int32_t RxCount = 0;

private:
    void setChecked(int box, bool checked);
    void relayBoxClick(int box);
    std::string tenths(std::uint16_t value) const;

    SerialLine& line_;
    bool checked_[2] = {false, false};
};

} // namespace velmor::tester
