// The operation registry of an open comm file.
//
// Every read, write and comm event wait is an Operation registered with its file while it
// runs. Aborts (PurgeComm), a new comm mask and CloseHandle mark the operations they end
// and wake the thread that polls for them. Overlapped operations that cannot finish at
// once continue on one of the file's lanes (lane.h); the file keeps their completion
// records, keyed by OVERLAPPED, until they end. The file also owns the comm mask and the
// EV_TXEMPTY tracking (due once per write burst, when the output queue has drained).
// The lanes are joined when the handle closes, and the device is released only when no
// call holds the file any more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/comm/lane.h"
#include "platform/comm/serial_device.h"
#include "platform/win32/kernel_objects.h"

namespace korvane::platform::detail {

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
    Deadline wakeAt;    // when not finished: when to look again without news
    bool rest = false;  // until wakeAt, without watching the device
};

inline StepResult Finished(DWORD error = ERROR_SUCCESS) {
    return StepResult{true, error, std::nullopt};
}
inline StepResult Waiting(Deadline wakeAt) {
    return StepResult{false, ERROR_SUCCESS, wakeAt};
}
// Sleeps until the given moment (only an abort, a new mask or a close end it early), then
// steps with kRested.
inline StepResult Resting(Clock::time_point until) {
    return StepResult{false, ERROR_SUCCESS, until, true};
}

// Why a job takes a step.
enum class StepCause {
    kStart,        // its first step
    kDeviceReady,  // poll() has reported the device ready for the job's interest, or gone
    kRested,       // a rest has ended: the device may be ready, unasked
    kOther,        // a time-out, or the thread's own wake
};

// The work of one operation, advanced without blocking by Step (comm_jobs.h).
class Job {
public:
    virtual ~Job() = default;
    // Moves what can move now.
    virtual StepResult Step(StepCause cause) = 0;
    virtual unsigned Interest() const = 0;
    virtual DWORD Count() const { return 0; }
    virtual DWORD Events() const { return 0; }
    // Runs under the file's lock when the operation is registered; a comm event wait
    // learns the mask it waits for.
    virtual void Begin(DWORD /*commMask*/) {}
    // Runs once when the operation ends, however it ends.
    virtual void Done(DWORD /*error*/) {}
};

class FileObject;

// Where an operation's results go when it ends. A pending one is owned by the thread that
// issued it, which cancels it when it unwinds.
struct Completion : PendingWork {
    OVERLAPPED* overlapped = nullptr;
    std::shared_ptr<KernelObject> event;  // the caller's event (hEvent), when it is one
    LPDWORD events = nullptr;             // WaitCommEvent's mask
    std::shared_ptr<Operation> op;        // the pending operation
    std::weak_ptr<FileObject> file;       // gone only once every operation has ended
    bool pending = false;                 // handed to a lane
    // Guarded by the file's mutex: a GetOverlappedResult that waits on its own wake
    // descriptor rather than on the caller's event.
    ThreadContext* waiter = nullptr;
    // False from the hand-over to a lane until the operation has let go of the caller's
    // buffer and records; written under the file's mutex.
    std::atomic<bool> ended{true};

    bool Ended() const override { return ended.load(); }
    void Cancel() override;
};

class FileObject : public KernelObject, public std::enable_shared_from_this<FileObject> {
public:
    FileObject(std::shared_ptr<SerialDevice> device, bool overlapped, DWORD access)
        : m_device(std::move(device)), m_overlapped(overlapped), m_access(access) {}
    ~FileObject() override;

    void OnClose() override { Shutdown(); }

    SerialDevice& Device() { return *m_device; }
    bool Overlapped() const { return m_overlapped; }
    DWORD Access() const { return m_access; }

    COMMTIMEOUTS Timeouts();
    void SetTimeouts(const COMMTIMEOUTS& timeouts);
    DWORD CommMask();

    // Starts job: finishes it at once when it can, else waits for it here (blocking
    // handle) or hands it to a lane and fails with ERROR_IO_PENDING. count, when given,
    // gets the bytes moved; events, when given, the comm events of a wait.
    BOOL Submit(const std::shared_ptr<Job>& job, OpKind kind, OVERLAPPED* overlapped,
                LPDWORD events, LPDWORD count);

    // The pending operation of an overlapped record, or null when none is.
    std::shared_ptr<Completion> PendingFor(OVERLAPPED* overlapped);
    // Waits until a pending operation has ended: on the caller's event, as Windows does,
    // or, without one (or when the event is set by something else), on the calling
    // thread's wake descriptor, which the lane raises. False when the thread is terminated
    // meanwhile; the operation then still runs.
    bool AwaitPending(Completion& completion);
    // Ends a pending operation whose caller is leaving (its thread unwinds, or its wait
    // failed) and waits until it has let go of the caller's buffer and records, which may
    // go with the caller's stack. The wait cannot be interrupted; an aborted operation ends
    // at once, though one queued behind another of its kind waits for that one first.
    void CancelPending(Completion& completion);
    // The overlapped record's final state, read under the lock that its writer held.
    std::pair<DWORD, DWORD> Result(const OVERLAPPED* overlapped);

    // Marks the running operations of a kind and wakes their threads.
    void Signal(OpKind kind, bool abort, bool maskChanged);
    // A new comm mask: the event history is forgotten and a pending wait ends with none.
    void ChangeMask(DWORD mask);
    // Bytes have gone out: EV_TXEMPTY is due once the output queue is empty.
    void NoteWritten();
    // EV_TXEMPTY is reported once per write burst: true when it is due now; otherwise
    // *recheck says when to look again (output still draining).
    bool TakeTxEmpty(Deadline* recheck);
    // When a read last took bytes from the device (the clock's start when none has): how
    // fast the next read's first piece has come.
    Clock::time_point LastPiece() const { return m_lastPiece.load(std::memory_order_relaxed); }
    void NotePiece(Clock::time_point at) { m_lastPiece.store(at, std::memory_order_relaxed); }

private:
    DWORD Begin(Operation& op, Job& job, OVERLAPPED* overlapped);
    void Finish(Operation& op, Job& job, DWORD error, Completion& completion);
    DWORD Run(Operation& op, Job& job);
    bool PostPending(const std::shared_ptr<Operation>& op, const std::shared_ptr<Job>& job,
                     const std::shared_ptr<Completion>& completion);
    void SignalLocked(OpKind kind, bool abort, bool maskChanged);
    void Shutdown();

    const std::shared_ptr<SerialDevice> m_device;
    const bool m_overlapped;
    const DWORD m_access;
    std::mutex m_mutex;
    bool m_closed = false;
    COMMTIMEOUTS m_timeouts{};
    DWORD m_commMask = 0;
    bool m_txPending = false;
    bool m_waitPending = false;
    std::condition_variable m_ended;  // a pending operation has ended
    std::vector<Operation*> m_active;
    std::atomic<Clock::time_point> m_lastPiece{};
    std::unordered_map<OVERLAPPED*, std::shared_ptr<Completion>> m_pending;
    Lane m_lanes[3];  // declared last: joined before the members that their jobs use go
};

}  // namespace korvane::platform::detail
