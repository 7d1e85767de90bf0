// The Win32 entry points of files and comm devices: CreateFileA through the device
// factory, the argument checks of every call, and the hand-over of reads, writes and comm
// event waits to the file's registry (file_object.h) with their jobs (comm_jobs.h).
#include <atomic>
#include <cstdint>

#include "platform/comm/comm_jobs.h"
#include "platform/comm/file_object.h"
#include "platform/comm/net/network_port.h"
#include "platform/comm/port_open.h"
#include "platform/comm/serial_device.h"

namespace korvane::platform::detail {
namespace {

// Turns Win32 calls into work on a FileObject and the SerialDevice it owns. A call looks up its
// handle, checks its arguments in a fixed order and then either asks the device directly or builds
// a job and submits it to the file. Inner steps report DWORD error codes, which become FALSE and
// the last error only at the edge. Calls meant for comm devices go through FindCommFile, most of
// them by way of OnCommFile, while reads, writes, flushes and overlapped results also accept plain
// files.
constexpr DWORD kValidPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kValidEventMask = 0x1FFF;  // EV_RXCHAR to EV_EVENT2

std::atomic<SerialDeviceFactory> g_deviceFactory{&OpenSerialDevice};

// The shared pointer keeps the file alive for the whole call, even if another thread closes the
// handle meanwhile.
std::shared_ptr<FileObject> FindFile(HANDLE handle) {
    return FindHandleAs<FileObject>(handle);
}

// The file behind a comm handle, or null with the last error set.
std::shared_ptr<FileObject> FindCommFile(HANDLE handle) {
    auto file = FindFile(handle);
    if (!file) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A plain file is a valid handle of the wrong sort, so it gets an error of its own, distinct
    // from that of a bad handle.
    if (!file->Device().IsCommDevice()) {
        Fail(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return file;
}

BOOL Result(DWORD error) {
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

// Runs before the device sees the settings, so a refused DCB changes nothing on the line. Only a
// baud rate of 0 is refused here; whether any other rate can be set is left to the device.
DWORD CheckDcb(const DCB& dcb) {
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        return ERROR_INVALID_PARAMETER;
    }
    // 1.5 stop bits go with 5 data bits only, and 2 stop bits never do.
    const bool fiveBits = dcb.ByteSize == 5;
    // For example, 8 data bits with ONE5STOPBITS fails on the first half, and 5 data bits with
    // TWOSTOPBITS fails on the second.
    if ((dcb.StopBits == ONE5STOPBITS && !fiveBits) || (dcb.StopBits == TWOSTOPBITS && fiveBits)) {
        return ERROR_INVALID_PARAMETER;
    }
    // With equal characters the receiver could not tell stop from go. When both directions have
    // software flow control off the characters do not matter, so equal values pass.
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace korvane::platform::detail

namespace korvane::platform {

std::shared_ptr<SerialDevice> OpenSerialDevice(const std::string& name, DWORD access,
                                               DWORD* error) {
    // Checked first: a URL has slashes, which would make it a path.
    const std::string path = detail::PathForPortName(name);
    if (IsNetworkPortName(path))
        return OpenNetworkDevice(path, access, error);
    return OpenPosixSerialDevice(name, access, error);
}

SerialDeviceFactory SetSerialDeviceFactory(SerialDeviceFactory factory) {
    return detail::g_deviceFactory.exchange(factory ? factory : &OpenSerialDevice);
}

}  // namespace korvane::platform

using namespace korvane::platform;
using namespace korvane::platform::detail;

// The share mode, security attributes and template handle are ignored. Failure is
// INVALID_HANDLE_VALUE, not null.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation,
                   DWORD flagsAndAttributes, HANDLE) {
    const CallName call("CreateFileA");
    ForgetPortOpenFailure();
    // At least one of the two access bits must be set and no other bit may be, so GENERIC_ALL is
    // refused too.
    if (name == nullptr || creation != OPEN_EXISTING || access == 0 ||
        (access & ~(GENERIC_READ | GENERIC_WRITE)) != 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (*name == '\0') {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<SerialDevice> device = g_deviceFactory.load()(name, access, &error);
    if (!device) {
        Fail(error);
        return INVALID_HANDLE_VALUE;
    }
    // Callers of a Win32 function expect an error code, so running out of memory must not leave
    // here as an exception.
    try {
        return InsertHandle(std::make_shared<FileObject>(
            device, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, access));
    } catch (const std::bad_alloc&) {
        device->Release();
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

namespace {

// The file for a read or write, or null with the last error set.
std::shared_ptr<FileObject> FindTransferFile(HANDLE handle, DWORD access, LPCVOID buffer,
                                             DWORD size, LPDWORD count) {
    CheckTermination();
    // Cleared before the checks, so a refused call also reports zero bytes.
    if (count)
        *count = 0;
    auto file = FindFile(handle);
    if (!file) {
        Fail(ERROR_INVALID_HANDLE);
    } else if (!(file->Access() & access)) {
        Fail(ERROR_ACCESS_DENIED);
    } else if (!buffer && size != 0) {
        Fail(ERROR_INVALID_PARAMETER);
    } else {
        return file;
    }
    return nullptr;
}

}  // namespace

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, OVERLAPPED* overlapped) {
    const CallName call("ReadFile");
    auto file = FindTransferFile(handle, GENERIC_READ, buffer, toRead, read);
    if (!file)
        return FALSE;
    // The job writes into the caller's buffer, which for an overlapped read must stay valid after
    // ERROR_IO_PENDING until the operation has ended.
    auto job = MakeReadJob(*file, buffer, toRead, file->Timeouts());
    return file->Submit(job, OpKind::kRead, overlapped, nullptr, read);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               OVERLAPPED* overlapped) {
    const CallName call("WriteFile");
    auto file = FindTransferFile(handle, GENERIC_WRITE, buffer, toWrite, written);
    if (!file)
        return FALSE;
    auto job = MakeWriteJob(*file, buffer, toWrite, file->Timeouts());
    return file->Submit(job, OpKind::kWrite, overlapped, nullptr, written);
}

BOOL WaitCommEvent(HANDLE handle, LPDWORD mask, OVERLAPPED* overlapped) {
    const CallName call("WaitCommEvent");
    CheckTermination();
    auto file = FindCommFile(handle);
    if (!file)
        return FALSE;
    if (!mask)
        return Fail(ERROR_INVALID_PARAMETER);
    if (file->Device().IsGone())
        return Fail(ERROR_BAD_COMMAND);
    // The mask pointer goes along as the place for the events, so for an overlapped wait it must
    // outlive this call. There is no byte count to report.
    return file->Submit(MakeWaitJob(*file), OpKind::kWait, overlapped, mask, nullptr);
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, LPDWORD transferred, BOOL wait) {
    const CallName call("GetOverlappedResult");
    // Only a call that may block checks for termination; one that merely looks does not.
    if (wait)
        CheckTermination();
    auto file = FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    if (!overlapped)
        return Fail(ERROR_INVALID_PARAMETER);
    // Null means that no operation is pending on this record; its state is then read through the
    // file.
    const auto pending = file->PendingFor(overlapped);
    if (pending) {
        if (!wait)
            return Fail(ERROR_IO_INCOMPLETE);
        // Terminated here, the thread cancels the operations it owns before it unwinds.
        if (!file->AwaitPending(*pending)) {
            file->CancelPending(*pending);
            return Fail(ERROR_OPERATION_ABORTED);
        }
    }
    // An operation seen to end has written its results, and they stay as they are.
    const auto [error, count] = pending ? std::pair{static_cast<DWORD>(overlapped->Internal),
                                                    static_cast<DWORD>(overlapped->InternalHigh)}
                                        : file->Result(overlapped);
    // Stored whatever the error, so the bytes moved before a failure or an abort are still
    // reported.
    if (transferred)
        *transferred = count;
    // A record can be marked as running without being listed as pending. STILL_ACTIVE is a state,
    // not an error, and must not reach the caller as error 259.
    if (error == STILL_ACTIVE)
        return Fail(ERROR_IO_INCOMPLETE);
    return Result(error);
}

BOOL FlushFileBuffers(HANDLE handle) {
    const CallName call("FlushFileBuffers");
    CheckTermination();
    auto file = FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    return Result(file->Device().Drain());
}

namespace {

// Runs call on the comm file behind handle, once the record it needs (if any) is there.
template <class Call>
BOOL OnCommFile(HANDLE handle, const void* record, Call call) {
    // The handle is judged before the record, so a bad handle with a null record reports the
    // handle.
    auto file = FindCommFile(handle);
    if (!file)
        return FALSE;
    if (!record)
        return Fail(ERROR_INVALID_PARAMETER);
    return call(*file);
}

// Its own address serves as a pointer that is never null, for calls that have no record or whose
// records are optional. It is only compared, never read through.
const void* const kNoRecord = &kNoRecord;

}  // namespace

BOOL GetCommState(HANDLE handle, DCB* dcb) {
    const CallName call("GetCommState");
    return OnCommFile(handle, dcb,
                      [&](FileObject& file) { return Result(file.Device().GetState(*dcb)); });
}

BOOL SetCommState(HANDLE handle, DCB* dcb) {
    const CallName call("SetCommState");
    return OnCommFile(handle, dcb, [&](FileObject& file) {
        const DWORD error = CheckDcb(*dcb);
        return Result(error != ERROR_SUCCESS ? error : file.Device().SetState(*dcb));
    });
}

BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    const CallName call("SetupComm");
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        return Result(file.Device().Setup(inQueue, outQueue));
    });
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    const CallName call("GetCommTimeouts");
    return OnCommFile(handle, timeouts, [&](FileObject& file) {
        *timeouts = file.Timeouts();
        return TRUE;
    });
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    const CallName call("SetCommTimeouts");
    return OnCommFile(handle, timeouts, [&](FileObject& file) {
        // Only all three at MAXDWORD are refused. With a constant of 500 instead, the same two
        // MAXDWORD values are a valid mode: wait up to 500 ms for a first byte.
        if (timeouts->ReadIntervalTimeout == MAXDWORD &&
            timeouts->ReadTotalTimeoutMultiplier == MAXDWORD &&
            timeouts->ReadTotalTimeoutConstant == MAXDWORD) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // The device is asked before the file stores anything, so a refusal leaves the old
        // time-outs in force.
        if (const DWORD error = file.Device().AcceptTimeouts(*timeouts); error != ERROR_SUCCESS) {
            return Fail(error);
        }
        file.SetTimeouts(*timeouts);
        return TRUE;
    });
}

BOOL SetCommMask(HANDLE handle, DWORD mask) {
    const CallName call("SetCommMask");
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        // The mask covers the low 13 bits, so 0x2000 is refused while 0, no events, is accepted.
        if (mask & ~kValidEventMask)
            return Fail(ERROR_INVALID_PARAMETER);
        // The new mask takes effect even when the device is gone; the failure is reported only
        // afterwards.
        file.ChangeMask(mask);
        file.Device().CommMaskChanged(mask);
        return file.Device().IsGone() ? Fail(ERROR_BAD_COMMAND) : TRUE;
    });
}

BOOL GetCommMask(HANDLE handle, LPDWORD mask) {
    const CallName call("GetCommMask");
    return OnCommFile(handle, mask, [&](FileObject& file) {
        *mask = file.CommMask();
        return TRUE;
    });
}

BOOL ClearCommError(HANDLE handle, LPDWORD errors, COMSTAT* stat) {
    const CallName call("ClearCommError");
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        DWORD lineErrors = 0, in = 0, out = 0;
        // The device is queried even when both outputs are null, and neither is written if the
        // query fails.
        if (const DWORD error = file.Device().QueueStatus(lineErrors, in, out);
            error != ERROR_SUCCESS) {
            return Fail(error);
        }
        if (errors)
            *errors = lineErrors;
        // Only the two queue counts are filled in; the flow control flags read as zero.
        if (stat) {
            *stat = COMSTAT{};
            stat->cbInQue = in;
            stat->cbOutQue = out;
        }
        return TRUE;
    });
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    const CallName call("PurgeComm");
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        if (flags & ~kValidPurgeFlags)
            return Fail(ERROR_INVALID_PARAMETER);
        if (const DWORD error = file.Device().Purge(flags); error != ERROR_SUCCESS) {
            return Fail(error);
        }
        // The clear flags alone end no operation: PURGE_RXCLEAR with PURGE_TXABORT signals the
        // writes and leaves the reads waiting. A purge that failed has returned before this point
        // and signals nothing.
        if (flags & PURGE_RXABORT)
            file.Signal(OpKind::kRead, true, false);
        if (flags & PURGE_TXABORT)
            file.Signal(OpKind::kWrite, true, false);
        return TRUE;
    });
}

BOOL GetCommModemStatus(HANDLE handle, LPDWORD modemStatus) {
    const CallName call("GetCommModemStatus");
    return OnCommFile(handle, modemStatus, [&](FileObject& file) {
        return Result(file.Device().ModemStatus(*modemStatus));
    });
}

// Returns with the break still on; it lasts until ClearCommBreak.
BOOL SetCommBreak(HANDLE handle) {
    const CallName call("SetCommBreak");
    return OnCommFile(handle, kNoRecord,
                      [&](FileObject& file) { return Result(file.Device().SetBreak(true)); });
}

BOOL ClearCommBreak(HANDLE handle) {
    const CallName call("ClearCommBreak");
    return OnCommFile(handle, kNoRecord,
                      [&](FileObject& file) { return Result(file.Device().SetBreak(false)); });
}
