// Writing to a non-blocking descriptor without waiting: what a device takes at once, for a
// caller that keeps the rest in a queue of its own until the device can take more.
#pragma once

#include <cstddef>

namespace velmor::posix {

// Writes as much of `count` bytes to `fd` as it takes now, going on after an interrupted call;
// stops when it is full (EAGAIN) or fails, and returns how many bytes it took.
std::size_t WriteWhatFits(int fd, const void* data, std::size_t count);

} // namespace velmor::posix
