/*
 * Makes a connected socket behave like a serial port by keeping a byte queue on each side of it.
 * Received bytes go through Pump and the transport's Decode into m_input, where Read and the
 * counts find them; written bytes go through Encode into m_output, which Flush empties as far as
 * the socket allows. Moved turns an ended connection into m_closed, which the other calls test.
 * Connect comes first and may exchange bytes through Start. The public calls that use this state
 * lock m_mutex, which is not recursive, so the private helpers and transport hooks must run with
 * it held and not take it again.
 */
#include "platform/comm/net/network_device.h"

#include <algorithm>

#include "platform/comm/port_open.h"

namespace korvane::platform::net {
namespace {

// Written bytes the queue holds before a write has to wait for the socket.
constexpr std::size_t kOutputLimit = 64 * 1024;
// Pump tests its limits before each piece, so one call can take up to kReceivePiece - 1 bytes more
// than kInputLimit.
constexpr std::size_t kReceivePiece = 4096;
// Received bytes held for the reader before the socket is left to hold the rest, and what
// one pump takes: a server that never stops sending is held back by TCP's flow control
// instead of filling memory, and every call returns.
constexpr std::size_t kInputLimit = 64 * 1024;
// How long Drain waits for the socket to take the queue.
constexpr std::chrono::milliseconds kDrainLimit{5000};

std::string GivenUpText(const NetworkAddress& address) {
    return "the connection to " + address.Text() + " was given up";
}

// kConnected and kFailed share the general text at the end, which adds the system's reason when
// c.error is not 0.
std::string ConnectFailureText(const Connection& c, const NetworkAddress& address) {
    switch (c.status) {
        case Connection::Status::kConnected:
            break;
        case Connection::Status::kNotFound:
            return address.host + " not found";
        case Connection::Status::kRefused:
            return address.Text() + " refused the connection (nothing listens there)";
        case Connection::Status::kTimedOut:
            return "no answer from " + address.Text() + " within " +
                   std::to_string(kConnectTimeout.count() / 1000) + " s";
        case Connection::Status::kLookupTimedOut:
            return address.host + " could not be looked up within " +
                   std::to_string(kConnectTimeout.count() / 1000) +
                   " s (the name service did not answer)";
        case Connection::Status::kCancelled:
            return GivenUpText(address);
        case Connection::Status::kFailed:
            break;
    }
    return address.Text() + " could not be reached" +
           (c.error ? ": " + SocketErrorText(c.error) : std::string());
}

}  // namespace

// PollFlag::Create may yield null, which a constructor cannot return as an error, so Connect tests
// for it.
NetworkDevice::NetworkDevice() : m_inputFlag(PollFlag::Create()) {
    // A serial port's defaults, until the port is told its settings.
    m_dcb.DCBlength = sizeof(DCB);
    // The fields that m_dcb{} leaves at zero mean no parity and one stop bit, so together these
    // are 9600 baud, 8N1.
    m_dcb.BaudRate = 9600;
    m_dcb.ByteSize = 8;
    m_dcb.fBinary = 1;
    m_dcb.fDtrControl = DTR_CONTROL_ENABLE;
    m_dcb.fRtsControl = RTS_CONTROL_ENABLE;
}

NetworkDevice::~NetworkDevice() {
    CloseSocket(m_socket);
}

// Returns the code it records, so Connect can store it in *error in the same step. m_address must
// be set by then, as the text for an open that was given up names it.
DWORD NetworkDevice::Refuse(std::string detail) {
    // A wait that ended because the open was given up says so, not that the server was slow.
    if (GivenUp(true))
        detail = GivenUpText(m_address);
    detail::RecordPortOpenFailure(detail::MakePortOpenFailure(
        PortOpenCause::kNetwork, ERROR_DEVICE_NOT_CONNECTED, std::move(detail)));
    return ERROR_DEVICE_NOT_CONNECTED;
}

std::string NetworkDevice::ClosedText() const {
    return m_address.Text() + " closed the connection" +
           (m_closeError ? " (" + SocketErrorText(m_closeError) + ")" : std::string());
}

// The lock is held through the connect and through Start, so another call on this device waits
// until the open has ended. On failure after the connect the socket stays in m_socket for the
// destructor to close.
bool NetworkDevice::Connect(const NetworkAddress& address, DWORD* error) {
    std::lock_guard lock(m_mutex);
    m_address = address;
    if (!m_inputFlag) {
        *error = ERROR_GEN_FAILURE;
        detail::RecordPortOpenFailure(detail::MakePortOpenFailure(PortOpenCause::kFailed, *error));
        return false;
    }
    const Connection c = net::Connect(address.host, address.port, kConnectTimeout);
    if (c.status != Connection::Status::kConnected) {
        *error = Refuse(ConnectFailureText(c, address));
        return false;
    }
    m_socket = c.socket;
    const DWORD failed = Start();
    // m_closed is tested even when Start succeeds, because the server may accept the connection
    // and end it during the negotiation. The close then takes precedence over the code Start
    // returned.
    if (failed != ERROR_SUCCESS || m_closed) {
        *error = m_closed ? Refuse(ClosedText()) : failed;
        return false;
    }
    return true;
}

// Must follow each change of m_input, or a waiter sleeps on bytes that are there or wakes for
// none. Deliver leaves this to Pump, which does it once after its last Decode.
void NetworkDevice::NoteInput() {
    m_inputFlag->Set(!m_input.empty());
}

void NetworkDevice::Deliver(std::span<const std::uint8_t> bytes) {
    m_input.insert(m_input.end(), bytes.begin(), bytes.end());
}

// False tells the caller to stop its loop. kWouldBlock is no end of the connection: m_closed stays
// as it was and a later call goes on.
bool NetworkDevice::Moved(const SocketIo& io) {
    if (io.status == SocketIo::Status::kDone)
        return true;
    if (io.status != SocketIo::Status::kWouldBlock) {
        m_closed = true;
        m_closeError = io.error;
    }
    return false;
}

void NetworkDevice::Pump() {
    std::uint8_t piece[kReceivePiece];
    // While m_input is full nothing is received, so a close by the server is noticed here only
    // once the reader has made room. With 65,000 bytes held and a full piece delivered unchanged,
    // m_input reaches 69,096 and the loop ends.
    for (std::size_t taken = 0; !m_closed && taken < kInputLimit && m_input.size() < kInputLimit;) {
        const SocketIo io = Receive(m_socket, piece, sizeof piece);
        taken += io.bytes;
        if (!Moved(io))
            break;
        Decode(std::span(piece, io.bytes));
    }
    Flush();  // what Decode answered
    NoteInput();
}

bool NetworkDevice::PumpFor(std::chrono::milliseconds timeout) {
    if (!WaitInput(m_socket, timeout))
        return false;
    Pump();
    return true;
}

// Sent bytes are erased once at the end instead of after each send. If the socket takes 6 of 10
// bytes and then blocks, the last 4 move to the front for the next call.
void NetworkDevice::Flush() {
    std::size_t sent = 0;
    while (sent < m_output.size() && !m_closed) {
        const SocketIo io = Send(m_socket, m_output.data() + sent, m_output.size() - sent);
        if (!Moved(io))
            break;
        sent += io.bytes;
    }
    m_output.erase(m_output.begin(), m_output.begin() + static_cast<std::ptrdiff_t>(sent));
}

void NetworkDevice::Queue(std::span<const std::uint8_t> bytes) {
    m_output.insert(m_output.end(), bytes.begin(), bytes.end());
}

void NetworkDevice::SendRaw(std::span<const std::uint8_t> bytes) {
    m_output.insert(m_output.end(), bytes.begin(), bytes.end());
    Flush();
}

bool NetworkDevice::IsGone() {
    std::lock_guard lock(m_mutex);
    Pump();
    return m_closed && m_input.empty();
}

Transfer NetworkDevice::Read(void* buffer, std::size_t size) {
    std::lock_guard lock(m_mutex);
    Pump();
    // m_input is tested before m_closed, so bytes that arrived ahead of a close are still read and
    // kGone comes after them.
    if (m_input.empty())
        return {m_closed ? Transfer::Status::kGone : Transfer::Status::kWouldBlock, 0,
                ERROR_SUCCESS};
    const std::size_t n = std::min(size, m_input.size());
    std::copy_n(m_input.begin(), n, static_cast<std::uint8_t*>(buffer));
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(n));
    NoteInput();
    return {Transfer::Status::kDone, n, ERROR_SUCCESS};
}

Transfer NetworkDevice::Write(const void* data, std::size_t size) {
    std::lock_guard lock(m_mutex);
    Flush();
    if (m_closed)
        return {Transfer::Status::kGone, 0, ERROR_SUCCESS};
    // The limit is tested before the new bytes are added, so a write is taken whole or not at all.
    // With 60,000 bytes waiting, a write of 10,000 is still accepted.
    if (m_output.size() >= kOutputLimit)
        return {Transfer::Status::kWouldBlock, 0, ERROR_SUCCESS};
    std::vector<std::uint8_t> encoded;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Encode may keep state, such as the start of a frame, so it must run after the kWouldBlock
    // return; a repeated write would otherwise be encoded twice.
    if (const DWORD error = Encode(std::span(bytes, size), encoded); error != ERROR_SUCCESS)
        return {Transfer::Status::kFailed, 0, error};
    SendRaw(encoded);
    // Reports the caller's size, not that of encoded, which may be longer or even empty while a
    // transport collects a frame.
    return {Transfer::Status::kDone, size, ERROR_SUCCESS};
}

void NetworkDevice::AddPollFds(unsigned interest, std::vector<pollfd>& fds) {
    std::lock_guard lock(m_mutex);
    // Room is watched for only while something is queued; an idle socket is nearly always writable
    // and would end the poll at once.
    fds.push_back(SocketPollFd(m_socket, (interest & kPollInput) != 0,
                               (interest & kPollOutput) != 0 && !m_output.empty()));
    // Bytes already moved to m_input no longer make the socket readable, so the flag has to be
    // watched as well.
    if (interest & kPollInput)
        fds.push_back(m_inputFlag->Watch());
}

DWORD NetworkDevice::GetState(DCB& dcb) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return ERROR_BAD_COMMAND;
    dcb = m_dcb;
    return ERROR_SUCCESS;
}

DWORD NetworkDevice::SetState(const DCB& dcb) {
    std::lock_guard lock(m_mutex);
    if (!m_closed) {
        // If the connection ends while the transport applies the settings, its error is passed
        // over and the closed case below answers. Otherwise a refused change leaves m_dcb as it
        // was, so the next ApplyState compares with the settings last accepted.
        if (const DWORD error = ApplyState(m_dcb, dcb); error != ERROR_SUCCESS && !m_closed)
            return error;
    }
    if (m_closed) {
        // Named for an open that fails here; a later change finds the device gone.
        Refuse(ClosedText());
        return ERROR_BAD_COMMAND;
    }
    m_dcb = dcb;
    return ERROR_SUCCESS;
}

DWORD NetworkDevice::Setup(DWORD, DWORD) {
    std::lock_guard lock(m_mutex);
    return m_closed ? ERROR_BAD_COMMAND : ERROR_SUCCESS;
}

DWORD NetworkDevice::QueueStatus(DWORD& errors, DWORD& inQueue, DWORD& outQueue) {
    errors = 0;
    return QueueCounts(inQueue, outQueue);
}

DWORD NetworkDevice::QueueCounts(DWORD& inQueue, DWORD& outQueue) {
    std::lock_guard lock(m_mutex);
    Pump();
    Flush();
    if (m_closed && m_input.empty())
        return ERROR_BAD_COMMAND;
    // These are decoded bytes ready to read and encoded bytes not yet sent, so outQueue can differ
    // from what the caller wrote.
    inQueue = static_cast<DWORD>(m_input.size());
    outQueue = static_cast<DWORD>(m_output.size());
    return ERROR_SUCCESS;
}

DWORD NetworkDevice::TakeLineEvents(DWORD& events) {
    events = 0;
    return ERROR_SUCCESS;
}

DWORD NetworkDevice::Purge(DWORD flags) {
    std::lock_guard lock(m_mutex);
    if (flags & PURGE_RXCLEAR) {
        // Takes in what has already reached the socket, so that old bytes are cleared too and do
        // not turn up as fresh input after the purge.
        Pump();
        m_input.clear();
        NoteInput();
    }
    if (flags & PURGE_TXCLEAR)
        m_output.clear();
    // The abort flags are masked off; a purge with those alone does not reach the transport.
    if (flags & (PURGE_RXCLEAR | PURGE_TXCLEAR))
        ApplyPurge(flags & (PURGE_RXCLEAR | PURGE_TXCLEAR));
    Flush();
    return ERROR_SUCCESS;
}

DWORD NetworkDevice::Drain() {
    std::lock_guard lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    Flush();
    while (!m_output.empty() && !m_closed && std::chrono::steady_clock::now() < deadline) {
        // Replies are taken while the queue waits for room, so a server that answers
        // before it reads on is not stuck behind its own answers.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // left is rounded up: 0.4 ms becomes a wait of 1 ms, where truncation would ask for 0 ms
        // and make the loop spin until the deadline.
        WaitSocket(m_socket, true, true, left);
        Pump();
        Flush();
    }
    return m_closed ? ERROR_BAD_COMMAND : ERROR_SUCCESS;
}

DWORD NetworkDevice::OutputDrainMs(DWORD outQueue) {
    // The socket takes bytes as fast as the network carries them.
    return outQueue == 0 ? 0 : 1;
}

DWORD NetworkDevice::ModemStatus(DWORD& status) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return ERROR_BAD_COMMAND;
    status = 0;
    return ERROR_NOT_SUPPORTED;
}

// m_closed keeps Pump and Flush off the closed handle, and kNoSocket keeps the destructor from
// closing a number the system may have reused. m_input stays, so decoded bytes can still be read.
void NetworkDevice::Release() {
    std::lock_guard lock(m_mutex);
    CloseSocket(m_socket);
    m_socket = kNoSocket;
    m_closed = true;
}

}  // namespace korvane::platform::net
