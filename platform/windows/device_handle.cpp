// A device of our own (a network port, platform/comm/net/) behind a Win32 handle on
// Windows: the comm calls of own_device.h on a SerialDevice, the same device the POSIX comm
// layer runs. Every wait is one WSAPoll on the device's sockets and the operation's wake
// flag, which an abort, a new comm mask and the close raise. An overlapped operation that
// cannot finish at once goes on on a thread of its own and sets its event when it ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/comm/net/network_port.h"
#include "platform/comm/net/socket.h"
#include "platform/comm/serial_device.h"
#include "platform/windows/own_device.h"

namespace korvane::platform {
namespace {

using Clock = std::chrono::steady_clock;
using detail::OwnDevice;

enum Kind { kRead = 0, kWrite = 1, kWait = 2 };

struct Deadline {
    bool set = false;
    Clock::time_point at{};
};

Deadline After(DWORD ms) {
    return Deadline{true, Clock::now() + std::chrono::milliseconds(ms)};
}

class DeviceHandle final : public OwnDevice {
public:
    explicit DeviceHandle(std::shared_ptr<SerialDevice> device) : m_device(std::move(device)) {
        for (auto& wake : m_wake)
            wake = net::PollFlag::Create();
    }
    ~DeviceHandle() override { Close(); }

    bool Usable() const {
        return std::all_of(std::begin(m_wake), std::end(m_wake), [](const auto& w) { return !!w; });
    }

    BOOL Read(LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) override {
        COMMTIMEOUTS timeouts;
        {
            std::lock_guard lock(m_mutex);
            timeouts = m_timeouts;
        }
        auto run = [this, buffer, toRead, timeouts](DWORD& count) {
            return RunRead(static_cast<BYTE*>(buffer), toRead, timeouts, count);
        };
        return Start(kRead, run, read, overlapped);
    }

    BOOL Write(LPCVOID data, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) override {
        auto run = [this, data, toWrite](DWORD& count) {
            return RunWrite(static_cast<const BYTE*>(data), toWrite, count);
        };
        return Start(kWrite, run, written, overlapped);
    }

    BOOL WaitEvent(LPDWORD mask, LPOVERLAPPED overlapped) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_mask == 0)
                return Fail(ERROR_INVALID_PARAMETER);
            m_maskChanged = false;
        }
        auto run = [this, mask](DWORD&) { return RunWait(mask); };
        DWORD unused = 0;
        return Start(kWait, run, &unused, overlapped);
    }

    BOOL Result(LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) override {
        if (overlapped == nullptr)
            return Fail(ERROR_INVALID_PARAMETER);
        if (overlapped->Internal == STATUS_PENDING) {
            if (!wait)
                return Fail(ERROR_IO_INCOMPLETE);
            WaitForSingleObject(overlapped->hEvent, INFINITE);
        }
        if (transferred != nullptr)
            *transferred = static_cast<DWORD>(overlapped->InternalHigh);
        const DWORD error = static_cast<DWORD>(overlapped->Internal);
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }

    BOOL Flush() override { return Done(m_device->Drain()); }
    BOOL GetState(LPDCB dcb) override { return Done(m_device->GetState(*dcb)); }
    BOOL SetState(LPDCB dcb) override { return Done(m_device->SetState(*dcb)); }
    BOOL Setup(DWORD in, DWORD out) override { return Done(m_device->Setup(in, out)); }
    BOOL GetTimeouts(LPCOMMTIMEOUTS timeouts) override {
        std::lock_guard lock(m_mutex);
        *timeouts = m_timeouts;
        return TRUE;
    }
    BOOL SetTimeouts(LPCOMMTIMEOUTS timeouts) override {
        if (const DWORD error = m_device->AcceptTimeouts(*timeouts))
            return Fail(error);
        std::lock_guard lock(m_mutex);
        m_timeouts = *timeouts;
        return TRUE;
    }
    BOOL SetMask(DWORD mask) override {
        {
            std::lock_guard lock(m_mutex);
            m_mask = mask;
            m_maskChanged = true;
        }
        m_device->CommMaskChanged(mask);
        m_wake[kWait]->Set(true);
        return TRUE;
    }
    BOOL GetMask(LPDWORD mask) override {
        std::lock_guard lock(m_mutex);
        *mask = m_mask;
        return TRUE;
    }
    BOOL ClearError(LPDWORD errors, LPCOMSTAT stat) override {
        DWORD e = 0, in = 0, out = 0;
        if (m_device->IsGone())
            return Fail(ERROR_BAD_COMMAND);
        if (const DWORD error = m_device->QueueStatus(e, in, out))
            return Fail(error);
        if (errors != nullptr)
            *errors = e;
        if (stat != nullptr) {
            *stat = COMSTAT{};
            stat->cbInQue = in;
            stat->cbOutQue = out;
        }
        return TRUE;
    }
    BOOL Purge(DWORD flags) override {
        if (flags & PURGE_RXABORT)
            Abort(kRead);
        if (flags & PURGE_TXABORT)
            Abort(kWrite);
        return Done(m_device->Purge(flags & (PURGE_RXCLEAR | PURGE_TXCLEAR)));
    }
    BOOL ModemStatus(LPDWORD status) override { return Done(m_device->ModemStatus(*status)); }
    BOOL SetBreak() override { return Done(m_device->SetBreak(true)); }
    BOOL ClearBreak() override { return Done(m_device->SetBreak(false)); }

    void Close() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            m_closed = true;
        }
        for (int kind = kRead; kind <= kWait; ++kind) {
            Abort(static_cast<Kind>(kind));
            Join(static_cast<Kind>(kind));
        }
        m_device->Release();
    }

private:
    static BOOL Fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }
    static BOOL Done(DWORD error) { return error == ERROR_SUCCESS ? TRUE : Fail(error); }

    // Runs op at once on a blocking handle, or when it finishes without waiting; else on a
    // thread of its own, the overlapped record pending until it ends.
    template <typename Op>
    BOOL Start(Kind kind, Op op, LPDWORD count, LPOVERLAPPED overlapped) {
        Join(kind);
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return Fail(ERROR_INVALID_HANDLE);
            m_aborted[kind] = false;
        }
        m_wake[kind]->Set(false);
        DWORD done = 0;
        if (overlapped == nullptr) {
            const DWORD error = op(done);
            if (count != nullptr)
                *count = done;
            return Done(error);
        }
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent != nullptr)
            ResetEvent(overlapped->hEvent);
        std::lock_guard lock(m_threadMutex[kind]);
        m_thread[kind] = std::thread([this, kind, op, overlapped]() mutable {
            DWORD moved = 0;
            const DWORD error = op(moved);
            overlapped->InternalHigh = moved;
            overlapped->Internal = error;
            if (overlapped->hEvent != nullptr)
                SetEvent(overlapped->hEvent);
        });
        // A call that needs no wait ends before the caller could tell it was pending.
        const HANDLE event = overlapped->hEvent;
        if (event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
            if (count != nullptr)
                *count = static_cast<DWORD>(overlapped->InternalHigh);
            return Done(static_cast<DWORD>(overlapped->Internal));
        }
        return Fail(ERROR_IO_PENDING);
    }

    void Join(Kind kind) {
        std::lock_guard lock(m_threadMutex[kind]);
        if (m_thread[kind].joinable())
            m_thread[kind].join();
    }

    void Abort(Kind kind) {
        {
            std::lock_guard lock(m_mutex);
            m_aborted[kind] = true;
        }
        m_wake[kind]->Set(true);
    }

    bool Ended(Kind kind) {
        std::lock_guard lock(m_mutex);
        return m_aborted[kind] || m_closed;
    }

    // Waits until the device may have news for interest, the wake flag is raised or the
    // deadline passes.
    void Poll(Kind kind, unsigned interest, const Deadline& deadline) {
        std::vector<pollfd> fds;
        m_device->AddPollFds(interest, fds);
        fds.push_back(m_wake[kind]->Watch());
        INT timeout = -1;
        if (deadline.set) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
            timeout = static_cast<INT>(std::max<long long>(left.count(), 0));
        }
        WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
    }

    DWORD RunRead(BYTE* buffer, DWORD size, const COMMTIMEOUTS& t, DWORD& got) {
        got = 0;
        const bool atOnce = t.ReadIntervalTimeout == MAXDWORD &&
                            t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
        const bool firstByte =
            t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
            t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
        Deadline total;
        if (firstByte)
            total = After(t.ReadTotalTimeoutConstant);
        else if (!atOnce && (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0))
            total = After(t.ReadTotalTimeoutMultiplier * size + t.ReadTotalTimeoutConstant);
        Deadline interval;
        while (got < size) {
            if (Ended(kRead))
                return ERROR_OPERATION_ABORTED;
            const Transfer moved = m_device->Read(buffer + got, size - got);
            if (moved.status == Transfer::Status::kGone)
                return ERROR_BAD_COMMAND;
            if (moved.status == Transfer::Status::kFailed)
                return moved.error;
            if (moved.status == Transfer::Status::kDone && moved.bytes > 0) {
                got += static_cast<DWORD>(moved.bytes);
                if (firstByte)
                    return ERROR_SUCCESS;
                if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD)
                    interval = After(t.ReadIntervalTimeout);
                continue;
            }
            if (atOnce)
                return ERROR_SUCCESS;
            Deadline until = total;
            if (interval.set && (!until.set || interval.at < until.at))
                until = interval;
            if (until.set && Clock::now() >= until.at)
                return ERROR_SUCCESS;
            Poll(kRead, kPollInput, until);
            m_wake[kRead]->Set(false);
        }
        return ERROR_SUCCESS;
    }

    DWORD RunWrite(const BYTE* data, DWORD size, DWORD& sent) {
        sent = 0;
        COMMTIMEOUTS t;
        {
            std::lock_guard lock(m_mutex);
            t = m_timeouts;
        }
        Deadline total;
        if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0)
            total = After(t.WriteTotalTimeoutMultiplier * size + t.WriteTotalTimeoutConstant);
        while (sent < size) {
            if (Ended(kWrite))
                return ERROR_OPERATION_ABORTED;
            const Transfer moved = m_device->Write(data + sent, size - sent);
            if (moved.status == Transfer::Status::kGone)
                return ERROR_BAD_COMMAND;
            if (moved.status == Transfer::Status::kFailed)
                return moved.error;
            if (moved.status == Transfer::Status::kDone && moved.bytes > 0) {
                sent += static_cast<DWORD>(moved.bytes);
                std::lock_guard lock(m_mutex);
                m_txPending = true;
                continue;
            }
            if (total.set && Clock::now() >= total.at)
                return ERROR_SUCCESS;
            Poll(kWrite, kPollOutput, total);
            m_wake[kWrite]->Set(false);
        }
        m_wake[kWait]->Set(true);  // EV_TXEMPTY may be due
        return ERROR_SUCCESS;
    }

    DWORD RunWait(LPDWORD events) {
        for (;;) {
            DWORD mask;
            {
                std::lock_guard lock(m_mutex);
                if (m_closed)
                    return ERROR_OPERATION_ABORTED;
                if (m_maskChanged) {
                    *events = 0;
                    return ERROR_SUCCESS;
                }
                mask = m_mask;
            }
            if (m_device->IsGone())
                return ERROR_BAD_COMMAND;
            DWORD in = 0, out = 0, line = 0;
            m_device->QueueCounts(in, out);
            m_device->TakeLineEvents(line);
            DWORD happened = line;
            if (in != 0)
                happened |= EV_RXCHAR;
            {
                std::lock_guard lock(m_mutex);
                if (m_txPending && out == 0) {
                    happened |= EV_TXEMPTY;
                    if (mask & EV_TXEMPTY)
                        m_txPending = false;
                }
            }
            if (happened & mask) {
                *events = happened & mask;
                return ERROR_SUCCESS;
            }
            m_device->CommWaitPending(true);
            Poll(kWait, kPollInput | kPollLine, Deadline{});
            m_device->CommWaitPending(false);
            m_wake[kWait]->Set(false);
        }
    }

    const std::shared_ptr<SerialDevice> m_device;
    std::unique_ptr<net::PollFlag> m_wake[3];
    std::mutex m_mutex;
    COMMTIMEOUTS m_timeouts{};
    DWORD m_mask = 0;
    bool m_maskChanged = false;
    bool m_txPending = false;
    bool m_aborted[3] = {};
    bool m_closed = false;
    std::mutex m_threadMutex[3];
    std::thread m_thread[3];
};

std::atomic<SerialDeviceFactory> g_factory{&OpenSerialDevice};

}  // namespace

std::shared_ptr<detail::OwnDevice> detail::OpenDeviceHandle(const std::string& name, DWORD access,
                                                            DWORD) {
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<SerialDevice> device = g_factory.load()(name, access, &error);
    if (!device) {
        SetLastError(error);
        return nullptr;
    }
    auto handle = std::make_shared<DeviceHandle>(std::move(device));
    if (!handle->Usable()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

std::shared_ptr<SerialDevice> OpenSerialDevice(const std::string& name, DWORD access,
                                               DWORD* error) {
    if (IsNetworkPortName(name))
        return OpenNetworkDevice(name, access, error);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

SerialDeviceFactory SetSerialDeviceFactory(SerialDeviceFactory factory) {
    return g_factory.exchange(factory ? factory : &OpenSerialDevice);
}

}  // namespace korvane::platform
