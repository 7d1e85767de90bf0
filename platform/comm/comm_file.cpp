// Files and comm devices: CreateFileA, reads and writes with comm time-outs, overlapped
// operations, comm events and line status, over a SerialDevice.
//
// Every read, write and comm event wait is an Operation registered with its file while it
// runs. Aborts (PurgeComm), a new comm mask and CloseHandle mark the operations they end
// and wake the thread that polls for them. Overlapped operations that cannot finish at
// once continue on one of the file's three lanes (read, write, wait), each a thread that
// sleeps in poll() like any blocking caller; the lanes are joined when the handle closes,
// and the device is released only when no call holds the file any more.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>

#include "platform/win32/kernel_objects.h"
#include "platform/comm/serial_device.h"

namespace korvane::platform::detail {
namespace {

constexpr DWORD kValidPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kValidEventMask = 0x1FFF;  // EV_RXCHAR to EV_EVENT2
constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;
// Bounds of the pause between checks of a draining output queue while EV_TXEMPTY is
// awaited; the driver gives no notice of an empty queue.
constexpr DWORD kMinDrainCheckMs = 1;
constexpr DWORD kMaxDrainCheckMs = 200;

enum class OpKind { kRead = 0, kWrite = 1, kWait = 2 };

struct Operation {
    explicit Operation(OpKind k) : kind(k) {}
    const OpKind kind;
    // Guarded by the file's mutex.
    bool aborted = false;
    bool maskChanged = false;
    ThreadContext* runner = nullptr;  // the thread polling for it now
};

struct StepResult {
    bool finished = false;
    DWORD error = ERROR_SUCCESS;
    Deadline wakeAt;  // when not finished: when to look again without news
};

StepResult Finished(DWORD error = ERROR_SUCCESS) {
    return StepResult{true, error, std::nullopt};
}
StepResult Waiting(Deadline wakeAt) {
    return StepResult{false, ERROR_SUCCESS, wakeAt};
}

// The end of a total time-out of multiplier x count + constant ms; none when the sum lies
// beyond the clock's range (a product of two DWORDs can), which would wrap into the past.
Deadline TotalDeadline(DWORD multiplier, std::size_t count, DWORD constant) {
    const auto now = Clock::now();
    const long double ms = static_cast<long double>(multiplier) * count + constant;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (ms >= static_cast<long double>(room.count()))
        return std::nullopt;
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

class FileObject;

// The work of one operation, advanced without blocking by Step.
class Job {
public:
    virtual ~Job() = default;
    // Moves what can move now. afterWake: poll() has reported a change since the last step.
    virtual StepResult Step(bool afterWake) = 0;
    virtual unsigned Interest() const = 0;
    virtual DWORD Count() const { return 0; }
    virtual DWORD Events() const { return 0; }
    // Runs under the file's lock when the operation is registered; a comm event wait
    // learns the mask it waits for.
    virtual void Begin(DWORD /*commMask*/) {}
    // Runs once when the operation ends, however it ends.
    virtual void Done(DWORD /*error*/) {}
};

// Where an operation's results go when it ends.
struct Completion {
    OVERLAPPED* overlapped = nullptr;
    HANDLE event = nullptr;
    LPDWORD events = nullptr;                  // WaitCommEvent's mask
    std::unique_ptr<LevelSignal> pendingDone;  // set when a pending operation has ended
    std::shared_ptr<Operation> op;             // the pending operation
};

// Runs queued jobs one after another on a thread of its own, made on first use.
class Lane {
public:
    ~Lane() { Stop(); }

    bool Post(std::function<void()> job) {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        try {
            if (!m_thread.joinable())
                m_thread = std::thread([this] { Loop(); });
            m_jobs.push_back(std::move(job));
        } catch (...) {  // no thread or no memory: the caller fails the operation
            return false;
        }
        m_ready.notify_one();
        return true;
    }

    // Runs what is queued (the jobs see their file closed and end at once), then joins.
    void Stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_ready.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void Loop() {
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [&] { return m_stopped || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopped = false;
    std::thread m_thread;
};

class FileObject : public KernelObject {
public:
    FileObject(std::shared_ptr<SerialDevice> device, bool overlapped, DWORD access)
        : m_device(std::move(device)), m_overlapped(overlapped), m_access(access) {}

    ~FileObject() override {
        Shutdown();
        m_device->Release();
    }

    void OnClose() override { Shutdown(); }

    SerialDevice& Device() { return *m_device; }
    bool Overlapped() const { return m_overlapped; }
    DWORD Access() const { return m_access; }

    COMMTIMEOUTS Timeouts() {
        std::lock_guard lock(m_mutex);
        return m_timeouts;
    }
    void SetTimeouts(const COMMTIMEOUTS& timeouts) {
        std::lock_guard lock(m_mutex);
        m_timeouts = timeouts;
    }
    DWORD CommMask() {
        std::lock_guard lock(m_mutex);
        return m_commMask;
    }

    // Registers op with its job. Fails when the file is closed, when the overlapped record
    // is in use, and for a comm event wait when no mask is set or a wait is pending.
    DWORD Begin(Operation& op, Job& job, OVERLAPPED* overlapped) {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return ERROR_OPERATION_ABORTED;
        if (overlapped && m_pending.count(overlapped))
            return ERROR_INVALID_PARAMETER;
        if (op.kind == OpKind::kWait) {
            if (m_commMask == 0 || m_waitPending)
                return ERROR_INVALID_PARAMETER;
            m_waitPending = true;
        }
        job.Begin(m_commMask);
        m_active.push_back(&op);
        if (overlapped) {
            overlapped->Internal = STILL_ACTIVE;
            overlapped->InternalHigh = 0;
        }
        return ERROR_SUCCESS;
    }

    // Ends op: results to the caller's records, then the signals.
    void Finish(Operation& op, Job& job, DWORD error, Completion& completion) {
        job.Done(error);
        {
            std::lock_guard lock(m_mutex);
            std::erase(m_active, &op);
            if (op.kind == OpKind::kWait)
                m_waitPending = false;
            if (completion.events && error == ERROR_SUCCESS)
                *completion.events = job.Events();
            if (completion.overlapped) {
                completion.overlapped->Internal = error;
                completion.overlapped->InternalHigh = job.Count();
                if (completion.pendingDone)
                    m_pending.erase(completion.overlapped);
            }
        }
        // The event before the done signal: once done, the operation touches nothing more.
        if (completion.event)
            ::SetEvent(completion.event);
        if (completion.pendingDone)
            completion.pendingDone->Set();
    }

    // Polls until job is finished or op is ended by an abort, a new mask or a close.
    DWORD Run(Operation& op, Job& job) {
        struct RunnerScope {
            FileObject& file;
            Operation& op;
            RunnerScope(FileObject& f, Operation& o) : file(f), op(o) {
                std::lock_guard lock(file.m_mutex);
                op.runner = &CurrentThread();
            }
            ~RunnerScope() {
                std::lock_guard lock(file.m_mutex);
                op.runner = nullptr;
            }
        } scope(*this, op);
        bool afterWake = false;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (op.aborted || m_closed)
                    return ERROR_OPERATION_ABORTED;
                if (op.maskChanged)
                    return ERROR_SUCCESS;  // the wait ends with no events
            }
            const StepResult step = job.Step(afterWake);
            if (step.finished)
                return step.error;
            fds.clear();
            m_device->AddPollFds(job.Interest(), fds);
            switch (PollUntil(fds, step.wakeAt)) {
                case PollResult::kChanged:
                    afterWake = true;
                    break;
                case PollResult::kTimeout:
                    afterWake = false;
                    break;
                case PollResult::kGiveUp:
                    return ERROR_OPERATION_ABORTED;
            }
        }
    }

    // Starts job for op: finishes it at once when it can, else waits for it here
    // (blocking handle) or hands it to a lane and reports ERROR_IO_PENDING.
    BOOL Submit(const std::shared_ptr<Job>& job, OpKind kind, OVERLAPPED* overlapped,
                LPDWORD events, LPDWORD count) {
        if (m_overlapped && !overlapped)
            return Fail(ERROR_INVALID_PARAMETER);
        // Everything is allocated before the operation is registered.
        auto op = std::make_shared<Operation>(kind);
        auto completion = std::make_shared<Completion>();
        completion->overlapped = overlapped;
        completion->event = overlapped ? overlapped->hEvent : nullptr;
        completion->events = events;
        completion->op = op;
        if (const DWORD error = Begin(*op, *job, overlapped); error != ERROR_SUCCESS) {
            return Fail(error);
        }
        if (completion->event)
            ::ResetEvent(completion->event);

        StepResult first = job->Step(false);
        if (!first.finished && m_overlapped) {
            completion->pendingDone = LevelSignal::Create();
            bool posted = false;
            if (completion->pendingDone) {
                {
                    std::lock_guard lock(m_mutex);
                    m_pending[overlapped] = completion;
                }
                posted = m_lanes[static_cast<int>(op->kind)].Post([this, op, job, completion] {
                    Finish(*op, *job, Run(*op, *job), *completion);
                });
                if (!posted) {
                    std::lock_guard lock(m_mutex);
                    m_pending.erase(overlapped);
                    completion->pendingDone.reset();
                }
            }
            if (posted) {
                if (count)
                    *count = 0;
                return Fail(ERROR_IO_PENDING);
            }
            std::lock_guard lock(m_mutex);  // closed meanwhile, or out of threads
            first = Finished(m_closed ? ERROR_OPERATION_ABORTED : ERROR_NOT_ENOUGH_MEMORY);
        }
        DWORD error = first.error;
        if (!first.finished) {
            try {
                error = Run(*op, *job);
            } catch (...) {  // the thread is being terminated: end the operation first
                Finish(*op, *job, ERROR_OPERATION_ABORTED, *completion);
                throw;
            }
        }
        Finish(*op, *job, error, *completion);
        if (count)
            *count = job->Count();
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }

    // Ends a pending operation whose caller is leaving (its thread is being terminated) and
    // waits until it has let go of the caller's buffer and records, which may go with the
    // caller's stack. The wait cannot be interrupted; an aborted operation ends at once,
    // though one queued behind another of its kind waits for that one first.
    void CancelPending(Completion& completion) {
        {
            std::lock_guard lock(m_mutex);
            completion.op->aborted = true;
            if (completion.op->runner)
                completion.op->runner->Wake();
        }
        pollfd fd{completion.pendingDone->Fd(), POLLIN, 0};
        while (!completion.pendingDone->IsSet())
            ::poll(&fd, 1, -1);
    }

    std::shared_ptr<Completion> PendingFor(OVERLAPPED* overlapped) {
        std::lock_guard lock(m_mutex);
        const auto it = m_pending.find(overlapped);
        return it == m_pending.end() ? nullptr : it->second;
    }

    // The overlapped record's final state, read under the lock that its writer held.
    std::pair<DWORD, DWORD> Result(const OVERLAPPED* overlapped) {
        std::lock_guard lock(m_mutex);
        return {static_cast<DWORD>(overlapped->Internal),
                static_cast<DWORD>(overlapped->InternalHigh)};
    }

    // Marks the running operations of a kind and wakes their threads.
    void Signal(OpKind kind, bool abort, bool maskChanged) {
        std::lock_guard lock(m_mutex);
        SignalLocked(kind, abort, maskChanged);
    }

    // A new comm mask: the event history is forgotten and a pending wait ends with none.
    void ChangeMask(DWORD mask) {
        std::lock_guard lock(m_mutex);
        m_commMask = mask;
        DWORD forgotten = 0;
        m_device->TakeLineEvents(forgotten);
        if (m_txPending) {
            DWORD in = 0, out = 0;
            // Output still queued will empty later, which is a new event.
            if (m_device->QueueCounts(in, out) != ERROR_SUCCESS || out == 0)
                m_txPending = false;
        }
        SignalLocked(OpKind::kWait, false, true);
    }

    // Bytes have gone out: EV_TXEMPTY is due once the output queue is empty.
    void NoteWritten() {
        std::lock_guard lock(m_mutex);
        m_txPending = true;
        SignalLocked(OpKind::kWait, false, false);
    }

    // EV_TXEMPTY is reported once per write burst: true when it is due now; otherwise
    // *recheck says when to look again (output still draining).
    bool TakeTxEmpty(Deadline* recheck) {
        std::lock_guard lock(m_mutex);
        if (!m_txPending)
            return false;
        DWORD in = 0, out = 0;
        if (m_device->QueueCounts(in, out) != ERROR_SUCCESS)
            return false;
        if (out == 0) {
            m_txPending = false;
            return true;
        }
        const DWORD ms =
            std::clamp(m_device->OutputDrainMs(out), kMinDrainCheckMs, kMaxDrainCheckMs);
        *recheck = Clock::now() + std::chrono::milliseconds(ms);
        return false;
    }

private:
    void SignalLocked(OpKind kind, bool abort, bool maskChanged) {
        for (Operation* op : m_active) {
            if (op->kind != kind)
                continue;
            op->aborted = op->aborted || abort;
            op->maskChanged = op->maskChanged || maskChanged;
            if (op->runner)
                op->runner->Wake();
        }
    }

    void Shutdown() {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            m_closed = true;
            for (Operation* op : m_active) {
                op->aborted = true;
                if (op->runner)
                    op->runner->Wake();
            }
        }
        for (Lane& lane : m_lanes)
            lane.Stop();
    }

    const std::shared_ptr<SerialDevice> m_device;
    const bool m_overlapped;
    const DWORD m_access;
    std::mutex m_mutex;
    bool m_closed = false;
    COMMTIMEOUTS m_timeouts{};
    DWORD m_commMask = 0;
    bool m_txPending = false;
    bool m_waitPending = false;
    std::vector<Operation*> m_active;
    std::unordered_map<OVERLAPPED*, std::shared_ptr<Completion>> m_pending;
    Lane m_lanes[3];  // declared last: joined before the members that their jobs use go
};

class ReadJob : public Job {
public:
    ReadJob(SerialDevice& device, void* buffer, DWORD size, const COMMTIMEOUTS& t)
        : m_device(device), m_buffer(static_cast<std::uint8_t*>(buffer)), m_size(size) {
        if (!device.IsCommDevice())
            return;  // a plain file ignores comm time-outs
        const DWORD interval = t.ReadIntervalTimeout;
        const DWORD multiplier = t.ReadTotalTimeoutMultiplier;
        const DWORD constant = t.ReadTotalTimeoutConstant;
        if (interval == MAXDWORD && multiplier == 0 && constant == 0) {
            m_returnAtOnce = true;
        } else if (interval == MAXDWORD && multiplier == MAXDWORD && constant != 0 &&
                   constant != MAXDWORD) {
            m_returnOnFirstByte = true;
            m_total = TotalDeadline(0, 0, constant);
        } else {
            if (multiplier != 0 || constant != 0)
                m_total = TotalDeadline(multiplier, size, constant);
            m_interval = interval;
        }
    }

    StepResult Step(bool afterWake) override {
        const bool plain = !m_device.IsCommDevice();
        while (m_done < m_size) {
            const Transfer t = m_device.Read(m_buffer + m_done, m_size - m_done);
            if (t.status == Transfer::Status::kWouldBlock)
                break;
            if (t.status == Transfer::Status::kFailed)
                return Finished(t.error);
            // A terminal that reads nothing after poll() said readable has hung up.
            if (t.status == Transfer::Status::kGone || (t.bytes == 0 && !plain)) {
                return Finished(ERROR_BAD_COMMAND);
            }
            if (t.bytes == 0)
                return Finished();  // end of a plain file
            m_done += t.bytes;
            m_lastByte = Clock::now();
            afterWake = false;
        }
        if (m_done == m_size || m_returnAtOnce || (m_returnOnFirstByte && m_done > 0)) {
            return Finished();
        }
        // Woken, yet nothing to read: make sure the wake was not a hang-up.
        if (afterWake && m_device.IsGone())
            return Finished(ERROR_BAD_COMMAND);
        Deadline until = m_total;
        if (m_done > 0 && m_interval != 0) {
            const auto gap = m_lastByte + std::chrono::milliseconds(m_interval);
            if (!until || gap < *until)
                until = gap;
        }
        if (until && Clock::now() >= *until)
            return Finished();  // time-out: what arrived
        return Waiting(until);
    }

    unsigned Interest() const override { return kPollInput; }
    DWORD Count() const override { return static_cast<DWORD>(m_done); }

private:
    SerialDevice& m_device;
    std::uint8_t* const m_buffer;
    const std::size_t m_size;
    std::size_t m_done = 0;
    bool m_returnAtOnce = false;
    bool m_returnOnFirstByte = false;
    Deadline m_total;
    DWORD m_interval = 0;  // 0: no interval time-out
    Clock::time_point m_lastByte;
};

class WriteJob : public Job {
public:
    WriteJob(FileObject& file, const void* data, DWORD size, const COMMTIMEOUTS& t)
        : m_file(file), m_data(static_cast<const std::uint8_t*>(data)), m_size(size) {
        const DWORD multiplier = t.WriteTotalTimeoutMultiplier;
        const DWORD constant = t.WriteTotalTimeoutConstant;
        if (file.Device().IsCommDevice() && (multiplier != 0 || constant != 0))
            m_total = TotalDeadline(multiplier, size, constant);
    }

    StepResult Step(bool afterWake) override {
        SerialDevice& device = m_file.Device();
        while (m_done < m_size) {
            const Transfer t = device.Write(m_data + m_done, m_size - m_done);
            if (t.status == Transfer::Status::kWouldBlock)
                break;
            if (t.status == Transfer::Status::kFailed)
                return Finished(t.error);
            if (t.status == Transfer::Status::kGone)
                return Finished(ERROR_BAD_COMMAND);
            if (t.bytes == 0)
                break;
            m_done += t.bytes;
            afterWake = false;
        }
        if (m_done == m_size)
            return Finished();
        if (afterWake && device.IsGone())
            return Finished(ERROR_BAD_COMMAND);
        if (m_total && Clock::now() >= *m_total)
            return Finished();  // time-out: the count so far
        return Waiting(m_total);
    }

    unsigned Interest() const override { return kPollOutput; }
    DWORD Count() const override { return static_cast<DWORD>(m_done); }
    void Done(DWORD) override {
        if (m_done > 0 && m_file.Device().IsCommDevice())
            m_file.NoteWritten();
    }

private:
    FileObject& m_file;
    const std::uint8_t* const m_data;
    const std::size_t m_size;
    std::size_t m_done = 0;
    Deadline m_total;
};

class WaitJob : public Job {
public:
    explicit WaitJob(FileObject& file) : m_file(file) {}

    void Begin(DWORD commMask) override {
        m_mask = commMask;
        m_file.Device().CommWaitPending(true);
    }

    StepResult Step(bool afterWake) override {
        SerialDevice& device = m_file.Device();
        if (afterWake && device.IsGone())
            return Finished(ERROR_BAD_COMMAND);
        DWORD events = 0;
        if (m_mask & EV_RXCHAR) {
            DWORD in = 0, out = 0;
            if (const DWORD error = device.QueueCounts(in, out); error != ERROR_SUCCESS) {
                return Finished(error);
            }
            if (in > 0)
                events |= EV_RXCHAR;
        }
        Deadline recheck;
        if ((m_mask & EV_TXEMPTY) && m_file.TakeTxEmpty(&recheck))
            events |= EV_TXEMPTY;
        DWORD line = 0;
        if (device.TakeLineEvents(line) == ERROR_SUCCESS)
            events |= line & m_mask;
        if (events != 0) {
            m_events = events;
            return Finished();
        }
        return Waiting(recheck);
    }

    unsigned Interest() const override {
        return ((m_mask & EV_RXCHAR) ? kPollInput : 0u) | ((m_mask & kLineEvents) ? kPollLine : 0u);
    }
    DWORD Events() const override { return m_events; }
    void Done(DWORD) override { m_file.Device().CommWaitPending(false); }

private:
    FileObject& m_file;
    DWORD m_mask = 0;
    DWORD m_events = 0;
};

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
    if (!file->Device().IsCommDevice()) {
        Fail(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return file;
}

BOOL Result(DWORD error) {
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

DWORD CheckDcb(const DCB& dcb) {
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        return ERROR_INVALID_PARAMETER;
    }
    // 1.5 stop bits go with 5 data bits only, and 2 stop bits never do.
    const bool fiveBits = dcb.ByteSize == 5;
    if ((dcb.StopBits == ONE5STOPBITS && !fiveBits) || (dcb.StopBits == TWOSTOPBITS && fiveBits)) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace korvane::platform::detail

using namespace korvane::platform;
using namespace korvane::platform::detail;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation,
                   DWORD flagsAndAttributes, HANDLE) {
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
    std::shared_ptr<SerialDevice> device = OpenFakeSerialDevice(name, &error);
    if (!device && error == ERROR_FILE_NOT_FOUND)
        device = OpenPosixSerialDevice(name, access, &error);
    if (!device) {
        Fail(error);
        return INVALID_HANDLE_VALUE;
    }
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
    auto file = FindTransferFile(handle, GENERIC_READ, buffer, toRead, read);
    if (!file)
        return FALSE;
    auto job = std::make_shared<ReadJob>(file->Device(), buffer, toRead, file->Timeouts());
    return file->Submit(job, OpKind::kRead, overlapped, nullptr, read);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               OVERLAPPED* overlapped) {
    auto file = FindTransferFile(handle, GENERIC_WRITE, buffer, toWrite, written);
    if (!file)
        return FALSE;
    auto job = std::make_shared<WriteJob>(*file, buffer, toWrite, file->Timeouts());
    return file->Submit(job, OpKind::kWrite, overlapped, nullptr, written);
}

BOOL WaitCommEvent(HANDLE handle, LPDWORD mask, OVERLAPPED* overlapped) {
    CheckTermination();
    auto file = FindCommFile(handle);
    if (!file)
        return FALSE;
    if (!mask)
        return Fail(ERROR_INVALID_PARAMETER);
    if (file->Device().IsGone())
        return Fail(ERROR_BAD_COMMAND);
    return file->Submit(std::make_shared<WaitJob>(*file), OpKind::kWait, overlapped, mask, nullptr);
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, LPDWORD transferred, BOOL wait) {
    if (wait)
        CheckTermination();
    auto file = FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    if (!overlapped)
        return Fail(ERROR_INVALID_PARAMETER);
    if (auto pending = file->PendingFor(overlapped)) {
        if (!wait)
            return Fail(ERROR_IO_INCOMPLETE);
        std::vector<pollfd> fds;
        try {
            while (!pending->pendingDone->IsSet()) {
                fds.assign(1, pollfd{pending->pendingDone->Fd(), POLLIN, 0});
                if (PollUntil(fds, std::nullopt) == PollResult::kGiveUp) {
                    file->CancelPending(*pending);
                    return Fail(ERROR_OPERATION_ABORTED);
                }
            }
        } catch (...) {  // terminated: the operation goes with the thread, as on Windows
            file->CancelPending(*pending);
            throw;
        }
    }
    const auto [error, count] = file->Result(overlapped);
    if (transferred)
        *transferred = count;
    if (error == STILL_ACTIVE)
        return Fail(ERROR_IO_INCOMPLETE);
    return Result(error);
}

BOOL FlushFileBuffers(HANDLE handle) {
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
    auto file = FindCommFile(handle);
    if (!file)
        return FALSE;
    if (!record)
        return Fail(ERROR_INVALID_PARAMETER);
    return call(*file);
}

const void* const kNoRecord = &kNoRecord;

}  // namespace

BOOL GetCommState(HANDLE handle, DCB* dcb) {
    return OnCommFile(handle, dcb,
                      [&](FileObject& file) { return Result(file.Device().GetState(*dcb)); });
}

BOOL SetCommState(HANDLE handle, DCB* dcb) {
    return OnCommFile(handle, dcb, [&](FileObject& file) {
        const DWORD error = CheckDcb(*dcb);
        return Result(error != ERROR_SUCCESS ? error : file.Device().SetState(*dcb));
    });
}

BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        return Result(file.Device().Setup(inQueue, outQueue));
    });
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    return OnCommFile(handle, timeouts, [&](FileObject& file) {
        *timeouts = file.Timeouts();
        return TRUE;
    });
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    return OnCommFile(handle, timeouts, [&](FileObject& file) {
        if (timeouts->ReadIntervalTimeout == MAXDWORD &&
            timeouts->ReadTotalTimeoutMultiplier == MAXDWORD &&
            timeouts->ReadTotalTimeoutConstant == MAXDWORD) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (const DWORD error = file.Device().AcceptTimeouts(*timeouts); error != ERROR_SUCCESS) {
            return Fail(error);
        }
        file.SetTimeouts(*timeouts);
        return TRUE;
    });
}

BOOL SetCommMask(HANDLE handle, DWORD mask) {
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        if (mask & ~kValidEventMask)
            return Fail(ERROR_INVALID_PARAMETER);
        file.ChangeMask(mask);
        file.Device().CommMaskChanged(mask);
        return file.Device().IsGone() ? Fail(ERROR_BAD_COMMAND) : TRUE;
    });
}

BOOL GetCommMask(HANDLE handle, LPDWORD mask) {
    return OnCommFile(handle, mask, [&](FileObject& file) {
        *mask = file.CommMask();
        return TRUE;
    });
}

BOOL ClearCommError(HANDLE handle, LPDWORD errors, COMSTAT* stat) {
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        DWORD lineErrors = 0, in = 0, out = 0;
        if (const DWORD error = file.Device().QueueStatus(lineErrors, in, out);
            error != ERROR_SUCCESS) {
            return Fail(error);
        }
        if (errors)
            *errors = lineErrors;
        if (stat) {
            *stat = COMSTAT{};
            stat->cbInQue = in;
            stat->cbOutQue = out;
        }
        return TRUE;
    });
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    return OnCommFile(handle, kNoRecord, [&](FileObject& file) {
        if (flags & ~kValidPurgeFlags)
            return Fail(ERROR_INVALID_PARAMETER);
        if (const DWORD error = file.Device().Purge(flags); error != ERROR_SUCCESS) {
            return Fail(error);
        }
        if (flags & PURGE_RXABORT)
            file.Signal(OpKind::kRead, true, false);
        if (flags & PURGE_TXABORT)
            file.Signal(OpKind::kWrite, true, false);
        return TRUE;
    });
}

BOOL GetCommModemStatus(HANDLE handle, LPDWORD modemStatus) {
    return OnCommFile(handle, modemStatus, [&](FileObject& file) {
        return Result(file.Device().ModemStatus(*modemStatus));
    });
}

BOOL SetCommBreak(HANDLE handle) {
    return OnCommFile(handle, kNoRecord,
                      [&](FileObject& file) { return Result(file.Device().SetBreak(true)); });
}

BOOL ClearCommBreak(HANDLE handle) {
    return OnCommFile(handle, kNoRecord,
                      [&](FileObject& file) { return Result(file.Device().SetBreak(false)); });
}
