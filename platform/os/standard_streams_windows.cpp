/*
 * Gives the output code the same calls on Windows, where only the stop mark can be tested and room
 * is taken for granted.
 */
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/os/standard_streams.h"
#include "platform/win32/win32.h"

namespace korvane::platform {

void PrepareStandardStreams() {
    SetConsoleOutputCP(CP_UTF8);
    // Anything still buffered goes out under the old mode before the switch to binary.
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int OpenOwnTerminal(int) {
    return -1;
}

void CloseOwnTerminal(int) {}

bool StopMarkSet(int stopFd) {
    return stopFd >= 0 &&
           WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(stopFd)), 0) ==
               WAIT_OBJECT_0;
}

// Ignores the timeout and never waits: a set mark gives stopped, anything else gives ready.
Room WaitForRoom(int, int stopFd, int) {
    Room room;
    room.stopped = StopMarkSet(stopFd);
    room.ready = !room.stopped;
    return room;
}

long WritePiece(int fd, std::string_view bytes) {
    // At most 4096 bytes go per call, so a longer text needs several.
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 4096));
    return _write(fd, bytes.data(), piece);
}

void PauseMs(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace korvane::platform
