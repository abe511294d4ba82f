// What the fuzz targets share: a check that stops the run on a broken invariant (libFuzzer then
// keeps the input that broke it), a reader that turns the fuzzer's bytes into a script, and a
// serial line whose arriving bytes and written frames the target controls and sees.
#pragma once

#include "protocol/Frames.h"
#include "protocol/SerialLine.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace velmor::fuzz {

[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::velmor::fuzz::Broken(#condition, __FILE__, __LINE__);                                \
    } while (false)

using Bytes = std::vector<Byte>;

// The fuzzer's input, read front to back; past its end every read gives zeros.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Done() const { return at_ >= size_; }
    std::size_t Left() const { return Done() ? 0 : size_ - at_; }
    Byte Next() { return Done() ? 0 : data_[at_++]; }
    std::int32_t NextInt32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | Next();
        return static_cast<std::int32_t>(value);
    }
    // Up to `count` bytes, fewer at the end of the input.
    Bytes Take(std::size_t count) {
        Bytes bytes;
        while (count-- > 0 && !Done())
            bytes.push_back(Next());
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A line on which bytes arrive when the script says so, and which keeps what is written.
// ReadBytes hands out only what has arrived: a handler that reads more than it was announced
// would block or fail on a real port.
class ScriptLine : public SerialLine {
public:
    void Arrive(const Bytes& bytes) { waiting.insert(waiting.end(), bytes.begin(), bytes.end()); }
    int Waiting() const { return static_cast<int>(waiting.size()); }

    void ReadBytes(void* destination, int count) override {
        FUZZ_CHECK(count >= 0 && count <= Waiting());
        auto* out = static_cast<Byte*>(destination);
        for (int i = 0; i < count; ++i) {
            out[i] = waiting.front();
            waiting.pop_front();
        }
    }
    void WriteBytes(const void* data, int count) override {
        FUZZ_CHECK(count > 0);
        const auto* bytes = static_cast<const Byte*>(data);
        written.emplace_back(bytes, bytes + count);
    }

    std::deque<Byte> waiting;
    std::vector<Bytes> written;
};

// A frame with its checksum in place, from all its bytes but the last.
inline Bytes Sealed(Bytes frame) {
    frame.push_back(Checksum(frame.data(), frame.size()));
    return frame;
}

// One input of a receive handler's target: its first byte picks the game, a stream cut at the
// places the script names (its odd values) or a script of calls (its even ones).
template <class Cuts, class Calls>
int PlayInput(const std::uint8_t* data, std::size_t size, Cuts playCuts, Calls playCalls) {
    Script script(data, size);
    if (script.Next() & 1)
        playCuts(script);
    else
        playCalls(script);
    return 0;
}

} // namespace velmor::fuzz
