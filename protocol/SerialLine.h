// The two operations the programs' logic needs of a serial port: take exactly `count` waiting
// bytes, and queue `count` bytes for sending. The real port implements them on a device; tests
// and fuzz targets put a scripted line in its place. Both raise a std::exception on failure.
#pragma once

namespace velmor {

class SerialLine {
public:
    virtual ~SerialLine() = default;
    virtual void ReadBytes(void* destination, int count) = 0;
    virtual void WriteBytes(const void* data, int count) = 0;
};

} // namespace velmor
