// The module protocol: three fixed-length frames on a 38400 baud line, each closed by a
// checksum byte that makes the 8-bit sum of the whole frame zero. The tester sends a
// RequestFrame; a module answers a poll with a StatusFrame and a set-state command with an
// AckFrame. There is no length field and no framing byte: a receiver reads a frame from the
// first byte it holds, so everything here is constants and the one checksum rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmor {

using Byte = std::uint8_t;

inline constexpr Byte RequestHeader[2] = {0xAB, 0xCD};
inline constexpr Byte ReplyHeader[2] = {0xDC, 0xBA};
inline constexpr Byte PollCommand = 0xFF;

// State: bit 0 is relay 1 (key 1), bit 1 is relay 2 (key 2); the other bits are carried
// through untouched by both sides.
inline constexpr Byte StateRelay1 = 0x01;
inline constexpr Byte StateRelay2 = 0x02;

inline constexpr std::size_t RequestFrameLength = 5;
inline constexpr std::size_t StatusFrameLength = 9;
inline constexpr std::size_t AckFrameLength = 5;

// Byte offsets inside the frames.
inline constexpr std::size_t AddressOffset = 2;
inline constexpr std::size_t CommandOffset = 3;     // RequestFrame
inline constexpr std::size_t HumidityOffset = 3;    // StatusFrame, high byte first
inline constexpr std::size_t TemperatureOffset = 5; // StatusFrame, high byte first
inline constexpr std::size_t StatusStateOffset = 7; // StatusFrame
inline constexpr std::size_t AckStateOffset = 3;    // AckFrame

// Each program's receive store.
inline constexpr std::size_t RxBufferSize = 256;

// The frames as each program holds them at start.
using RequestFrameBytes = std::array<Byte, RequestFrameLength>;
using StatusFrameBytes = std::array<Byte, StatusFrameLength>;
using AckFrameBytes = std::array<Byte, AckFrameLength>;
inline constexpr RequestFrameBytes InitialRequestFrame = {0xAB, 0xCD, 0x00, 0x00, 0x00};
inline constexpr StatusFrameBytes InitialStatusFrame = {0xDC, 0xBA, 0, 0, 0, 0, 0, 0, 0};
inline constexpr AckFrameBytes InitialAckFrame = {0xDC, 0xBA, 0x00, 0x00, 0x00};

// The line both programs open.
enum class LineParity { None };
enum class LineFlowControl { None };
struct LineSettings {
    int BaudRate;
    int DataBits;
    LineParity Parity;
    int StopBits;
    LineFlowControl FlowControl;
    bool RaiseDtr;
    bool RaiseRts;
};
inline constexpr LineSettings ModuleLine = {38400, 8,   LineParity::None, 1, LineFlowControl::None,
                                            true,  true};

// The checksum of the `length` bytes at `bytes`: the two's complement of their 8-bit sum.
constexpr Byte Checksum(const Byte* bytes, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return static_cast<Byte>(0x100 - (sum & 0xFF));
}

// Writes the checksum of the frame's other bytes into its last byte.
constexpr void SealFrame(Byte* frame, std::size_t frameLength) {
    frame[frameLength - 1] = Checksum(frame, frameLength - 1);
}

// True when the last of the `frameLength` bytes at `frame` is the checksum of those before it.
constexpr bool ChecksumHolds(const Byte* frame, std::size_t frameLength) {
    return frame[frameLength - 1] == Checksum(frame, frameLength - 1);
}

// The two bytes of a 16-bit value as it goes on the wire, high byte first.
constexpr void PutBigEndian16(Byte* at, std::uint32_t value) {
    at[0] = static_cast<Byte>((value >> 8) & 0xFF);
    at[1] = static_cast<Byte>(value & 0xFF);
}
constexpr std::uint16_t GetBigEndian16(const Byte* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// Whole frames as they go on the wire, sealed: for the line's decoder, tests and benchmarks.
constexpr RequestFrameBytes CommandRequest(Byte address, Byte relays) {
    RequestFrameBytes frame = {RequestHeader[0], RequestHeader[1], address, relays, 0};
    SealFrame(frame.data(), frame.size());
    return frame;
}
constexpr RequestFrameBytes PollRequest(Byte address) {
    return CommandRequest(address, PollCommand);
}
// Readings in tenths: 500 is 50.0.
constexpr StatusFrameBytes StatusReply(Byte address, std::uint16_t humidityTenths,
                                       std::uint16_t temperatureTenths, Byte relays) {
    StatusFrameBytes frame = {ReplyHeader[0], ReplyHeader[1], address, 0, 0, 0, 0, relays, 0};
    PutBigEndian16(&frame[HumidityOffset], humidityTenths);
    PutBigEndian16(&frame[TemperatureOffset], temperatureTenths);
    SealFrame(frame.data(), frame.size());
    return frame;
}
constexpr AckFrameBytes AckReply(Byte address, Byte relays) {
    AckFrameBytes frame = {ReplyHeader[0], ReplyHeader[1], address, relays, 0};
    SealFrame(frame.data(), frame.size());
    return frame;
}

} // namespace velmor
