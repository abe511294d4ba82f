// One wake of the listener: what poll() reported on the device is read (one chunk, whatever has
// arrived) and handed to the decoder with the time of the wake, heard both ways; then whatever
// has been quiet for longer than the gap is closed. A wake with nothing reported on the device
// (the decoder's own timeout) only closes. The device going away is told apart from a read
// that found nothing: end of file, an error other than EAGAIN or EINTR, or a hang-up or error
// reported with nothing left to read.
//
// Apart from the listener's loop so that any descriptor can stand for the device (a pipe in
// the fuzz target), with the bytes, their cuts and the times of the wakes chosen from outside.
#pragma once

#include "line/TrafficDecoder.h"

#include <cerrno>
#include <poll.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace velmor::line {

struct ListenerWake {
    std::vector<std::string> Lines; // what the read completed, then what had gone quiet
    std::string Gone;               // why the device went away; empty while it is there
};

inline ListenerWake ListenerRead(int fd, short revents, TrafficDecoder& decoder, TrafficTime now) {
    ListenerWake wake;
    if (revents != 0) {
        Byte chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            wake.Lines =
                decoder.Feed(TrafficDirection::EitherWay, chunk, static_cast<std::size_t>(n), now);
        } else if (n == 0) { // NOLINT(bugprone-branch-clone): the hang-up below is tested last
            wake.Gone = "it hung up";
        } else if (errno != EAGAIN && errno != EINTR) {
            wake.Gone = std::generic_category().message(errno);
        } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Nothing to read and a hang-up or error reported: poll() would report it again at
            // once, for ever.
            wake.Gone = "it hung up";
        }
    }
    std::vector<std::string> quiet = decoder.Expire(now);
    wake.Lines.insert(wake.Lines.end(), quiet.begin(), quiet.end());
    return wake;
}

} // namespace velmor::line
