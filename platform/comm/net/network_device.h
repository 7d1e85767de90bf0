// What every network transport shares: a connected socket as a SerialDevice.
//
// The socket is read only by Pump, which takes everything the socket holds, hands it to the
// transport's Decode and keeps the line's bytes that come out; the comm layer's reads,
// counts and waits then work on those, and a PollFlag keeps a waiter awake while they are
// there. What is written goes through the transport's Encode and leaves at once, or waits
// in a queue for room. The line settings are kept here; a transport that can move the
// server's line does so in ApplyState. A socket that closes is a device gone, after the
// bytes that came before.
//
// All calls take one lock, so the comm layer's lanes may call at once.
#pragma once

#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/comm/net/network_port.h"
#include "platform/comm/net/socket.h"
#include "platform/comm/serial_device.h"

namespace korvane::platform::net {

class NetworkDevice : public SerialDevice {
public:
    ~NetworkDevice() override;

    // Connects to address within kConnectTimeout and calls Start; false with *error set and
    // the cause recorded (port_open.h) when it cannot.
    bool Connect(const NetworkAddress& address, DWORD* error);

    bool IsCommDevice() const override { return true; }
    bool IsGone() override;
    Transfer Read(void* buffer, std::size_t size) override;
    Transfer Write(const void* data, std::size_t size) override;
    void AddPollFds(unsigned interest, std::vector<pollfd>& fds) override;
    DWORD GetState(DCB& dcb) override;
    DWORD SetState(const DCB& dcb) override;
    DWORD Setup(DWORD, DWORD) override;
    DWORD AcceptTimeouts(const COMMTIMEOUTS&) override { return ERROR_SUCCESS; }
    DWORD QueueStatus(DWORD& errors, DWORD& inQueue, DWORD& outQueue) override;
    DWORD QueueCounts(DWORD& inQueue, DWORD& outQueue) override;
    // A network link reports no modem lines and no line errors.
    DWORD TakeLineEvents(DWORD& events) override;
    void CommMaskChanged(DWORD) override {}
    void CommWaitPending(bool) override {}
    DWORD Purge(DWORD flags) override;
    DWORD Drain() override;
    DWORD OutputDrainMs(DWORD outQueue) override;
    // Bytes come in the network's pieces, not at the line's pace.
    std::chrono::microseconds LineTime(std::size_t) override { return {}; }
    DWORD ModemStatus(DWORD& status) override;
    DWORD SetBreak(bool) override { return ERROR_NOT_SUPPORTED; }
    void Release() override;

protected:
    NetworkDevice();

    // --- The transport's part; each is called with the lock held ---

    // After the connect: a negotiation with the server. ERROR_SUCCESS or the failure,
    // with the cause recorded.
    virtual DWORD Start() { return ERROR_SUCCESS; }
    // Bytes from the socket; the line's bytes among them go to Deliver.
    virtual void Decode(std::span<const std::uint8_t> bytes) = 0;
    // Bytes written to the port, as they go to the socket (appended to out); an error
    // refuses the write.
    virtual DWORD Encode(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) = 0;
    // The settings are to change from the kept ones to dcb; ERROR_SUCCESS keeps dcb.
    virtual DWORD ApplyState(const DCB&, const DCB&) { return ERROR_SUCCESS; }
    // The clear flags of a purge (PURGE_RXCLEAR, PURGE_TXCLEAR), after the local queues
    // have been emptied.
    virtual void ApplyPurge(DWORD) {}

    // --- For the transport ---

    void Deliver(std::span<const std::uint8_t> bytes);
    // Queues bytes for the socket and sends what it takes now.
    void SendRaw(std::span<const std::uint8_t> bytes);
    // Queues bytes for the socket, to leave with the next send or wait: answers to
    // requests that leave together come together, where each alone would wait for the
    // acknowledgement of the one before (Nagle's rule on the server's side).
    void Queue(std::span<const std::uint8_t> bytes);
    // Waits (the lock held) until done() holds, the socket closes, timeout passes or the
    // open is given up (NetworkOpenCancel), decoding what comes meanwhile; true when done()
    // held.
    template <typename Done>
    bool AwaitReply(std::chrono::milliseconds timeout, Done done);
    // The port's failure at its open, recorded for LastPortOpenFailure.
    DWORD Refuse(std::string detail);
    const NetworkAddress& Address() const { return m_address; }
    // "HOST:PORT closed the connection", with the system's reason where there is one.
    std::string ClosedText() const;

private:
    // Takes what the socket holds.
    void Pump();
    // Whether io moved bytes; a connection that has ended is noted as closed.
    bool Moved(const SocketIo& io);
    void Flush();
    void NoteInput();
    bool PumpFor(std::chrono::milliseconds timeout);

    std::mutex m_mutex;
    SocketHandle m_socket = kNoSocket;
    NetworkAddress m_address;
    std::unique_ptr<PollFlag> m_inputFlag;
    std::deque<std::uint8_t> m_input;
    std::vector<std::uint8_t> m_output;
    DCB m_dcb{};
    bool m_closed = false;  // the server closed or reset the connection
    int m_closeError = 0;
};

// A transport's open function: a device of its class, connected to address.
template <typename Device>
std::shared_ptr<SerialDevice> OpenConnected(const NetworkAddress& address, DWORD* error) {
    auto device = std::make_shared<Device>();
    if (!device->Connect(address, error))
        return nullptr;
    return device;
}

template <typename Done>
bool NetworkDevice::AwaitReply(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Flush();
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (m_closed || left.count() <= 0 || !PumpFor(left))
            return done();
    }
    return true;
}

}  // namespace korvane::platform::net
