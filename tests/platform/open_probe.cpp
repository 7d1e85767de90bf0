// Opens a port from a second process; the exit code is 0 on success, else the Win32 error.
#include <cstdio>

#include "platform/win32/win32.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 255;
    }
    HANDLE port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError() & 0xFF);
    CloseHandle(port);
    return 0;
}
