// A played module's control channel (--control): commands, one a line, from a Unix socket that
// --emulate makes at a path, or from standard input ("-"). Each line is handed to the module's
// handler, and what the handler answers goes back as a line: on the connection it came from,
// or on standard output for standard input. Several programs may be connected at once.
//
// The socket is the caller's alone (mode 0600, made under a umask that lets nobody else in),
// so that a module played as root is steered by root only; a path where anything stands
// already is refused, and at the end the socket is removed only while the path still names
// the one made here. A line longer than 4096 bytes is refused as a whole.
#pragma once

#include <QSocketNotifier>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmor::line {

class ControlChannel {
public:
    using Handler = std::function<std::string(const std::string& command)>;
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;
    // The channel at `path` ("-" for standard input), or nothing with `why`.
    static std::unique_ptr<ControlChannel> Open(const std::string& path, Handler handler,
                                                std::string& why);

private:
    ControlChannel(std::string path, int listening, Handler handler);
    struct Client {
        std::unique_ptr<QSocketNotifier> notifier;
        std::string pending;
        bool overlong = false;
    };
    void accept();
    void read(int fd);
    void drop(int fd);
    void answer(int fd, const std::string& text);

    std::string path_;
    int listening_;
    unsigned long long inode_ = 0;
    Handler handler_;
    std::unique_ptr<QSocketNotifier> accepting_;
    std::map<int, Client> clients_;
};

} // namespace velmor::line
