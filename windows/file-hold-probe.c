/* file-hold-probe: holds a file open as a program holds a file in use, for checks under Wine.
 *
 *   file-hold-probe.exe FILE MARK [shared-write]
 *
 * Opens FILE for reading and shares it for reading only, so that no one can write or delete it
 * while the probe runs; with "shared-write" shares it for writing too, as a program that only
 * watches a file does, so that it can be opened for writing but still not deleted. Then
 * creates MARK (that the file is held, for whoever waits) and waits until it is ended. Exit 1
 * when FILE cannot be opened or MARK made. Build:
 *   x86_64-w64-mingw32-gcc-posix -O2 -Wall -municode -o file-hold-probe.exe \
 *       windows/file-hold-probe.c
 */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, WCHAR** argv) {
    const int shared_write = argc == 4 && lstrcmpW(argv[3], L"shared-write") == 0;
    if (argc != 3 && !shared_write) {
        fwprintf(stderr, L"usage: file-hold-probe FILE MARK [shared-write]\n");
        return 2;
    }
    HANDLE held =
        CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | (shared_write ? FILE_SHARE_WRITE : 0),
                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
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
