// The one seam between the Win32-shaped comm calls and an operating system's device.
//
// The comm layer (comm_api.cpp, file_object.h) owns everything Win32 about a port: handles,
// time-outs, overlapped operations, the comm event mask and its history, aborts and waits. A device
// only moves bytes without blocking, reports what its driver knows, and names the
// descriptors that poll() watches to learn that something may have changed. Every wait
// therefore happens in one poll() in the layer, together with the waiting thread's wake
// descriptor, so aborts, closes and thread termination reach it at once.
#pragma once

#if !defined(_WIN32)
#include <poll.h>
#endif

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace korvane::platform {

// Outcome of a transfer that never blocks.
struct Transfer {
    enum class Status {
        kDone,        // bytes moved (possibly 0 for a plain file at its end)
        kWouldBlock,  // nothing can move now; poll for it
        kGone,        // the device has vanished (hang-up, unplugged adapter)
        kFailed,      // the call failed; error holds the Win32 code
    };
    Status status = Status::kDone;
    std::size_t bytes = 0;
    DWORD error = ERROR_SUCCESS;
};

// What the layer wants poll() to watch.
enum PollInterest : unsigned {
    kPollInput = 1u << 0,   // bytes to read
    kPollOutput = 1u << 1,  // room to write
    kPollLine = 1u << 2,    // modem line changes, breaks, line errors
};

// Functions returning DWORD give ERROR_SUCCESS or the Win32 error of the failure.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // False for a plain file: it reads and writes, but every comm call on it fails.
    virtual bool IsCommDevice() const = 0;
    // True once the device has vanished; every later call fails.
    virtual bool IsGone() = 0;

    virtual Transfer Read(void* buffer, std::size_t size) = 0;
    virtual Transfer Write(const void* data, std::size_t size) = 0;

    // Appends the descriptors (and their events) that become ready for the interest.
    // POLLHUP, POLLERR or POLLNVAL on any of them means the device is gone.
    virtual void AddPollFds(unsigned interest, std::vector<pollfd>& fds) = 0;

    virtual DWORD GetState(DCB& dcb) = 0;
    // The DCB has been checked by the layer (sizes, parity, stop bits, characters).
    virtual DWORD SetState(const DCB& dcb) = 0;
    virtual DWORD Setup(DWORD inQueue, DWORD outQueue) = 0;
    // Time-outs are kept by the layer; the device may only refuse them.
    virtual DWORD AcceptTimeouts(const COMMTIMEOUTS& timeouts) = 0;

    // Line errors (CE_*) since the last call, which forgets them; queue counts.
    virtual DWORD QueueStatus(DWORD& errors, DWORD& inQueue, DWORD& outQueue) = 0;
    // Queue counts, without touching the error state.
    virtual DWORD QueueCounts(DWORD& inQueue, DWORD& outQueue) = 0;
    // Line events (EV_CTS, EV_DSR, EV_RLSD, EV_RING, EV_BREAK, EV_ERR) since the last call,
    // which forgets them. A driver that cannot tell reports none.
    virtual DWORD TakeLineEvents(DWORD& events) = 0;
    // Told of every new comm mask, so a device can log it; the history is forgotten by
    // the layer through TakeLineEvents.
    virtual void CommMaskChanged(DWORD mask) = 0;
    // Told when a comm event wait starts (true) and ends (false).
    virtual void CommWaitPending(bool pending) = 0;

    // Only the clear flags act on the device; the layer ends pending transfers itself.
    virtual DWORD Purge(DWORD flags) = 0;
    // Blocks until the output queue has been sent.
    virtual DWORD Drain() = 0;
    // Milliseconds the device expects to need to send the given number of queued bytes.
    virtual DWORD OutputDrainMs(DWORD outQueue) = 0;
    // How long the given number of characters takes on the line at the current settings;
    // zero when the device cannot tell. Must not block or make a system call: a read asks
    // for it after every piece.
    virtual std::chrono::microseconds LineTime(std::size_t characters) = 0;
    virtual DWORD ModemStatus(DWORD& status) = 0;
    virtual DWORD SetBreak(bool on) = 0;

    // The last handle on the device has been closed and no call uses it any more.
    virtual void Release() = 0;
};

// Opens a device path (or a LongPortName's name, port_open.h) with O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC and takes it exclusively (flock, and TIOCEXCL on a terminal). Only a terminal
// that is a port and a plain file are opened: what the path leads to is judged on an O_PATH
// descriptor first, reached from the path's folder without following the last name (a link
// in the port directory from that directory's checked descriptor), and that descriptor is
// the one opened. Null with *error set, and the cause recorded for LastPortOpenFailure, on
// failure.
std::shared_ptr<SerialDevice> OpenPosixSerialDevice(const std::string& path, DWORD access,
                                                    DWORD* error);

// The default device factory: a network port name (SCHEME://..., platform/comm/net/
// network_port.h) through its transport, any other name through OpenPosixSerialDevice.
std::shared_ptr<SerialDevice> OpenSerialDevice(const std::string& name, DWORD access, DWORD* error);

// What CreateFileA opens a name with: the device taken for one handle, or null with
// *error set.
using SerialDeviceFactory = std::shared_ptr<SerialDevice> (*)(const std::string& name, DWORD access,
                                                              DWORD* error);
// Makes factory the one CreateFileA uses (null: OpenSerialDevice, the default) and
// returns the one it replaces, so that a new factory can hand on names it does not know.
SerialDeviceFactory SetSerialDeviceFactory(SerialDeviceFactory factory);

}  // namespace korvane::platform
