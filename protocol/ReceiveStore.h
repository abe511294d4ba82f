// How both programs take arriving bytes into their 256-byte receive store. The port hands
// over a count of waiting bytes and every one of them must be read, or the port would report
// them again; the store itself never takes more than it holds. Bytes that do not fit are read
// all the same and dropped, so a flood costs time but never memory or a write past the end.
#pragma once

#include "protocol/Frames.h"
#include "protocol/SerialLine.h"

#include <array>
#include <cstdint>

namespace velmor {

using RxBufferBytes = std::array<Byte, RxBufferSize>;

// Reads `count` waiting bytes from `line` and appends what fits after the `rxCount` bytes held.
void AppendReceived(SerialLine& line, int count, RxBufferBytes& rxBuffer, std::int32_t& rxCount);

} // namespace velmor
