// The standard streams of a command-line program, one side per system
// (standard_streams_posix.cpp, standard_streams_windows.cpp): the calls with which
// korvane-cli's output (cli/output/stdout_lines.cpp) writes without ever blocking a stop.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane::platform {

// Makes the streams fit for the program's lines. POSIX: a closed stdout (a pipe into head)
// makes a write fail instead of killing the program, and a standard descriptor that was
// closed is held by /dev/null, so that the next file opened (perhaps the port) cannot take
// its number. Windows: the console shows UTF-8, and stdout and stderr carry the bytes as
// written, with "\n" line ends as on POSIX.
void PrepareStandardStreams();

// A description of the terminal at fd that is this program's alone and never blocks
// (POSIX: opened again through /proc), or -1: fd is no terminal, or the system has none
// (Windows). CloseOwnTerminal gives it back.
int OpenOwnTerminal(int fd);
void CloseOwnTerminal(int fd);

// Whether the stop mark (a StopSignalWatcher's, stop_signals.h) is set now.
bool StopMarkSet(int stopFd);

struct Room {
    bool ready = false;    // fd takes bytes now
    bool stopped = false;  // the stop mark was set first
    int error = 0;         // errno, when the wait failed
};
// Waits up to timeoutMs (0: a look) for room on fd, or for the stop mark when stopFd is not
// -1. Windows cannot wait for room on a stream: it is ready at once, and a write to a pipe
// that nobody reads waits for its reader.
Room WaitForRoom(int fd, int stopFd, int timeoutMs);

// Writes one piece of bytes that a stream with room takes whole (a pipe's PIPE_BUF) and
// returns how many went, or -1 with errno set.
long WritePiece(int fd, std::string_view bytes);

// Waits the given milliseconds (a terminal that said it had room, and had none).
void PauseMs(int milliseconds);

}  // namespace korvane::platform
