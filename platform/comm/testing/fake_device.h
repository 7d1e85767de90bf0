// An in-process serial device for tests: what a pseudo-terminal cannot show (modem lines,
// breaks, line errors, failing calls) and an exact view of what a port was told.
//
//     auto fake = korvane::platform::RegisterFakeDevice("fake:meter");
//     HANDLE h = CreateFileA("fake:meter", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
//                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
//     fake->Feed({0x01, 0x04});          // the meter answers
//     fake->WaitForWritten(8, 2000);     // the port has sent a request
//
// Only names registered in this process open a fake, so nothing outside can reach one. The
// first registration puts the fakes' device factory in front of the one CreateFileA used.
// Like a real port it takes one handle at a time. All methods are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/comm/serial_device.h"
#include "platform/win32/win32.h"

namespace korvane::platform {

// Calls a test can make fail.
enum class FakeFailure {
    kSetCommState,
    kSetupComm,
    kSetCommTimeouts,
    kPurgeComm,
    kStatusQuery,  // ClearCommError
    kWrite,        // WriteFile fails at once
};

// One call the port made on the device, in order.
struct FakeCall {
    std::string name;  // "SetupComm", "SetCommState", "SetCommTimeouts", "SetCommMask",
                       // "PurgeComm", "FlushFileBuffers", "SetCommBreak", "ClearCommBreak"
    DWORD value = 0;   // mask or flags; the baud rate for SetCommState; 0 otherwise
};

class FakeSerialDevice : public SerialDevice {
public:
    FakeSerialDevice();
    ~FakeSerialDevice() override;
    FakeSerialDevice(const FakeSerialDevice&) = delete;
    FakeSerialDevice& operator=(const FakeSerialDevice&) = delete;

    // --- The line, as a test drives it ---

    // Bytes arrive from the line: ReadFile gets them, cbInQue counts them, EV_RXCHAR fires.
    void Feed(const void* data, std::size_t size);
    void Feed(std::initializer_list<std::uint8_t> bytes);
    void Feed(const std::vector<std::uint8_t>& bytes);
    // Everything written to the port since the last call, which empties it.
    std::vector<std::uint8_t> TakeWritten();
    // Bytes written and not yet taken.
    std::size_t WrittenSize() const;
    // Waits until at least count bytes written are waiting to be taken; false on time-out.
    bool WaitForWritten(std::size_t count, DWORD timeoutMs) const;
    // cbInQue reports this count instead of the bytes fed (nullopt: the real count again).
    void SetInQueueCount(std::optional<DWORD> count);
    // Written bytes wait in the output queue (cbOutQue) and leave at this rate, as on a
    // real line; 0, the default, sends them at once.
    void SetOutputRate(DWORD bytesPerSecond);
    // Called on the writing thread with the size of each write before the fake takes it,
    // outside the fake's lock, so that a test can hold a write there (null: none).
    void SetWriteHook(std::function<void(std::size_t size)> hook);
    // Comm events for the pending WaitCommEvent, or for the next one; the port's comm mask
    // filters them when they are delivered, and SetCommMask forgets those not delivered.
    void RaiseEvents(DWORD events);
    // CE_* bits that the next ClearCommError reports (added to those not yet reported).
    void SetErrors(DWORD errors);
    // MS_* bits that GetCommModemStatus reports. Raises no event by itself.
    void SetModemStatus(DWORD status);
    // False: GetCommModemStatus fails, as on a driver without modem lines.
    void SetModemLinesSupported(bool supported);
    // While set, the call fails with ERROR_GEN_FAILURE, the device still being there (a
    // vanished one fails with ERROR_BAD_COMMAND: HangUp).
    void SetFailure(FakeFailure call, bool fail);
    // The device vanishes, as an unplugged adapter: pending waits and reads end with failure,
    // and every later call fails. Cannot be undone.
    void HangUp();

    // --- What the port did ---

    // The calls logged so far, oldest first (see FakeCall for which).
    std::vector<FakeCall> Calls() const;
    void ClearCalls();
    // The values of the logged calls with this name, oldest first.
    std::vector<DWORD> CallValues(const std::string& name) const;
    // The last DCB given to SetCommState, if any.
    std::optional<DCB> LastDcb() const;
    // Number of ClearCommError calls that reached the device.
    std::size_t StatusQueries() const;
    // True while a handle is open on the device.
    bool IsOpen() const;
    // True while a WaitCommEvent is pending on the device.
    bool IsCommWaitPending() const;
    // Waits until a WaitCommEvent is pending; false on time-out.
    bool WaitForCommWait(DWORD timeoutMs) const;

    // --- The device side, called by the comm layer ---

    bool Acquire();
    bool IsCommDevice() const override { return true; }
    bool IsGone() override;
    Transfer Read(void* buffer, std::size_t size) override;
    Transfer Write(const void* data, std::size_t size) override;
    void AddPollFds(unsigned interest, std::vector<pollfd>& fds) override;
    DWORD GetState(DCB& dcb) override;
    DWORD SetState(const DCB& dcb) override;
    DWORD Setup(DWORD inQueue, DWORD outQueue) override;
    DWORD AcceptTimeouts(const COMMTIMEOUTS& timeouts) override;
    DWORD QueueStatus(DWORD& errors, DWORD& inQueue, DWORD& outQueue) override;
    DWORD QueueCounts(DWORD& inQueue, DWORD& outQueue) override;
    DWORD TakeLineEvents(DWORD& events) override;
    void CommMaskChanged(DWORD mask) override;
    void CommWaitPending(bool pending) override;
    DWORD Purge(DWORD flags) override;
    DWORD Drain() override;
    DWORD OutputDrainMs(DWORD outQueue) override;
    // Its bytes come when a test hands them over, at no line pace.
    std::chrono::microseconds LineTime(std::size_t) override { return {}; }
    DWORD ModemStatus(DWORD& status) override;
    DWORD SetBreak(bool on) override;
    void Release() override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Registers a fake under name (replacing an earlier one of that name) and returns it.
std::shared_ptr<FakeSerialDevice> RegisterFakeDevice(const std::string& name);
// Forgets the name; a handle already open keeps its device until it is closed.
void UnregisterFakeDevice(const std::string& name);

}  // namespace korvane::platform
