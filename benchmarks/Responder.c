/* velmor-bench-responder: the smallest module there can be, the yardstick for the emulator's
 * reply latency. It opens the serial device it is given, raw at 38400 baud, and then for ever:
 * a blocking read of 5 bytes, the sum check, and a 9-byte status written back. It prints
 * "ready" once the device is open. */
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

static int read_all(int fd, unsigned char* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, buffer + done, count - done);
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: velmor-bench-responder DEVICE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios line;
    tcgetattr(fd, &line);
    cfmakeraw(&line);
    cfsetspeed(&line, B38400);
    tcsetattr(fd, TCSANOW, &line);
    puts("ready");
    fflush(stdout);

    unsigned char status[9] = {0xDC, 0xBA, 0x01, 0x01, 0xF4, 0x00, 0xFA, 0x00, 0x00};
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += status[i];
    status[8] = (unsigned char)(0x100 - (sum & 0xFF));

    unsigned char request[5];
    while (read_all(fd, request, sizeof request) == 0) {
        sum = 0;
        for (int i = 0; i < 5; ++i)
            sum += request[i];
        if ((sum & 0xFF) == 0 && write(fd, status, sizeof status) != sizeof status)
            return 1;
    }
    return 0;
}
