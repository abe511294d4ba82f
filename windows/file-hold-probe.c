/* file-hold-probe: holds a file open as a program holds a file in use, for checks under Wine.
 *
 *   file-hold-probe.exe FILE MARK
 *
 * Opens FILE for reading and shares it for reading only, so that no one can write or delete it
 * while the probe runs; then creates MARK (that the file is held, for whoever waits) and waits
 * until it is ended. Exit 1 when FILE cannot be opened or MARK made. Build:
 *   x86_64-w64-mingw32-gcc-posix -O2 -Wall -municode -o file-hold-probe.exe \
 *       windows/file-hold-probe.c
 */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, WCHAR** argv) {
    if (argc != 3) {
        fwprintf(stderr, L"usage: file-hold-probe FILE MARK\n");
        return 2;
    }
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"cannot open %ls: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    HANDLE mark =
        CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (mark == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"cannot make %ls: error %lu\n", argv[2], GetLastError());
        return 1;
    }
    CloseHandle(mark);
    Sleep(INFINITE);
    return 0;
}
