#include "platform/posix/Pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace velmor::posix {

namespace {

[[noreturn]] void Throw(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

} // namespace

Pty::Pty() {
    // O_NOCTTY: a process without a controlling terminal (a daemon, a test runner started with
    // setsid) would otherwise take this one as its own, and a hang-up of the line would then
    // send it SIGHUP. O_CLOEXEC on every descriptor: a program this process starts must not
    // inherit either end, or the line would stay up after this side closed it and the
    // program's own close would never be the last.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        Throw("posix_openpt");
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        const int error = errno;
        ::close(master_);
        errno = error;
        Throw("unlocking a pseudo-terminal");
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        const int error = errno;
        ::close(master_);
        errno = error;
        Throw("opening the slave of a pseudo-terminal");
    }
    try {
        // A fresh pseudo-terminal is a cooked terminal: it echoes what the far end writes back
        // to it, holds input until a newline and turns 0x03 into SIGINT. A serial line does
        // none of that. On a pseudo-terminal the speed is only a setting; it is set all the
        // same, so the line reads as the one it stands for.
        SetRawLine(slave_, B38400);
        if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0)
            Throw("fcntl O_NONBLOCK");
    } catch (...) {
        CloseSlave();
        CloseMaster();
        throw;
    }
}

Pty::~Pty() {
    CloseSlave();
    CloseMaster();
}

Pty::Pty(Pty&& other) noexcept
    : master_(std::exchange(other.master_, -1)), slave_(std::exchange(other.slave_, -1)),
      slavePath_(std::move(other.slavePath_)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
    if (this != &other) {
        CloseSlave();
        CloseMaster();
        master_ = std::exchange(other.master_, -1);
        slave_ = std::exchange(other.slave_, -1);
        slavePath_ = std::move(other.slavePath_);
    }
    return *this;
}

void Pty::CloseMaster() {
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

void Pty::CloseSlave() {
    if (slave_ >= 0)
        ::close(slave_);
    slave_ = -1;
}

void SetRawLine(int fd, speed_t speed) {
    termios line{};
    if (::tcgetattr(fd, &line) != 0)
        Throw("tcgetattr");
    ::cfmakeraw(&line);
    // cfmakeraw leaves the stop bits, flow control and the two flags below as they were.
    line.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // CREAD: without it a UART drops everything it receives. CLOCAL: the line has no carrier
    // detect to wait for, and a carrier that drops must not hang it up.
    line.c_cflag |= CREAD | CLOCAL;
    // Every byte as soon as it comes: a read returns what is there, one byte or more.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (::cfsetispeed(&line, speed) != 0 || ::cfsetospeed(&line, speed) != 0)
        Throw("cfsetspeed");
    if (::tcsetattr(fd, TCSANOW, &line) != 0)
        Throw("tcsetattr");
}

} // namespace velmor::posix
