/*
 * Carries text commands from local clients to a handler and the answers back, driven by Qt socket
 * notifiers. A channel either listens on a Unix socket or reads standard input; both fill the same
 * kind of per-descriptor buffer, which is cut into commands at each newline. The handler runs
 * inside the read, so answers leave in the order of their commands. A client stays in the map
 * until end of input, a read error or the channel's destruction.
 */
#include "line/Control.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace velmor::line {

namespace {

// Measured on the unfinished remainder after each read, so it bounds what a client can leave
// buffered between reads.
constexpr std::size_t LongestLine = 4096;

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

} // namespace

std::unique_ptr<ControlChannel> ControlChannel::Open(const std::string& path, Handler handler,
                                                     std::string& why) {
    // The descriptor -1 stands for standard input: the constructor and destructor test its sign
    // and then leave the file system alone.
    if (path == "-")
        return std::unique_ptr<ControlChannel>(new ControlChannel(path, -1, std::move(handler)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero: where sun_path has 108 bytes, as on Linux, 107
    // are accepted and 108 refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        why = "the control socket's path must have 1 to " +
              std::to_string(sizeof address.sun_path - 1) + " bytes: " + path;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = "cannot make the control socket: " + ErrorText(errno);
        return nullptr;
    }
    // Made for its owner alone: whoever can connect steers the module.
    const mode_t mask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept at once, because later calls may overwrite errno before the message is built.
    const int error = errno;
    ::umask(mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        why = bound != 0 && error == EADDRINUSE
                  ? path + " exists already; remove it or give another path for --control"
                  : "cannot make the control socket " + path + ": " +
                        ErrorText(bound != 0 ? error : errno);
        ::close(fd);
        return nullptr;
    }
    auto channel =
        std::unique_ptr<ControlChannel>(new ControlChannel(path, fd, std::move(handler)));
    struct stat status {};
    // If this fails, inode_ stays 0 and the destructor, finding no match, leaves the path in
    // place.
    if (::lstat(path.c_str(), &status) == 0)
        channel->inode_ = status.st_ino;
    return channel;
}

ControlChannel::ControlChannel(std::string path, int listening, Handler handler)
    : path_(std::move(path)), listening_(listening), handler_(std::move(handler)) {
    if (listening_ >= 0) {
        accepting_ = std::make_unique<QSocketNotifier>(listening_, QSocketNotifier::Read);
        QObject::connect(accepting_.get(), &QSocketNotifier::activated, [this] { accept(); });
    } else {
        Client& in = clients_[STDIN_FILENO];
        in.notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(in.notifier.get(), &QSocketNotifier::activated,
                         [this] { read(STDIN_FILENO); });
    }
}

ControlChannel::~ControlChannel() {
    for (auto& [fd, client] : clients_) {
        // The notifier goes before its descriptor is closed, so Qt never watches a closed or
        // reused number.
        client.notifier.reset();
        if (fd != STDIN_FILENO)
            ::close(fd);
    }
    if (listening_ < 0)
        return;
    accepting_.reset();
    ::close(listening_);
    // Only the socket made here: a path someone put something else at since is left alone.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_ino == inode_ && status.st_uid == ::geteuid())
        ::unlink(path_.c_str());
}

void ControlChannel::accept() {
    for (;;) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        Client& client = clients_[fd];
        client.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(client.notifier.get(), &QSocketNotifier::activated,
                         [this, fd] { read(fd); });
    }
}

void ControlChannel::read(int fd) {
    char chunk[1024];
    // One read per activation: the notifier fires again while bytes remain, whereas a loop could
    // block on standard input, which is not made non-blocking here.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        drop(fd);
        return;
    }
    Client& client = clients_[fd];
    client.pending.append(chunk, static_cast<std::size_t>(n));
    // One read may hold several commands or part of one: "relays 1\r\nrel" hands over "relays 1"
    // and keeps "rel" for the next read.
    for (std::size_t end; (end = client.pending.find('\n')) != std::string::npos;) {
        std::string command = client.pending.substr(0, end);
        client.pending.erase(0, end + 1);
        if (!command.empty() && command.back() == '\r')
            command.pop_back();
        if (client.overlong) {
            client.overlong = false;
            answer(fd, "error: a command of more than 4096 bytes");
        } else if (!command.empty()) {
            answer(fd, handler_(command));
        }
    }
    // With 5000 bytes and no newline, the buffer is emptied once it passes 4096; the flag then
    // turns the line's eventual end into a single error instead of a command.
    if (client.pending.size() > LongestLine) {
        client.pending.clear();
        client.overlong = true; // the rest of that line goes with it
    }
}

void ControlChannel::drop(int fd) {
    const auto found = clients_.find(fd);
    if (found == clients_.end())
        return;
    // The notifier goes first, after its own signal has returned.
    found->second.notifier.release()->deleteLater();
    // Erased before the close, since the kernel may give the same number to the next connection,
    // which must start with an empty buffer.
    clients_.erase(found);
    if (fd != STDIN_FILENO)
        ::close(fd);
}

void ControlChannel::answer(int fd, const std::string& text) {
    const std::string line = text + '\n';
    if (fd == STDIN_FILENO) {
        // Standard output carries the traffic too: the answer is a line of its own there.
        const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
        (void)written;
        return;
    }
    // An answer a peer does not read is its loss; the module never waits for it.
    const ssize_t written = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)written;
}

} // namespace velmor::line
