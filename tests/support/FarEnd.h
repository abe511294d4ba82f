// The far end of a pseudo-terminal as a serial line, so that a module's logic (the emulated
// switch) can sit on the other side of a line that a program under test has opened. Arriving
// bytes are announced like the port component does: a call with the count of all bytes waiting.
#pragma once

#include "protocol/SerialLine.h"
#include "tests/support/TestSupport.h"

#include <QSocketNotifier>

#include <deque>
#include <functional>
#include <memory>

namespace velmor::testing {

class FarEnd : public SerialLine {
public:
    explicit FarEnd(PtyPair& pty);
    std::function<void(int count)> OnData;
    void ReadBytes(void* destination, int count) override;
    void WriteBytes(const void* data, int count) override;
    // Every byte that has arrived from the program, in order.
    Bytes Received;

private:
    PtyPair& pty_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::deque<Byte> waiting_;
};

} // namespace velmor::testing
