/* com-probe: a Win32 check of a COM port, for Wine with COMn bound to a pseudo-terminal
 * (registry HKLM\Software\Wine\Ports, value COMn = the pty slave's path; see windows/README.md).
 *
 *   com-probe.exe [COMn]        (default COM1)
 *
 * Opens \\.\COMn, sets 38400 baud 8N1 without flow control, writes the 5 bytes AB CD 01 FF 88,
 * then reads for up to 3 s and prints what came back as hex ("read: 55 AA"). Exit 0 when the open,
 * the settings and the write all worked. Build:
 *   x86_64-w64-mingw32-gcc-posix -O2 -Wall -o com-probe.exe windows/com-probe.c
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int fail(const char* what) {
    printf("com-probe: %s failed, error %lu\n", what, (unsigned long)GetLastError());
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "COM1";
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\%s", port);

    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return fail("CreateFile");

    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return fail("GetCommState");
    dcb.BaudRate = CBR_38400;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(h, &dcb))
        return fail("SetCommState");

    COMMTIMEOUTS to;
    memset(&to, 0, sizeof to);
    to.ReadIntervalTimeout = 200; /* ms between bytes: a reply is over after a 200 ms gap */
    to.ReadTotalTimeoutConstant = 3000;
    to.WriteTotalTimeoutConstant = 2000;
    if (!SetCommTimeouts(h, &to))
        return fail("SetCommTimeouts");

    const unsigned char out[] = {0xAB, 0xCD, 0x01, 0xFF, 0x88};
    DWORD n = 0;
    if (!WriteFile(h, out, sizeof out, &n, NULL) || n != sizeof out)
        return fail("WriteFile");
    printf("wrote: %lu bytes at 38400 8N1 on %s\n", (unsigned long)n, port);
    fflush(stdout);

    unsigned char in[64];
    DWORD got = 0;
    if (!ReadFile(h, in, sizeof in, &got, NULL))
        return fail("ReadFile");
    printf("read:");
    for (DWORD i = 0; i < got; ++i)
        printf(" %02X", in[i]);
    printf("\n");
    CloseHandle(h);
    return 0;
}
