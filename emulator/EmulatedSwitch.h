// The module that velmor-emulator plays: its switch state, the two keys with their toggle
// memories, the two lamps, and the answers to requests. Received bytes are appended to the
// receive store; once five are held and their checksum holds, a poll is answered with a
// StatusFrame and a set-state command with an AckFrame, and the store is emptied.
//
// Two things keep the module from stalling or misreading the line: when the five bytes held
// fail the checksum every held byte is dropped, so the next request is read from its first
// byte; and bytes left from an incomplete request are dropped when new bytes arrive after more
// than 100 ms of silence, since a whole request takes about 1.3 ms on the wire. (A store that
// stayed misaligned would be dangerous: every rotation of a valid request also passes the sum.)
//
// The window's module answers every request whatever its address, as the emulator always has;
// a module played on a bus (velmor-line's) answers only those for its own address, and lets
// the others go by unanswered, as a module sharing a line with others must.
//
// Plain C++: the window supplies the inputs' current values and shows the lamps.
#pragma once

#include "platform/widgets/TColor.h"
#include "protocol/Frames.h"
#include "protocol/ReceiveStore.h"
#include "protocol/SerialLine.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace velmor::emulator {

class EmulatedSwitch {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Reading = std::function<std::int32_t()>;

    static constexpr std::chrono::milliseconds SilenceThatEndsARequest{100};
    // The inputs as the window offers them, in whole degrees and whole percent.
    static constexpr int MinTemperature = 10;
    static constexpr int MaxTemperature = 40;
    static constexpr int DefaultTemperature = 25;
    static constexpr int MinHumidity = 0;
    static constexpr int MaxHumidity = 100;
    static constexpr int DefaultHumidity = 50;

    explicit EmulatedSwitch(SerialLine& line, Clock clock = std::chrono::steady_clock::now);

    // The current values of the humidity and temperature inputs, in whole units.
    Reading Humidity = [] { return DefaultHumidity; };
    Reading Temperature = [] { return DefaultTemperature; };
    // The readings as a module's sensor gives them, in tenths, when set (velmor-line's played
    // module); otherwise the inputs' whole values times ten, as the window has them.
    Reading HumidityTenths;
    Reading TemperatureTenths;
    // A bus module's manners: requests for another address go unanswered and change nothing.
    bool AnswersItsAddressOnly = false;
    // Runs after a lamp's colour has changed.
    std::function<void()> OnLampsChanged;

    // Byte 2 of both reply frames: the only place the module keeps its address.
    void SetModuleAddress(Byte address);

    void AfComPort1DataRecived(int Count);
    void Button2Click(); // key 1
    void Button3Click(); // key 2

    StatusFrameBytes StatusFrame = InitialStatusFrame;
    AckFrameBytes AckFrame = InitialAckFrame;
    Byte SwitchState = 0;
    bool Key1On = false;
    bool Key2On = false;
    RxBufferBytes RxBuffer{};
    std::int32_t RxCount = 0;
    TColor Lamp1 = clRed;
    TColor Lamp2 = clRed;

private:
    void AnswerPoll();
    void AnswerCommand(Byte command);
    void pressKey(bool& keyOn, Byte bit);
    void SetLamps(TColor lamp1, TColor lamp2);

    SerialLine& line_;
    Clock clock_;
    std::chrono::steady_clock::time_point lastArrival_{};
};

} // namespace velmor::emulator
