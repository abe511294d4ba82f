// A serial line under the test's control: bytes the test "receives" wait in a queue and are
// taken by ReadBytes exactly as a port would hand them out; written bytes are recorded.
#pragma once

#include "protocol/SerialLine.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <deque>
#include <stdexcept>

namespace velmor::testing {

class ScriptedLine : public SerialLine {
public:
    void Arrive(const Bytes& bytes) { waiting.insert(waiting.end(), bytes.begin(), bytes.end()); }
    int Waiting() const { return static_cast<int>(waiting.size()); }

    void ReadBytes(void* destination, int count) override {
        if (count > Waiting())
            throw std::runtime_error("read past what is waiting");
        auto* out = static_cast<Byte*>(destination);
        for (int i = 0; i < count; ++i) {
            out[i] = waiting.front();
            waiting.pop_front();
        }
        read += count;
    }
    void WriteBytes(const void* data, int count) override {
        const auto* bytes = static_cast<const Byte*>(data);
        written.emplace_back(bytes, bytes + count);
    }

    std::deque<Byte> waiting;
    std::vector<Bytes> written;
    long long read = 0;
};

} // namespace velmor::testing
