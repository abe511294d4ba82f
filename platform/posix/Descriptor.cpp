/*
 * Repeats write() from the first byte not yet taken, so a short or interrupted write is carried
 * on.
 */
#include "platform/posix/Descriptor.h"

#include <cerrno>
#include <unistd.h>

namespace velmor::posix {

std::size_t WriteWhatFits(int fd, const void* data, std::size_t count) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t taken = 0;
    while (taken < count) {
        const ssize_t n = ::write(fd, bytes + taken, count - taken);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 stops too, since retrying it could spin.
        if (n <= 0)
            break;
        taken += static_cast<std::size_t>(n);
    }
    return taken;
}

} // namespace velmor::posix
