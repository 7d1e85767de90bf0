// The operation registry of an open comm file, with the EV_TXEMPTY tracking (see
// file_object.h).
#include "platform/comm/file_object.h"

#include <algorithm>

namespace korvane::platform::detail {
namespace {

// Bounds of the pause between checks of a draining output queue while EV_TXEMPTY is
// awaited; the driver gives no notice of an empty queue.
constexpr DWORD kMinDrainCheckMs = 1;
constexpr DWORD kMaxDrainCheckMs = 200;

}  // namespace

FileObject::~FileObject() {
    Shutdown();
    m_device->Release();
}

COMMTIMEOUTS FileObject::Timeouts() {
    std::lock_guard lock(m_mutex);
    return m_timeouts;
}

void FileObject::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(m_mutex);
    m_timeouts = timeouts;
}

DWORD FileObject::CommMask() {
    std::lock_guard lock(m_mutex);
    return m_commMask;
}

// Registers op with its job. Fails when the file is closed, when the overlapped record is
// in use, and for a comm event wait when no mask is set or a wait is pending.
DWORD FileObject::Begin(Operation& op, Job& job, OVERLAPPED* overlapped) {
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
void FileObject::Finish(Operation& op, Job& job, DWORD error, Completion& completion) {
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
            if (completion.pending)
                m_pending.erase(completion.overlapped);
        }
        // Ended before the event is set, so that a caller woken by the event finds it so
        // without the lock. The event is set before the lock goes: the caller's next
        // operation, which resets it, begins under the lock.
        if (completion.pending)
            completion.ended.store(true);
        if (completion.event)
            completion.event->WaitSignal()->Set();
        if (!completion.pending)
            return;
        if (completion.waiter)
            completion.waiter->Wake();
    }
    m_ended.notify_all();
}

// Polls until job is finished or op is ended by an abort, a new mask or a close.
DWORD FileObject::Run(Operation& op, Job& job) {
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
    // The step before Run has just moved what it could: the next one waits for poll().
    StepCause cause = StepCause::kOther;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (op.aborted || m_closed)
                return ERROR_OPERATION_ABORTED;
            if (op.maskChanged)
                return ERROR_SUCCESS;  // the wait ends with no events
        }
        const StepResult step = job.Step(cause);
        if (step.finished)
            return step.error;
        fds.clear();
        if (!step.rest)
            m_device->AddPollFds(job.Interest(), fds);
        switch (PollUntil(fds, step.wakeAt)) {
            case PollResult::kChanged:
                // The thread's own wake (an abort, a new mask) says nothing of the device.
                cause = std::any_of(fds.begin(), fds.end(),
                                    [](const pollfd& fd) { return fd.revents != 0; })
                            ? StepCause::kDeviceReady
                            : StepCause::kOther;
                break;
            case PollResult::kTimeout:
                cause = step.rest ? StepCause::kRested : StepCause::kOther;
                break;
            case PollResult::kGiveUp:
                return ERROR_OPERATION_ABORTED;
        }
    }
}

BOOL FileObject::Submit(const std::shared_ptr<Job>& job, OpKind kind, OVERLAPPED* overlapped,
                        LPDWORD events, LPDWORD count) {
    if (m_overlapped && !overlapped)
        return Fail(ERROR_INVALID_PARAMETER);
    // Everything is allocated before the operation is registered.
    auto op = std::make_shared<Operation>(kind);
    auto completion = std::make_shared<Completion>();
    completion->overlapped = overlapped;
    if (overlapped && overlapped->hEvent)
        completion->event = FindEvent(overlapped->hEvent);
    completion->events = events;
    completion->op = op;
    if (const DWORD error = Begin(*op, *job, overlapped); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (completion->event)
        completion->event->WaitSignal()->Reset();

    StepResult first = job->Step(StepCause::kStart);
    if (!first.finished && m_overlapped) {
        if (PostPending(op, job, completion)) {
            if (count)
                *count = 0;
            return Fail(ERROR_IO_PENDING);
        }
        std::lock_guard lock(m_mutex);  // closed meanwhile, or out of threads or memory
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

// Hands a registered operation to its lane, owned by the calling thread. False, with
// nothing pending, when that cannot be done.
bool FileObject::PostPending(const std::shared_ptr<Operation>& op, const std::shared_ptr<Job>& job,
                             const std::shared_ptr<Completion>& completion) {
    completion->file = weak_from_this();
    completion->pending = true;
    completion->ended.store(false);
    try {
        CurrentThread().Own(completion);
        std::lock_guard lock(m_mutex);
        m_pending[completion->overlapped] = completion;
    } catch (const std::bad_alloc&) {
        completion->pending = false;
        completion->ended.store(true);  // for its owner
        return false;
    }
    const bool posted = m_lanes[static_cast<int>(op->kind)].Post(
        [this, op, job, completion] { Finish(*op, *job, Run(*op, *job), *completion); });
    if (!posted) {
        std::lock_guard lock(m_mutex);
        m_pending.erase(completion->overlapped);
        completion->pending = false;
        completion->ended.store(true);
    }
    return posted;
}

void Completion::Cancel() {
    if (auto owner = file.lock())
        owner->CancelPending(*this);
}

void FileObject::CancelPending(Completion& completion) {
    std::unique_lock lock(m_mutex);
    completion.op->aborted = true;
    if (completion.op->runner)
        completion.op->runner->Wake();
    m_ended.wait(lock, [&] { return completion.Ended(); });
}

bool FileObject::AwaitPending(Completion& completion) {
    ThreadContext& self = CurrentThread();
    LevelSignal* event = completion.event ? completion.event->WaitSignal() : nullptr;
    std::vector<pollfd> fds;
    for (;;) {
        if (event) {
            // Known to nobody while it watches the event, the thread may take the end
            // without the lock, which the lane still holds while it sets the event.
            if (completion.Ended())
                return true;
        } else {
            std::lock_guard lock(m_mutex);
            if (completion.Ended()) {
                completion.waiter = nullptr;
                return true;
            }
            completion.waiter = &self;
        }
        fds.clear();
        if (event)
            fds.push_back(pollfd{event->Fd(), POLLIN, 0});
        if (PollUntil(fds, std::nullopt) == PollResult::kGiveUp) {
            std::lock_guard lock(m_mutex);
            completion.waiter = nullptr;
            return false;
        }
        // Set, yet not by this operation's end (it is set under the lock with the end):
        // someone else's use of the event, which cannot be waited on any longer.
        if (event && fds.front().revents != 0 && !completion.Ended())
            event = nullptr;
    }
}

std::shared_ptr<Completion> FileObject::PendingFor(OVERLAPPED* overlapped) {
    std::lock_guard lock(m_mutex);
    const auto it = m_pending.find(overlapped);
    return it == m_pending.end() ? nullptr : it->second;
}

std::pair<DWORD, DWORD> FileObject::Result(const OVERLAPPED* overlapped) {
    std::lock_guard lock(m_mutex);
    return {static_cast<DWORD>(overlapped->Internal), static_cast<DWORD>(overlapped->InternalHigh)};
}

void FileObject::Signal(OpKind kind, bool abort, bool maskChanged) {
    std::lock_guard lock(m_mutex);
    SignalLocked(kind, abort, maskChanged);
}

void FileObject::ChangeMask(DWORD mask) {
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

void FileObject::NoteWritten() {
    std::lock_guard lock(m_mutex);
    m_txPending = true;
    SignalLocked(OpKind::kWait, false, false);
}

bool FileObject::TakeTxEmpty(Deadline* recheck) {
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
    const DWORD ms = std::clamp(m_device->OutputDrainMs(out), kMinDrainCheckMs, kMaxDrainCheckMs);
    *recheck = Clock::now() + std::chrono::milliseconds(ms);
    return false;
}

void FileObject::SignalLocked(OpKind kind, bool abort, bool maskChanged) {
    for (Operation* op : m_active) {
        if (op->kind != kind)
            continue;
        op->aborted = op->aborted || abort;
        op->maskChanged = op->maskChanged || maskChanged;
        if (op->runner)
            op->runner->Wake();
    }
}

void FileObject::Shutdown() {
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

}  // namespace korvane::platform::detail
