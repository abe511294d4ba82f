// The advisory lock on an open device (PortMap.h), apart from the port map, so that the device
// module carries it without the port map.
#include "platform/serial/PortMap.h"

#include <sys/file.h>

namespace velmor {

bool LockOpenDevice(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace velmor
