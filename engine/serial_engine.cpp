#include "engine/serial_engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/win32/trace.h"

namespace {

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kThreadFlags = OPT_MONITOR_THREAD | OPT_READ_THREAD | OPT_WRITE_THREAD;
// Neither queue is on by default, so received bytes stay in the driver until Read fetches them.
constexpr DWORD kDefaultOptions = OPT_MONITOR_THREAD | OPT_OVERLAPPED;
constexpr DWORD kMonitorPeriodMs = 50;
constexpr DWORD kReadPeriodMs = 50;
constexpr DWORD kWritePeriodMs = 200;
constexpr DWORD kBusyPauseMs = 10;
constexpr DWORD kDrainPollMs = 50;
// Exit code of a thread whose queue could not allocate a block.
constexpr unsigned kOutOfMemoryExit = 2;

}  // namespace

// ---- Port object ------------------------------------------------------------------------

CSerialEngine::CSerialEngine()
    : m_dwOptions(0), m_timeouts{}, m_bRunning(false), m_bDeviceGone(false) {
    CSerialEngine::Init();
    m_dwOptions = kDefaultOptions;
}

CSerialEngine::~CSerialEngine() {
    // The workers use the events and the lock that Destroy releases, so closing comes first.
    CloseDevice(kCloseTimeoutMs);
    CSerialEngine::Destroy();
}

void CSerialEngine::Init() {
    InitializeCriticalSection(&m_csLock);
    std::memset(m_szName, 0, sizeof m_szName);
    std::memset(&m_dcb, 0, sizeof m_dcb);
    m_dcb.DCBlength = sizeof m_dcb;
    m_dwWriteCount = 0;
    m_dwReadCount = 0;
    m_dwEventMask = kDefaultEventMask;
    m_hMonitorThread = m_hReadThread = m_hWriteThread = nullptr;
    m_idMonitorThread = m_idReadThread = m_idWriteThread = 0;
    m_hOwnerWnd = nullptr;
    m_dwRxThreshold = 0;
    m_idOwnerThread = 0;
    m_pSpareBuffer = nullptr;
    m_hComm = INVALID_HANDLE_VALUE;
    m_nPort = -1;
    std::memset(&m_ovRead, 0, sizeof m_ovRead);
    std::memset(&m_ovWrite, 0, sizeof m_ovWrite);
    std::memset(&m_ovWait, 0, sizeof m_ovWait);
    // All six events are manual-reset and start unset: a set stays visible until somebody resets
    // it, so a worker that was busy at the time still finds it at its next wait.
    m_ovRead.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_ovWrite.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_ovWait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hMonitorEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hReadEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hWriteEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

void CSerialEngine::Destroy() {
    for (HANDLE event : {m_ovRead.hEvent, m_ovWrite.hEvent, m_ovWait.hEvent, m_hMonitorEvent,
                         m_hReadEvent, m_hWriteEvent}) {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
    delete[] m_pSpareBuffer;
    DeleteCriticalSection(&m_csLock);
}

bool CSerialEngine::Open(const char* name, DWORD baud, BYTE parity) {
    // Names up to kNameSize - 2 characters fit; a longer (or missing) one changes nothing.
    if (name == nullptr || strnlen(name, kNameSize) >= kNameSize - 1) {
        return false;
    }
    std::memcpy(m_szName, name, std::strlen(name) + 1);
    // Notify sends this number as wParam with each notification.
    m_nPort = 0;
    const auto fail = [&](const char* step) {
        if (korvane::platform::TraceOn()) {
            korvane::platform::TraceLine("Open %s at %u baud failed %s", m_szName,
                                         static_cast<unsigned>(baud), step);
        }
        return false;
    };
    if (!OpenDevice()) {
        return fail("opening the device");
    }
    // Cleared once the new device is open but before any worker starts; a flag left from the last
    // device would send the new workers straight to sleep.
    m_bDeviceGone = false;
    m_bGoneReported = false;
    // From here on a failure has an open handle to release, so it goes through Close.
    if (!SetState(baud, parity) || !SetupDevice()) {
        Close(kCloseTimeoutMs);
        return fail("setting the device up");
    }
    // With no thread option set, the port works without workers and the caller reads and writes by
    // itself.
    if ((m_dwOptions & kThreadFlags) != 0 && !StartThreads()) {
        Close(kCloseTimeoutMs);
        return fail("starting the worker threads");
    }
    return true;
}

bool CSerialEngine::OpenDevice() {
    if (IsOpen()) {
        Close(kCloseTimeoutMs);
    }
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (m_dwOptions & OPT_OVERLAPPED) {
        attributes |= FILE_FLAG_OVERLAPPED;
    }
    // A share mode of 0 makes this the only open handle to the device; another open fails while it
    // is held.
    m_hComm = CreateFileA(m_szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          attributes, nullptr);
    return IsOpen();
}

bool CSerialEngine::SetState(DWORD baud, BYTE parity) {
    // The current state is read first, so the fields not set below, such as flow control, keep the
    // driver's values.
    if (!IsOpen() || GetCommState(m_hComm, &m_dcb) != 1) {
        return false;
    }
    m_dcb.BaudRate = baud;
    m_dcb.ByteSize = 8;
    m_dcb.Parity = parity;
    m_dcb.StopBits = ONESTOPBIT;
    m_dcb.fParity = parity != NOPARITY ? 1 : 0;
    return SetCommState(m_hComm, &m_dcb) == 1;
}

bool CSerialEngine::SetupDevice() {
    if (!IsOpen() || !SetupComm(m_hComm, kDriverQueueSize, kDriverQueueSize) ||
        !GetCommTimeouts(m_hComm, &m_timeouts)) {
        return false;
    }
    const bool overlapped = (m_dwOptions & OPT_OVERLAPPED) != 0;
    // A gap of 100 ms between bytes ends a read, and the constant limits its whole length. An
    // overlapped write gets 1 ms per byte on top of 10 s, so 100 bytes may take 10100 ms; a
    // blocking write gets 250 ms whatever its length.
    m_timeouts.ReadIntervalTimeout = 100;
    m_timeouts.ReadTotalTimeoutMultiplier = 0;
    m_timeouts.ReadTotalTimeoutConstant = overlapped ? 500 : 250;
    m_timeouts.WriteTotalTimeoutMultiplier = overlapped ? 1 : 0;
    m_timeouts.WriteTotalTimeoutConstant = overlapped ? 10000 : 250;
    if (!SetCommTimeouts(m_hComm, &m_timeouts)) {
        return false;
    }
    // Done last, so bytes that arrived under the earlier settings are thrown away.
    return PurgeComm(m_hComm, kPurgeAll) != 0;
}

bool CSerialEngine::SetReadTimeouts(DWORD intervalMs, DWORD totalMs) {
    if (!IsOpen()) {
        return false;
    }
    // Works on a copy that keeps the write time-outs. m_timeouts changes only after the driver has
    // accepted it, so the two stay in step when the call fails.
    COMMTIMEOUTS timeouts = m_timeouts;
    timeouts.ReadIntervalTimeout = intervalMs;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = totalMs;
    if (!SetCommTimeouts(m_hComm, &timeouts)) {
        return false;
    }
    m_timeouts = timeouts;
    return true;
}

bool CSerialEngine::InputPending() {
    if (!IsOpen()) {
        return false;
    }
    if (QueuedBytes() != 0) {
        return true;
    }
    COMSTAT stat{};
    // A state that cannot be read counts as pending, so a failing device is not mistaken for a
    // silent line.
    if (!ClearCommError(m_hComm, nullptr, &stat)) {
        return true;
    }
    return stat.cbInQue != 0;
}

void CSerialEngine::DiscardReceived() {
    // Under the queue's lock no worker is between a read and its commit, so nothing read
    // before the purge is queued after it.
    BufferLock lock(&m_rxQueue);
    if (IsOpen()) {
        PurgeComm(m_hComm, PURGE_RXCLEAR);
    }
    // With a null destination Consume only drops the bytes.
    m_rxQueue.Consume(nullptr, m_rxQueue.m_dwSize);
}

void CSerialEngine::Close(DWORD timeout) {
    CloseDevice(timeout);
}

void CSerialEngine::CloseDevice(DWORD timeout) {
    if (!IsOpen()) {
        return;
    }
    StopThreads(timeout);
    // FlushFileBuffers waits until the driver has sent its output, which the purge below would
    // otherwise discard.
    if (m_dwOptions & (OPT_FLUSH_ON_CLOSE | OPT_DRAIN_ON_CLOSE)) {
        FlushFileBuffers(m_hComm);
    }
    PurgeComm(m_hComm, kPurgeAll);
    CloseHandle(m_hComm);
    m_hComm = INVALID_HANDLE_VALUE;
}

// ---- Data transfer ----------------------------------------------------------------------

DWORD CSerialEngine::ReadDevice(void* buffer, DWORD count) {
    // A result of 0 can mean a closed port, a time-out or a failure; the count alone does not tell
    // them apart.
    if (!IsOpen() || count == 0) {
        return 0;
    }
    DWORD errors = 0;
    COMSTAT stat{};
    // ClearCommError also resets the errors it reports. The purge ends outstanding reads but does
    // not ask for RXCLEAR, so bytes already received stay in the driver.
    if (ClearCommError(m_hComm, &errors, &stat) && errors != 0) {
        PurgeComm(m_hComm, PURGE_RXABORT);
    }
    // A failed read still counts the bytes it delivered before it failed.
    DWORD read = 0;
    if (m_dwOptions & OPT_OVERLAPPED) {
        bool failed = !ReadFile(m_hComm, buffer, count, &read, &m_ovRead);
        if (failed && GetLastError() == ERROR_IO_PENDING) {
            // A read that went pending after StopThreads aborted reads is aborted here; an
            // aborted read keeps the count of what it took.
            if (m_bAbortReads) {
                PurgeComm(m_hComm, PURGE_RXABORT);
            }
            // Waits for completion, so neither buffer nor m_ovRead is in use by the driver
            // afterwards.
            failed = !GetOverlappedResult(m_hComm, &m_ovRead, &read, TRUE);
        }
        // FailedAsGone looks at GetLastError, so no other system call may come between the failing
        // one and this.
        if (failed) {
            FailedAsGone();
        }
    } else if (!m_bAbortReads) {  // while StopThreads waits, the bytes stay in the driver
        if (!ReadFile(m_hComm, buffer, count, &read, nullptr)) {
            FailedAsGone();
        }
    }
    m_dwReadCount += read;
    return read;
}

DWORD CSerialEngine::WriteDevice(const void* buffer, DWORD count) {
    if (!IsOpen() || count == 0) {
        return 0;
    }
    DWORD errors = 0;
    // Same as in ReadDevice: the errors are reset, and an outstanding write is ended without
    // clearing the driver's output.
    if (ClearCommError(m_hComm, &errors, nullptr) && errors != 0) {
        PurgeComm(m_hComm, PURGE_TXABORT);
    }
    // A write that stops part-way still counts the bytes that reached the device.
    DWORD written = 0;
    if (m_dwOptions & OPT_OVERLAPPED) {
        // Wait even for a short write: neither the bytes nor m_ovWrite may stay in use.
        if (!WriteFile(m_hComm, buffer, count, &written, &m_ovWrite) &&
            (GetLastError() != ERROR_IO_PENDING ||
             !GetOverlappedResult(m_hComm, &m_ovWrite, &written, TRUE))) {
            FailedAsGone();
        }
    } else if (!WriteFile(m_hComm, buffer, count, &written, nullptr)) {
        FailedAsGone();
    }
    m_dwWriteCount += written;
    return written;
}

DWORD CSerialEngine::FillRxQueue(DWORD count) {
    // Held through the device read, because Reserve hands out room inside the tail block, and a
    // Consume or Append meanwhile could free or fill it. A Read from the queue therefore waits
    // until this read ends.
    BufferLock lock(&m_rxQueue);
    if (count == 0) {
        return 0;
    }
    BYTE* room = m_rxQueue.Reserve(count);
    const DWORD read = ReadDevice(room, count);
    // Commit makes visible only the bytes that arrived; the rest of the reserved room stays free
    // for the next fill.
    return m_rxQueue.Commit(read) ? read : 0;
}

DWORD CSerialEngine::DrainTxQueue() {
    return (m_dwOptions & OPT_OVERLAPPED) ? DrainOverlapped() : DrainBlocking();
}

DWORD CSerialEngine::DrainOverlapped() {
    // The device writes straight from the head block, which Consume could free, so the lock is
    // kept until the write is done, and Write waits that long. One call sends at most kDrainChunk
    // bytes from a single block; the rest needs further calls.
    BufferLock lock(&m_txQueue);
    if (m_txQueue.m_dwSize == 0) {
        return 0;
    }
    BlockBuffer::Block* head = m_txQueue.m_pHead;
    const DWORD length = head != nullptr ? std::min(head->Queued(), kDrainChunk) : 0;
    if (length != 0) {
        WriteDevice(head->data() + head->begin, length);
    }
    // The chunk leaves the queue whatever the device took.
    return m_txQueue.Consume(nullptr, length);
}

DWORD CSerialEngine::DrainBlocking() {
    // The queue lock is released before the device write, so Write can go on queueing. This second
    // lock keeps two draining threads from sending their chunks in the wrong order.
    std::lock_guard order(m_drainOrder);
    BYTE chunk[kDrainChunk];
    DWORD length = 0;
    {
        BufferLock lock(&m_txQueue);
        length = m_txQueue.Consume(chunk, kDrainChunk);
    }
    DWORD done = 0;
    while (done < length) {
        const DWORD written = WriteDevice(chunk + done, length - done);
        if (written == 0) {
            break;  // the rest of the chunk is dropped
        }
        // If the device takes 40 of 64 bytes, the next turn offers the other 24. The min keeps
        // done from passing length, which would make the subtraction wrap.
        done += std::min(written, length - done);
    }
    // Counts what left the queue, not what the device took.
    return length;
}

// The buffer must hold kReadChunk bytes. With the receive queue this returns what is queued,
// possibly 0, without waiting for input; without it the call lasts until the driver's read
// time-outs.
DWORD CSerialEngine::Read(void* buffer) {
    if (m_dwOptions & OPT_RX_QUEUE) {
        BufferLock lock(&m_rxQueue);
        return m_rxQueue.Consume(buffer, kReadChunk);
    }
    return ReadDevice(buffer, kReadChunk);
}

// Returns the bytes written when it goes to the device directly, but 0 when the bytes were only
// queued, so 0 is no sign of failure there.
DWORD CSerialEngine::Write(const void* buffer, DWORD length) {
    if (length == 0 || !(m_dwOptions & OPT_TX_QUEUE)) {
        return WriteDevice(buffer, length);
    }
    BufferLock lock(&m_txQueue);
    // Append throws bad_alloc before it copies anything, so the bytes are queued completely or not
    // at all.
    m_txQueue.Append(buffer, length);
    // The polled monitor waits on this event and starts draining when it is set.
    if ((m_dwOptions & OPT_WRITE_THREAD) || !(m_dwOptions & OPT_OVERLAPPED)) {
        SetEvent(m_hMonitorEvent);
    } else {
        // A new mask completes the overlapped monitor's pending wait with an empty mask.
        SetCommMask(m_hComm, m_dwEventMask);
    }
    return 0;
}

// ---- Worker threads ---------------------------------------------------------------------

std::array<CSerialEngine::Worker, 3> CSerialEngine::Workers() {
    // Ties each option to its entry function, handle, id and wake event. StartThreads and
    // StopThreads both walk the table in this order: monitor, read, write.
    return {{
        {OPT_MONITOR_THREAD, &MonitorThreadEntry, &m_hMonitorThread, &m_idMonitorThread,
         m_hMonitorEvent},
        {OPT_READ_THREAD, &ReadThreadEntry, &m_hReadThread, &m_idReadThread, m_hReadEvent},
        {OPT_WRITE_THREAD, &WriteThreadEntry, &m_hWriteThread, &m_idWriteThread, m_hWriteEvent},
    }};
}

bool CSerialEngine::StartThreads() {
    // A handle that is still set blocks a new start, even if its thread has ended; only
    // StopThreads clears it.
    if (m_hMonitorThread != nullptr || m_hReadThread != nullptr || m_hWriteThread != nullptr) {
        return false;
    }
    const unsigned flags = (m_dwOptions & OPT_START_SUSPENDED) ? CREATE_SUSPENDED : 0;
    // Set before any thread exists, because each worker loop ends as soon as it finds m_bRunning
    // false.
    m_bRunning = true;
    m_bAbortReads = false;

    const auto workers = Workers();
    unsigned ids[std::size(workers)] = {};
    for (std::size_t i = 0; i < std::size(workers); ++i) {
        if (m_dwOptions & workers[i].option) {
            *workers[i].handle = reinterpret_cast<HANDLE>(
                _beginthreadex(nullptr, 0, workers[i].entry, this, flags, &ids[i]));
        }
    }
    // All threads are created before the results are looked at. If one is missing, StopThreads
    // ends those that did start, so the port never runs with part of its workers.
    for (std::size_t i = 0; i < std::size(workers); ++i) {
        if (!(m_dwOptions & workers[i].option)) {
            continue;
        }
        *workers[i].id = ids[i];
        if (*workers[i].handle == nullptr) {
            StopThreads(kCloseTimeoutMs);
            // With no thread created there was nothing to stop; nothing runs either way.
            m_bRunning = false;
            return false;
        }
        if (m_dwOptions & OPT_HIGH_PRIORITY) {
            SetThreadPriority(*workers[i].handle, THREAD_PRIORITY_ABOVE_NORMAL);
        }
    }
    return true;
}

bool CSerialEngine::ThreadAlive(HANDLE thread) {
    // A thread's handle becomes signalled when the thread ends, so a zero wait that times out
    // means it still exists. A suspended thread counts as alive too, which is why SomeThreadDrains
    // checks that option itself.
    return thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
}

// Keeps WaitForTxDrain from waiting on a queue that nobody will empty.
bool CSerialEngine::SomeThreadDrains() const {
    // Workers leave a vanished device alone.
    if ((m_dwOptions & OPT_START_SUSPENDED) || m_bDeviceGone) {
        return false;
    }
    if (ThreadAlive(m_hWriteThread)) {
        return true;
    }
    // The overlapped monitor leaves the queue to a write thread when there is one; the
    // polled monitor always drains.
    const bool monitorDrains =
        !((m_dwOptions & OPT_OVERLAPPED) && (m_dwOptions & OPT_WRITE_THREAD));
    return monitorDrains && ThreadAlive(m_hMonitorThread);
}

void CSerialEngine::WaitForTxDrain() {
    using Clock = std::chrono::steady_clock;
    DWORD last = m_txQueue.m_dwSize;
    auto progress = Clock::now();
    // Any change of the size restarts the stall clock, so a long queue on a slow line may take its
    // time. Only kDrainStallMs without a change, an empty queue or the loss of the draining thread
    // ends the wait.
    while (last != 0 && SomeThreadDrains()) {
        Sleep(kDrainPollMs);
        const DWORD now = m_txQueue.m_dwSize;
        if (now != last) {
            last = now;
            progress = Clock::now();
        } else if (Clock::now() - progress >= std::chrono::milliseconds(kDrainStallMs)) {
            break;
        }
    }
}

bool CSerialEngine::StopThreads(DWORD timeout) {
    // False means either that there was nothing to stop or, further down, that a worker is still
    // running.
    if (m_hMonitorThread == nullptr && m_hReadThread == nullptr && m_hWriteThread == nullptr) {
        return false;
    }
    if ((m_dwOptions & OPT_DRAIN_ON_CLOSE) && (m_dwOptions & OPT_TX_QUEUE)) {
        // Has to come before m_bRunning is cleared, since the workers stop draining after that.
        WaitForTxDrain();
    }
    m_bRunning = false;
    if (m_dwOptions & OPT_OVERLAPPED) {
        // A new mask completes the monitor's pending WaitCommEvent, which the worker's own event
        // would not wake.
        SetCommMask(m_hComm, 0);
    }
    // A worker's fill would otherwise read on until the read time-outs (up to 500 ms on a
    // chatty line) while Close waits; what the read has taken is queued all the same.
    if ((m_dwOptions & OPT_RX_QUEUE) && IsOpen()) {
        m_bAbortReads = true;
        PurgeComm(m_hComm, PURGE_RXABORT);
    }
    // The workers are awaited one after another, each for up to timeout and once more after a
    // termination. With 1000 ms and three stuck workers this can come close to 6 s.
    for (const Worker& worker : Workers()) {
        if (*worker.handle == nullptr) {
            continue;
        }
        SetEvent(worker.event);
        if (WaitForSingleObject(*worker.handle, timeout) != WAIT_OBJECT_0) {
            // Termination takes effect at the thread's next wait; the device and the queues
            // may be released only once it has really ended.
            const bool ended = TerminateThread(*worker.handle, 0) &&
                               WaitForSingleObject(*worker.handle, timeout) == WAIT_OBJECT_0;
            if (korvane::platform::TraceOn()) {
                korvane::platform::TraceLine(
                    "worker %u did not stop within %u ms: %s", static_cast<unsigned>(*worker.id),
                    static_cast<unsigned>(timeout), ended ? "terminated" : "still running");
            }
            // The handle stays set, so StartThreads refuses to start new workers beside this one.
            if (!ended) {
                return false;
            }
        }
        CloseHandle(*worker.handle);
        *worker.handle = nullptr;
    }
    m_bAbortReads = false;
    return true;
}

void CSerialEngine::RunThreadBody(CSerialEngine* engine, ThreadBody body) {
    unsigned code = 0;
    // An exception that left the thread function would end the whole process. Running out of
    // memory in a queue therefore becomes an exit code, and unwinding has released the body's
    // locks before the thread ends.
    try {
        code = (engine->*body)();
    } catch (const std::bad_alloc&) {
        code = kOutOfMemoryExit;
    }
    _endthreadex(code);
}

unsigned CSerialEngine::MonitorThreadEntry(void* engine) {
    // The body is chosen once, when the thread starts, so a later change of OPT_OVERLAPPED does
    // not switch a running monitor.
    auto* self = static_cast<CSerialEngine*>(engine);
    RunThreadBody(self, (self->m_dwOptions & OPT_OVERLAPPED) ? &CSerialEngine::MonitorOverlapped
                                                             : &CSerialEngine::MonitorPolled);
}

unsigned CSerialEngine::ReadThreadEntry(void* engine) {
    RunThreadBody(static_cast<CSerialEngine*>(engine), &CSerialEngine::ReadPoll);
}

unsigned CSerialEngine::WriteThreadEntry(void* engine) {
    RunThreadBody(static_cast<CSerialEngine*>(engine), &CSerialEngine::WriteDrain);
}

// An empty mask is how Write wakes the overlapped monitor, which answers for the queue only when
// no write thread does.
bool CSerialEngine::DrainsOnEmptyMask() const {
    return (m_dwOptions & OPT_TX_QUEUE) && !(m_dwOptions & OPT_WRITE_THREAD);
}

// Each turn handles a vanished device first, then bytes already in the driver, and only then waits
// for an event. The resulting mask goes to HandleEvents, while an empty one drains a chunk. The
// exit code is 1 when monitoring could not begin.
DWORD CSerialEngine::MonitorOverlapped() {
    if (!IsOpen()) {
        return 1;
    }
    if (!SetCommMask(m_hComm, m_dwEventMask)) {
        FailedAsGone();
        DeviceGone();
        return 1;
    }
    // A pending wait stores into mask when it completes, so it lives for the whole body.
    DWORD mask = 0;
    while (m_bRunning) {
        if (!IsOpen()) {
            break;
        }
        if (DeviceGone()) {
            SleepUntilStopped(m_hMonitorEvent);
            break;
        }
        DWORD errors = 0;
        COMSTAT stat{};
        const bool known = ClearCommError(m_hComm, &errors, &stat) != 0;
        // The next turn finds the flag set, reports the loss and sleeps until the stop.
        if (!known && FailedAsGone()) {
            continue;
        }
        if (!known || stat.cbInQue != 0) {
            // Bytes wait in the driver: no event would come for them.
            mask = EV_RXCHAR;
            // Keeps the loop from spinning while bytes stay in the driver, as they do without a
            // receive queue until the owner reads them.
            Sleep(kBusyPauseMs);
        } else if (!WaitCommEvent(m_hComm, &mask, &m_ovWait)) {
            if (GetLastError() == ERROR_IO_PENDING) {
                // Write's new mask only ends a wait that is already pending. Bytes queued
                // before this wait began would wait for an unrelated event, so end it here.
                if (DrainsOnEmptyMask() && m_txQueue.LockedSize() != 0) {
                    SetCommMask(m_hComm, m_dwEventMask);
                }
                DWORD unused = 0;
                // Blocks until an event comes or the mask is set again, by Write, by StopThreads
                // or by the lines above.
                if (!GetOverlappedResult(m_hComm, &m_ovWait, &unused, TRUE) && FailedAsGone()) {
                    continue;
                }
            } else {
                // Any other failure is retried after a pause, without acting on the mask.
                if (!FailedAsGone()) {
                    Sleep(kBusyPauseMs);
                }
                mask = 0;
                continue;
            }
        }
        // An empty mask sends one chunk only. If more is queued, the next wait ends itself at once
        // through the check above, so three chunks go out in three turns, with input looked at in
        // between.
        if (mask != 0) {
            HandleEvents(mask);
        } else if (DrainsOnEmptyMask() && m_txQueue.LockedSize() != 0) {
            DrainTxQueue();
        }
        mask = 0;
    }
    return 0;
}

DWORD CSerialEngine::MonitorPolled() {
    if (!IsOpen()) {
        return 1;
    }
    while (m_bRunning) {
        if (!IsOpen()) {
            break;
        }
        if (DeviceGone()) {
            SleepUntilStopped(m_hMonitorEvent);
            break;
        }
        const DWORD wait = WaitForSingleObject(m_hMonitorEvent, kMonitorPeriodMs);
        // Checked again because StopThreads sets the same event that Write uses; without this a
        // stop would start a drain.
        if (!m_bRunning) {
            break;
        }
        if (wait == WAIT_OBJECT_0) {
            while ((m_dwOptions & OPT_TX_QUEUE) && m_txQueue.LockedSize() != 0) {
                DrainTxQueue();
            }
            // The reset follows the drain, so a set made between the last size check and here is
            // wiped. Those bytes go out on the next time-out turn, about 50 ms later.
            ResetEvent(m_hMonitorEvent);
        } else if (wait == WAIT_TIMEOUT) {
            // An idle turn looks for input and sends at most one chunk, so output cannot hold up
            // reception here.
            CheckReceive(&PolledReadSize);
            if ((m_dwOptions & OPT_TX_QUEUE) && m_txQueue.LockedSize() != 0) {
                DrainTxQueue();
            }
        }
    }
    return 0;
}

DWORD CSerialEngine::ReadPoll() {
    while (m_bRunning) {
        if (DeviceGone()) {
            SleepUntilStopped(m_hReadEvent);
            break;
        }
        // Sleeps without watching the event, so a stop is noticed within about 50 ms, plus the
        // time of a read under way.
        Sleep(kReadPeriodMs);
        CheckReceive(&PolledReadSize);
    }
    return 0;
}

DWORD CSerialEngine::WriteDrain() {
    while (m_bRunning) {
        if (DeviceGone()) {
            SleepUntilStopped(m_hWriteEvent);
            break;
        }
        const DWORD wait = WaitForSingleObject(m_hWriteEvent, kWritePeriodMs);
        // Runs after a time-out as well as after a set, so queued bytes are found within about 200
        // ms even when nobody signals. m_bRunning is tested for each chunk, which lets a stop cut
        // a long queue short.
        while (m_bRunning && m_txQueue.LockedSize() != 0) {
            DrainTxQueue();
        }
        if (wait == WAIT_OBJECT_0) {
            ResetEvent(m_hWriteEvent);
        }
    }
    return 0;
}

bool CSerialEngine::FailedAsGone() {
    // Must directly follow the failed call, whose error code it reads. ERROR_BAD_COMMAND is taken
    // to mean that the device has vanished; the flag then stays set until the next successful
    // opening, and other errors leave it alone.
    if (GetLastError() != ERROR_BAD_COMMAND) {
        return false;
    }
    m_bDeviceGone = true;
    return true;
}

bool CSerialEngine::DeviceGone() {
    if (!m_bDeviceGone) {
        return false;
    }
    if (!m_bGoneReported) {
        // Another worker may be between reading bytes and announcing them: the report
        // waits for that announcement, so it comes after every SPN_RECEIVE.
        std::lock_guard order(m_receiveOrder);
        // Several workers can get past the first test together; the exchange lets only one of them
        // send the report.
        if (!m_bGoneReported.exchange(true)) {
            Notify(SPN_ERROR, static_cast<LPARAM>(SPN_ERROR_DEVICE_GONE), true);
        }
    }
    return true;
}

void CSerialEngine::SleepUntilStopped(HANDLE event) {
    // StopThreads clears m_bRunning before it sets the event, so a set that comes before the
    // reset is seen by the check after it.
    for (;;) {
        ResetEvent(event);
        if (!m_bRunning) {
            return;
        }
        // Another set of the same event, such as Write's on m_hMonitorEvent, only causes one more
        // turn of the loop.
        WaitForSingleObject(event, INFINITE);
    }
}

// ---- Events and notifications -----------------------------------------------------------

void CSerialEngine::Notify(UINT message, LPARAM lParam, bool post) {
    // Window and thread are served independently, so an owner that registers both gets each
    // message twice. Posting matters for workers: a sent message waits for the window's thread,
    // which may itself be waiting in StopThreads for this worker. Each caller here posts.
    const auto wParam = static_cast<WPARAM>(m_nPort);
    if (korvane::platform::TraceOn()) {
        korvane::platform::TraceLine("notification %u port %d lParam %ld (%s)", message,
                                     static_cast<int>(wParam), static_cast<long>(lParam),
                                     post ? "posted" : "sent");
    }
    // Copied once, so the window that is checked is also the one that gets the message.
    const HWND window = m_hOwnerWnd;
    if (window != nullptr && IsWindow(window)) {
        if (post) {
            PostMessageA(window, message, wParam, lParam);
        } else {
            SendMessageA(window, message, wParam, lParam);
        }
    }
    const DWORD thread = m_idOwnerThread;
    if (thread != 0) {
        PostThreadMessageA(thread, message, wParam, lParam);
    }
}

namespace {

// 1 when the modem status can be read and has the line's bit set, else 0.
LPARAM ModemLine(HANDLE comm, DWORD bit) {
    DWORD status = 0;
    if (comm == INVALID_HANDLE_VALUE || !GetCommModemStatus(comm, &status)) {
        return 0;
    }
    return (status & bit) != 0 ? 1 : 0;
}

}  // namespace

void CSerialEngine::NotifyReceive() {
    Notify(SPN_RECEIVE, 0, true);
}
void CSerialEngine::NotifyDsr() {
    // lParam holds the line's level when the report is made, which may already differ from the
    // change that caused it. CTS, ring and RLSD work the same way.
    Notify(SPN_DSR, ModemLine(m_hComm, MS_DSR_ON), true);
}
void CSerialEngine::NotifyCts() {
    Notify(SPN_CTS, ModemLine(m_hComm, MS_CTS_ON), true);
}

void CSerialEngine::NotifyBreak() {
    ClearCommBreak(m_hComm);
    Notify(SPN_BREAK, 0, true);
}

void CSerialEngine::NotifyTxEmpty() {
    Notify(SPN_TXEMPTY, 0, true);
}

void CSerialEngine::NotifyError() {
    DWORD errors = 0;
    // When the state cannot be read, 0 is sent in place of error bits.
    if (!IsOpen() || !ClearCommError(m_hComm, &errors, nullptr)) {
        errors = 0;
    }
    Notify(SPN_ERROR, static_cast<LPARAM>(errors), true);
}

void CSerialEngine::NotifyRing() {
    Notify(SPN_RING, ModemLine(m_hComm, MS_RING_ON), true);
}
void CSerialEngine::NotifyRlsd() {
    Notify(SPN_RLSD, ModemLine(m_hComm, MS_RLSD_ON), true);
}
void CSerialEngine::NotifyRxFlag() {
    Notify(SPN_RXFLAG, 0, true);
}
void CSerialEngine::NotifySpare1() {
    Notify(SPN_SPARE1, 0, true);
}
void CSerialEngine::NotifySpare4() {
    Notify(SPN_SPARE4, 0, true);
}
void CSerialEngine::NotifySpare2() {
    Notify(SPN_SPARE2, 0, true);
}
void CSerialEngine::NotifySpare3() {
    Notify(SPN_SPARE3, 0, true);
}
void CSerialEngine::NotifySpare5() {
    Notify(SPN_SPARE5, 0, true);
}

// For 10 waiting bytes this asks for 84. An unknown count, MAXDWORD, wraps round to 62, which is
// still a workable size.
DWORD CSerialEngine::EventReadSize(DWORD count) {
    // Asking for more than the driver holds lets the read collect bytes that follow closely.
    return 2 * count + 64;
}

// MAXDWORD is CheckReceive's mark for an unknown count, so it is replaced by a fixed size instead
// of being asked for.
DWORD CSerialEngine::PolledReadSize(DWORD count) {
    return count == MAXDWORD ? kUnknownCountReadSize : count;
}

void CSerialEngine::CheckReceive(ReadSizeRule readSize) {
    // Reading and announcing are one step against the device-gone report (DeviceGone):
    // bytes read before the report are announced before it, and none after it.
    std::lock_guard order(m_receiveOrder);
    if (m_bGoneReported) {
        return;
    }
    DWORD count = MAXDWORD;
    DWORD errors = 0;
    COMSTAT stat{};
    if (IsOpen()) {
        if (ClearCommError(m_hComm, &errors, &stat)) {
            count = stat.cbInQue;
        } else if (FailedAsGone()) {
            return;  // nothing more will come; the worker reports it
        }
    }
    if (count == 0) {
        return;
    }
    if (m_dwOptions & OPT_RX_QUEUE) {
        // An owner that falls behind a babbling line leaves the rest in the driver, whose
        // own buffer holds the far end back, rather than the queue growing without bound.
        const DWORD queued = m_rxQueue.m_dwSize;
        const DWORD room = queued < kRxQueueLimit ? kRxQueueLimit - queued : 0;
        FillRxQueue(std::min(readSize(count), room));
        if (m_rxQueue.m_dwSize >= m_dwRxThreshold) {
            NotifyReceive();
        }
    } else if (count >= m_dwRxThreshold) {
        NotifyReceive();
    }
}

// Each bit is handled on its own, so one mask can lead to several notifications, with reception
// always first. Input is skipped when a read thread exists, since that thread polls for it.
void CSerialEngine::HandleEvents(DWORD mask) {
    if ((mask & EV_RXCHAR) && !(m_dwOptions & OPT_READ_THREAD)) {
        CheckReceive(&EventReadSize);
    }
    if (mask & EV_TXEMPTY) {
        if ((m_dwOptions & OPT_TX_QUEUE) && !(m_dwOptions & OPT_WRITE_THREAD) &&
            m_txQueue.LockedSize() != 0) {
            DrainTxQueue();
        }
        // Sent even when another chunk has just gone out, so it tells that the driver ran empty,
        // not that the queue did.
        NotifyTxEmpty();
    }
    if (mask & EV_RXFLAG) {
        NotifyRxFlag();
    }
    if (mask & EV_CTS) {
        NotifyCts();
    }
    if (mask & EV_DSR) {
        NotifyDsr();
    }
    if (mask & EV_RING) {
        NotifyRing();
    }
    if (mask & EV_RLSD) {
        NotifyRlsd();
    }
    if (mask & EV_BREAK) {
        NotifyBreak();
    }
    if (mask & EV_ERR) {
        NotifyError();
    }
}
