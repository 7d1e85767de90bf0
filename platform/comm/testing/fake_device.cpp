// The in-process fake serial device, the registry of fake names and the device factory
// that opens them (handing every other name on to the factory it replaced).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "platform/comm/testing/fake_device.h"
#include "platform/win32/level_signal.h"

namespace korvane::platform {

using detail::LevelSignal;
using Clock = std::chrono::steady_clock;

// Plays a serial port in memory: a test feeds bytes, events and failures in on one side while the
// comm layer reads, writes and configures on the other. Both sides meet in this one struct,
// guarded by its mutex; its helper functions take no lock, so the caller must hold it. Waiting
// runs two ways: the comm layer polls the three level signals handed out by AddPollFds, while
// tests and Drain sleep on the condition variable. A device must be registered under a name before
// an open can find it, and Acquire then admits one handle until Release.
struct FakeSerialDevice::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // for the test-side waits
    std::deque<std::uint8_t> input;
    std::vector<std::uint8_t> written;
    // Overrides the count in QueueStatus only; QueueCounts and Read go by the bytes really in
    // input.
    std::optional<DWORD> inQueueCount;
    DWORD outputRate = 0;        // bytes per second; 0: at once
    double outputQueued = 0;     // bytes written and not yet sent
    Clock::time_point outputAt;  // when outputQueued was last brought up to date
    std::function<void(std::size_t)> writeHook;
    // Raised bits gather here until TakeLineEvents takes them all at once.
    DWORD events = 0;
    DWORD errors = 0;
    DWORD modemStatus = 0;
    bool modemLines = true;
    std::map<FakeFailure, bool> failures;
    // Set by HangUp and not cleared again, not even by Release or a new Acquire.
    bool gone = false;
    bool open = false;
    bool waitPending = false;
    std::vector<FakeCall> calls;
    // Stays empty until a SetState succeeds, whereas dcb holds usable settings from construction
    // on.
    std::optional<DCB> lastDcb;
    DCB dcb{};
    std::size_t statusQueries = 0;
    // Readable while: input is waiting; events are waiting; the device is gone.
    std::unique_ptr<LevelSignal> inputReady = LevelSignal::Create();
    std::unique_ptr<LevelSignal> eventsReady = LevelSignal::Create();
    std::unique_ptr<LevelSignal> goneSignal = LevelSignal::Create();

    // A call that was never configured has no entry and counts as working; find is used because
    // operator[] would insert one.
    bool Failing(FakeFailure call) const {
        const auto it = failures.find(call);
        return it != failures.end() && it->second;
    }
    // Callers log before they check for a vanished device or a set failure, so refused calls
    // appear in the list too.
    void Log(const char* name, DWORD value) { calls.push_back(FakeCall{name, value}); }
    // Must follow each change to input under the same lock. Otherwise a poller could sleep
    // although bytes wait, or wake again and again for an empty queue.
    void SyncInput() { input.empty() ? inputReady->Reset() : inputReady->Set(); }
    // The output queue as it stands now.
    DWORD OutputQueued() {
        // Nothing drains the queue in the background; each call works out what left since the
        // previous one. With 8 bytes queued at 1000 bytes per second, 5.5 ms later 5.5 have gone
        // and 2.5 remain, reported as 3. Rounding up keeps a partly sent byte in the count, so
        // Drain does not finish early. A rate of 0 empties the queue.
        const auto now = Clock::now();
        const double sent = outputRate * std::chrono::duration<double>(now - outputAt).count();
        outputQueued = outputRate == 0 ? 0 : std::max(0.0, outputQueued - sent);
        outputAt = now;
        return static_cast<DWORD>(std::ceil(outputQueued));
    }
    void SyncEvents() { events == 0 ? eventsReady->Reset() : eventsReady->Set(); }
};

FakeSerialDevice::FakeSerialDevice() : m_state(std::make_unique<State>()) {
    // Create may return null; throwing here lets the other methods use the signals without
    // checking them.
    if (!m_state->inputReady || !m_state->eventsReady || !m_state->goneSignal) {
        throw std::bad_alloc();
    }
    // GetState returns these settings until the first successful SetState: 9600 baud, 8 data bits,
    // no parity, one stop bit.
    DCB& dcb = m_state->dcb;
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
}

FakeSerialDevice::~FakeSerialDevice() = default;

// --- The line ---------------------------------------------------------------------------

void FakeSerialDevice::Feed(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::lock_guard lock(m_state->mutex);
    // New bytes go behind unread ones, so order holds across calls. Readers are woken through
    // inputReady, not through the condition variable.
    m_state->input.insert(m_state->input.end(), bytes, bytes + size);
    m_state->SyncInput();
}

void FakeSerialDevice::Feed(std::initializer_list<std::uint8_t> bytes) {
    Feed(bytes.begin(), bytes.size());
}

void FakeSerialDevice::Feed(const std::vector<std::uint8_t>& bytes) {
    Feed(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> FakeSerialDevice::TakeWritten() {
    std::lock_guard lock(m_state->mutex);
    // Taking the bytes also restarts the count that WaitForWritten compares with.
    return std::exchange(m_state->written, {});
}

std::size_t FakeSerialDevice::WrittenSize() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->written.size();
}

bool FakeSerialDevice::WaitForWritten(std::size_t count, DWORD timeoutMs) const {
    std::unique_lock lock(m_state->mutex);
    // The condition is tested before sleeping, so bytes written earlier satisfy the wait at once,
    // and a time-out of 0 is a plain check.
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return m_state->written.size() >= count; });
}

void FakeSerialDevice::SetInQueueCount(std::optional<DWORD> count) {
    std::lock_guard lock(m_state->mutex);
    m_state->inQueueCount = count;
}

void FakeSerialDevice::SetOutputRate(DWORD bytesPerSecond) {
    std::lock_guard lock(m_state->mutex);
    // Settles the queue at the old rate before the rate changes. With 100 bytes at 1000 per
    // second, 50 ms have sent 50; without this call, a switch to 100 per second would count only 5
    // for that time.
    m_state->OutputQueued();
    m_state->outputRate = bytesPerSecond;
}

void FakeSerialDevice::SetWriteHook(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(m_state->mutex);
    m_state->writeHook = std::move(hook);
}

void FakeSerialDevice::RaiseEvents(DWORD events) {
    std::lock_guard lock(m_state->mutex);
    // Bits are merged, so the same event raised twice before it is taken is delivered once.
    m_state->events |= events;
    m_state->SyncEvents();
}

void FakeSerialDevice::SetErrors(DWORD errors) {
    std::lock_guard lock(m_state->mutex);
    m_state->errors |= errors;
}

void FakeSerialDevice::SetModemStatus(DWORD status) {
    std::lock_guard lock(m_state->mutex);
    // Replaces the whole status, unlike RaiseEvents and SetErrors, which add bits.
    m_state->modemStatus = status;
}

void FakeSerialDevice::SetModemLinesSupported(bool supported) {
    std::lock_guard lock(m_state->mutex);
    m_state->modemLines = supported;
}

void FakeSerialDevice::SetFailure(FakeFailure call, bool fail) {
    std::lock_guard lock(m_state->mutex);
    m_state->failures[call] = fail;
}

void FakeSerialDevice::HangUp() {
    std::lock_guard lock(m_state->mutex);
    m_state->gone = true;
    // The signal is never reset, so polls begun after the hang-up return at once as well.
    m_state->goneSignal->Set();
}

// --- What the port did --------------------------------------------------------------------

std::vector<FakeCall> FakeSerialDevice::Calls() const {
    std::lock_guard lock(m_state->mutex);
    // Returns a copy, so a test can go through it while the port keeps logging.
    return m_state->calls;
}

void FakeSerialDevice::ClearCalls() {
    std::lock_guard lock(m_state->mutex);
    m_state->calls.clear();
}

std::vector<DWORD> FakeSerialDevice::CallValues(const std::string& name) const {
    std::lock_guard lock(m_state->mutex);
    std::vector<DWORD> values;
    for (const auto& call : m_state->calls) {
        if (call.name == name)
            values.push_back(call.value);
    }
    return values;
}

std::optional<DCB> FakeSerialDevice::LastDcb() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lastDcb;
}

std::size_t FakeSerialDevice::StatusQueries() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->statusQueries;
}

bool FakeSerialDevice::IsOpen() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->open;
}

bool FakeSerialDevice::IsCommWaitPending() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waitPending;
}

bool FakeSerialDevice::WaitForCommWait(DWORD timeoutMs) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return m_state->waitPending; });
}

// --- The device side ------------------------------------------------------------------------

bool FakeSerialDevice::Acquire() {
    std::lock_guard lock(m_state->mutex);
    // The check and the set share one lock, so of two simultaneous opens only one succeeds.
    if (m_state->open)
        return false;
    m_state->open = true;
    return true;
}

void FakeSerialDevice::Release() {
    std::lock_guard lock(m_state->mutex);
    // Only the handle's own state is dropped. Unread input, undelivered events, the DCB and the
    // call log survive for the next open.
    m_state->open = false;
    m_state->waitPending = false;
    m_state->changed.notify_all();
}

bool FakeSerialDevice::IsGone() {
    std::lock_guard lock(m_state->mutex);
    return m_state->gone;
}

Transfer FakeSerialDevice::Read(void* buffer, std::size_t size) {
    std::lock_guard lock(m_state->mutex);
    // Checked before the queue, so bytes still unread at the hang-up are no longer delivered.
    if (m_state->gone)
        return Transfer{Transfer::Status::kGone, 0, ERROR_BAD_COMMAND};
    auto& input = m_state->input;
    if (input.empty())
        return Transfer{Transfer::Status::kWouldBlock};
    // A read takes what is there rather than waiting for a full buffer: with 5 bytes queued, a
    // request for 8 gets 5, and a request for 3 gets 3 and leaves the signal set for the other 2.
    const std::size_t n = std::min(size, input.size());
    std::copy_n(input.begin(), n, static_cast<std::uint8_t*>(buffer));
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    m_state->SyncInput();
    return Transfer{Transfer::Status::kDone, n};
}

Transfer FakeSerialDevice::Write(const void* data, std::size_t size) {
    std::function<void(std::size_t)> hook;
    {
        std::lock_guard lock(m_state->mutex);
        // The hook is copied under the lock and run without it, so it may call this device's
        // methods, or block, without a deadlock.
        hook = m_state->writeHook;
    }
    if (hook)
        hook(size);
    std::lock_guard lock(m_state->mutex);
    // Tested after the hook has run, so a HangUp or SetFailure made during the hook already
    // applies to this write. A refused write records no bytes.
    if (m_state->gone)
        return Transfer{Transfer::Status::kGone, 0, ERROR_BAD_COMMAND};
    if (m_state->Failing(FakeFailure::kWrite)) {
        return Transfer{Transfer::Status::kFailed, 0, ERROR_GEN_FAILURE};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_state->written.insert(m_state->written.end(), bytes, bytes + size);
    // Brings the queue up to date before adding to it. Otherwise the new bytes would be credited
    // with time that passed before they existed: after an idle second at 1000 bytes per second, a
    // write of 10 would seem sent at once.
    m_state->OutputQueued();
    m_state->outputQueued += static_cast<double>(size);
    m_state->changed.notify_all();
    return Transfer{Transfer::Status::kDone, size};
}

void FakeSerialDevice::AddPollFds(unsigned interest, std::vector<pollfd>& fds) {
    // The fake takes every byte at once, so output never has to be waited for.
    if (interest & kPollInput)
        fds.push_back(pollfd{m_state->inputReady->Fd(), POLLIN, 0});
    if (interest & kPollLine)
        fds.push_back(pollfd{m_state->eventsReady->Fd(), POLLIN, 0});
    // Added whatever the interest, so that HangUp wakes every poller.
    fds.push_back(pollfd{m_state->goneSignal->Fd(), POLLIN, 0});
}

DWORD FakeSerialDevice::GetState(DCB& dcb) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    dcb = m_state->dcb;
    return ERROR_SUCCESS;
}

DWORD FakeSerialDevice::SetState(const DCB& dcb) {
    std::lock_guard lock(m_state->mutex);
    m_state->Log("SetCommState", dcb.BaudRate);
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    if (m_state->Failing(FakeFailure::kSetCommState))
        return ERROR_GEN_FAILURE;
    // Reached only on success; a refused call leaves both the settings in force and LastDcb as
    // they were.
    m_state->dcb = dcb;
    m_state->lastDcb = dcb;
    return ERROR_SUCCESS;
}

DWORD FakeSerialDevice::Setup(DWORD inQueue, DWORD) {
    std::lock_guard lock(m_state->mutex);
    // The log keeps the input queue size; neither size limits how much the fake holds.
    m_state->Log("SetupComm", inQueue);
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    return m_state->Failing(FakeFailure::kSetupComm) ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
}

DWORD FakeSerialDevice::AcceptTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(m_state->mutex);
    m_state->Log("SetCommTimeouts", timeouts.ReadTotalTimeoutConstant);
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    return m_state->Failing(FakeFailure::kSetCommTimeouts) ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
}

DWORD FakeSerialDevice::QueueStatus(DWORD& errors, DWORD& inQueue, DWORD& outQueue) {
    std::lock_guard lock(m_state->mutex);
    // Counted before the checks, so failed queries are included. ClearCalls does not reset this
    // number.
    ++m_state->statusQueries;
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    if (m_state->Failing(FakeFailure::kStatusQuery))
        return ERROR_GEN_FAILURE;
    // Errors are cleared only by a query that succeeds; after a failed one they wait for the next.
    errors = std::exchange(m_state->errors, 0);
    inQueue = m_state->inQueueCount.value_or(static_cast<DWORD>(m_state->input.size()));
    outQueue = m_state->OutputQueued();
    return ERROR_SUCCESS;
}

DWORD FakeSerialDevice::QueueCounts(DWORD& inQueue, DWORD& outQueue) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    // The real count: a wait for EV_RXCHAR is about bytes that can be read.
    inQueue = static_cast<DWORD>(m_state->input.size());
    outQueue = m_state->OutputQueued();
    return ERROR_SUCCESS;
}

DWORD FakeSerialDevice::TakeLineEvents(DWORD& events) {
    std::lock_guard lock(m_state->mutex);
    // Events are handed over even when the device is gone; the caller then gets both the bits and
    // the error.
    events = std::exchange(m_state->events, 0);
    m_state->SyncEvents();
    return m_state->gone ? ERROR_BAD_COMMAND : ERROR_SUCCESS;
}

void FakeSerialDevice::CommMaskChanged(DWORD mask) {
    std::lock_guard lock(m_state->mutex);
    // The mask is only recorded; TakeLineEvents returns events unfiltered.
    m_state->Log("SetCommMask", mask);
}

void FakeSerialDevice::CommWaitPending(bool pending) {
    std::lock_guard lock(m_state->mutex);
    m_state->waitPending = pending;
    // Wakes WaitForCommWait, which checks the flag again.
    m_state->changed.notify_all();
}

DWORD FakeSerialDevice::Purge(DWORD flags) {
    std::lock_guard lock(m_state->mutex);
    m_state->Log("PurgeComm", flags);
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    if (m_state->Failing(FakeFailure::kPurgeComm))
        return ERROR_GEN_FAILURE;
    // Only the two CLEAR flags change anything here; other bits are just logged. Clearing output
    // empties the simulated queue, but the bytes stay in written for the test to take.
    if (flags & PURGE_RXCLEAR) {
        m_state->input.clear();
        m_state->SyncInput();
    }
    if (flags & PURGE_TXCLEAR)
        m_state->outputQueued = 0;
    return ERROR_SUCCESS;
}

DWORD FakeSerialDevice::Drain() {
    std::unique_lock lock(m_state->mutex);
    m_state->Log("FlushFileBuffers", 0);
    // A rate of 0 makes OutputQueued return 0, which ends the loop before the division below. The
    // wait releases the mutex, so other calls go on meanwhile, and the queue is computed afresh
    // after each wake-up because a write may have lengthened it.
    while (!m_state->gone && m_state->OutputQueued() > 0) {
        const auto rest =
            std::chrono::duration<double>(m_state->outputQueued / m_state->outputRate);
        m_state->changed.wait_for(lock, rest);
    }
    return m_state->gone ? ERROR_BAD_COMMAND : ERROR_SUCCESS;
}

DWORD FakeSerialDevice::OutputDrainMs(DWORD outQueue) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->outputRate == 0)
        return 0;
    // The product needs 64 bits: 5,000,000 bytes times 1000 overflows a DWORD. The added
    // millisecond makes up for the truncation: 10 bytes at 960 per second take 10.4 ms, giving 11.
    return static_cast<DWORD>(std::uint64_t{outQueue} * 1000 / m_state->outputRate) + 1;
}

DWORD FakeSerialDevice::ModemStatus(DWORD& status) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->gone)
        return ERROR_BAD_COMMAND;
    // A vanished device is reported first, so this error means the device is there but has no
    // modem lines. On either error status is left untouched.
    if (!m_state->modemLines)
        return ERROR_NOT_SUPPORTED;
    status = m_state->modemStatus;
    return ERROR_SUCCESS;
}

DWORD FakeSerialDevice::SetBreak(bool on) {
    std::lock_guard lock(m_state->mutex);
    m_state->Log(on ? "SetCommBreak" : "ClearCommBreak", 0);
    return m_state->gone ? ERROR_BAD_COMMAND : ERROR_SUCCESS;
}

// --- Registry -------------------------------------------------------------------------------

namespace {

// The mutex guards both the names and the saved factory.
struct FakeRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakeSerialDevice>> devices;
    SerialDeviceFactory other = nullptr;  // set once the fakes' factory is installed
};

FakeRegistry& Fakes() {
    // Never deleted, so the registry remains usable while static objects are destroyed at exit.
    static auto* registry = new FakeRegistry;
    return *registry;
}

// The fake registered under name, taken for one handle; other names go to the factory
// that was in place before.
std::shared_ptr<SerialDevice> OpenFakeOrOther(const std::string& name, DWORD access, DWORD* error) {
    std::shared_ptr<FakeSerialDevice> device;
    SerialDeviceFactory other = nullptr;
    {
        auto& registry = Fakes();
        // Held only for the lookup, not while a device is opened. The copied pointer keeps the
        // fake alive if its name is unregistered in between.
        std::lock_guard lock(registry.mutex);
        const auto it = registry.devices.find(name);
        if (it != registry.devices.end())
            device = it->second;
        other = registry.other;
    }
    if (!device)
        return other(name, access, error);
    // A fake already open is refused here and not passed on to the other factory.
    if (!device->Acquire()) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return device;
}

}  // namespace

std::shared_ptr<FakeSerialDevice> RegisterFakeDevice(const std::string& name) {
    auto device = std::make_shared<FakeSerialDevice>();
    auto& registry = Fakes();
    std::lock_guard lock(registry.mutex);
    // Done once, under the lock: an open on another thread that already reaches OpenFakeOrOther
    // waits for the mutex and so finds the saved factory set.
    if (!registry.other)
        registry.other = SetSerialDeviceFactory(&OpenFakeOrOther);
    // Replacing a name gives later opens a fresh device, even while a handle is still open on the
    // old one.
    registry.devices[name] = device;
    return device;
}

void UnregisterFakeDevice(const std::string& name) {
    auto& registry = Fakes();
    std::lock_guard lock(registry.mutex);
    // The fakes' factory stays installed; later opens of this name go to the other factory.
    registry.devices.erase(name);
}

}  // namespace korvane::platform
