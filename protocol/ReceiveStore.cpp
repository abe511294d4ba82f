/*
 * Splits an arriving count into bytes stored and bytes discarded.
 */
#include "protocol/ReceiveStore.h"

#include <algorithm>

namespace velmor {

void AppendReceived(SerialLine& line, int count, RxBufferBytes& rxBuffer, std::int32_t& rxCount) {
    if (count <= 0)
        return;
    // With 250 of 256 bytes held, an arriving 10 gives room 6: 6 are stored, 4 discarded.
    const int room = static_cast<int>(rxBuffer.size()) - rxCount;
    const int kept = std::clamp(count, 0, room);
    if (kept > 0) {
        line.ReadBytes(rxBuffer.data() + rxCount, kept);
        rxCount += kept;
    }
    Byte discard[RxBufferSize];
    for (int left = count - kept; left > 0;) {
        const int chunk = std::min<int>(left, sizeof discard);
        line.ReadBytes(discard, chunk);
        left -= chunk;
    }
}

} // namespace velmor
