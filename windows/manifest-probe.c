// manifest-probe FILE.exe: prints the application manifest (resource type 24, id 1) of FILE.exe
// as Windows reads it from the file, through its own resource functions; status 1 without one.
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: manifest-probe FILE.exe\n");
        return 2;
    }
    HMODULE module =
        LoadLibraryExW(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        printf("cannot load the file: error %lu\n", GetLastError());
        return 1;
    }
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!found) {
        printf("no manifest\n");
        return 1;
    }
    const void* text = LockResource(LoadResource(module, found));
    fwrite(text, 1, SizeofResource(module, found), stdout);
    return 0;
}
