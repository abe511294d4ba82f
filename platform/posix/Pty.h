// One pseudo-terminal pair as a virtual serial line. The slave is the device a program opens by
// its path, as it would open a serial port; the master is the far end of the line, held by
// whoever plays that end (the bench's relay, a benchmark, a test). The pair is opened raw, so
// bytes pass as they would on a wire, and the master is non-blocking, so its holder waits on it
// with poll() beside its other work and a full line never stalls it.
//
// The slave is held open here for the pair's life as well as by the program that uses it: a
// pseudo-terminal whose slave nobody holds is hung up (its master reads EIO and polls POLLHUP
// until a slave is opened again), so between a program closing its port and opening it again
// the holder of the master, waiting in poll(), would wake at once, again and again. CloseSlave()
// gives that hold up, for a test that wants the program's own close to be the last one.
#pragma once

#include <string>
#include <termios.h>

namespace velmor::posix {

class Pty {
public:
    // Opens a pair; throws std::system_error naming the call that failed.
    Pty();
    ~Pty();
    Pty(Pty&& other) noexcept;
    Pty& operator=(Pty&& other) noexcept;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return master_; }
    int Slave() const { return slave_; }
    // "/dev/pts/4": the device a program opens.
    const std::string& SlavePath() const { return slavePath_; }

    // To a program on the slave, the device goes away: its reads end (EOF) and poll() reports
    // POLLHUP.
    void CloseMaster();
    void CloseSlave();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// Sets the terminal at `fd` as a serial line carrying a byte protocol: raw (no echo, no line
// editing, no signal characters, no CR/LF translation, all 8 bits through), 8 data bits, no
// parity, one stop bit, no flow control, at `speed` (B38400), with the receiver on and the modem
// status lines ignored. It sets no modem control line (DTR, RTS) itself. Throws std::system_error.
void SetRawLine(int fd, speed_t speed);

} // namespace velmor::posix
