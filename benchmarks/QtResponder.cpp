// velmor-bench-qt-responder: the C responder's work done the way a Qt program must do it, on the
// event loop of a QCoreApplication: a socket notifier on the device, a read of what is waiting,
// the sum check over 5 bytes, a 9-byte status written back. Beside the emulator's figure it
// shows what the event loop costs by itself and what the emulator's own path adds. It runs on
// the event dispatcher the programs choose.
#include "platform/widgets/EventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    velmor::ChooseEventDispatcher(); // the event loop the programs run on
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmor-bench-qt-responder DEVICE\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios line{};
    ::tcgetattr(fd, &line);
    ::cfmakeraw(&line);
    ::cfsetspeed(&line, B38400);
    ::tcsetattr(fd, TCSANOW, &line);

    unsigned char status[9] = {0xDC, 0xBA, 0x01, 0x01, 0xF4, 0x00, 0xFA, 0x00, 0x00};
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += status[i];
    status[8] = static_cast<unsigned char>(0x100 - (sum & 0xFF));

    unsigned char held[5];
    int count = 0;
    QSocketNotifier readable(fd, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        const ssize_t n = ::read(fd, held + count, sizeof held - static_cast<size_t>(count));
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0)
            QCoreApplication::exit(0); // the line is gone: a readable end would wake it forever
        count += static_cast<int>(n);
        if (count < 5)
            return;
        count = 0;
        unsigned requestSum = 0;
        for (unsigned char b : held)
            requestSum += b;
        if ((requestSum & 0xFF) == 0 && ::write(fd, status, sizeof status) != sizeof status)
            QCoreApplication::exit(1);
    });
    std::puts("ready");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
