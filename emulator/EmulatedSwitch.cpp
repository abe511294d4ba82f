#include "emulator/EmulatedSwitch.h"

namespace velmor::emulator {

EmulatedSwitch::EmulatedSwitch(SerialLine& line, Clock clock)
    : line_(line), clock_(std::move(clock)) {}

void EmulatedSwitch::SetModuleAddress(Byte address) {
    StatusFrame[AddressOffset] = address;
    AckFrame[AddressOffset] = address;
}

void EmulatedSwitch::AfComPort1DataRecived(int Count) {
    if (Count > 0 && RxCount > 0 && clock_() - lastArrival_ > SilenceThatEndsARequest)
        RxCount = 0; // the rest of that request is never coming
    // The time of an arrival matters only for bytes still held when the call ends, so a
    // request that arrives whole and is answered never reads the clock. Held bytes include a
    // whole request whose reply could not be queued: its call ends at the write, with the
    // store still full, and the next bytes soon after must find it fresh, so that it is
    // answered then.
    struct NoteArrival {
        EmulatedSwitch& module;
        int count;
        ~NoteArrival() {
            if (count > 0 && module.RxCount > 0)
                module.lastArrival_ = module.clock_();
        }
    } noteArrival{*this, Count};
    AppendReceived(line_, Count, RxBuffer, RxCount);
    if (RxCount < static_cast<std::int32_t>(RequestFrameLength))
        return;
    if (!ChecksumHolds(RxBuffer.data(), RequestFrameLength)) {
        RxCount = 0; // read the next request from its first byte
        return;
    }
    if (AnswersItsAddressOnly && RxBuffer[AddressOffset] != StatusFrame[AddressOffset]) {
        RxCount = 0; // another module's
        return;
    }
    const Byte command = RxBuffer[CommandOffset];
    if (command == PollCommand) {
        AnswerPoll();
    } else {
        AnswerCommand(command);
    }
}

void EmulatedSwitch::AnswerPoll() {
    // Products of 32-bit values: the frame carries their low 16 bits (tenths below zero as
    // their two's complement).
    const auto humidity = HumidityTenths ? static_cast<std::uint32_t>(HumidityTenths())
                                         : static_cast<std::uint32_t>(Humidity()) * 10u;
    const auto temperature = TemperatureTenths ? static_cast<std::uint32_t>(TemperatureTenths())
                                               : static_cast<std::uint32_t>(Temperature()) * 10u;
    PutBigEndian16(&StatusFrame[HumidityOffset], humidity);
    PutBigEndian16(&StatusFrame[TemperatureOffset], temperature);
    StatusFrame[StatusStateOffset] = SwitchState;
    SealFrame(StatusFrame.data(), StatusFrame.size());
    line_.WriteBytes(StatusFrame.data(), static_cast<int>(StatusFrame.size()));
    RxCount = 0;
}

void EmulatedSwitch::AnswerCommand(Byte command) {
    SwitchState = command;
    AckFrame[AckStateOffset] = SwitchState;
    SealFrame(AckFrame.data(), AckFrame.size());
    // Lamp 2 is lit only for exactly 2 or 3: a commanded state with higher bits leaves it red.
    SetLamps((SwitchState & StateRelay1) ? clLime : clRed,
             (SwitchState == 2 || SwitchState == 3) ? clLime : clRed);
    line_.WriteBytes(AckFrame.data(), static_cast<int>(AckFrame.size()));
    RxCount = 0;
}

void EmulatedSwitch::Button2Click() {
    pressKey(Key1On, StateRelay1);
    SetLamps(Key1On ? clLime : clRed, Lamp2);
}

void EmulatedSwitch::Button3Click() {
    pressKey(Key2On, StateRelay2);
    SetLamps(Lamp1, Key2On ? clLime : clRed);
}

// A key acts on its own memory, not on the relay it shows: after a command switched the relay,
// the first press may set a bit that is already set.
void EmulatedSwitch::pressKey(bool& keyOn, Byte bit) {
    keyOn = !keyOn;
    if (keyOn) {
        SwitchState |= bit;
    } else {
        SwitchState &= static_cast<Byte>(~bit);
    }
}

void EmulatedSwitch::SetLamps(TColor lamp1, TColor lamp2) {
    const bool changed = lamp1 != Lamp1 || lamp2 != Lamp2;
    Lamp1 = lamp1;
    Lamp2 = lamp2;
    if (changed && OnLampsChanged)
        OnLampsChanged();
}

} // namespace velmor::emulator
