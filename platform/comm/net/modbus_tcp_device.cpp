// modbus-tcp://HOST[:PORT]: a Modbus TCP to RTU gateway. The port is written RTU frames,
// as on a serial line; each goes to the gateway as its payload under an MBAP header, with
// the meter's address as the unit identifier, and each answer comes back as the RTU frame
// the meter would have sent (the gateway has checked the line's CRC). Only whole frames
// pass: a gateway carries Modbus requests, not bytes. An answer to an earlier request (its
// transaction is not the last one sent) is dropped, as it would be late on a line.
#include <optional>

#include "meter/framing.h"
#include "platform/comm/net/network_device.h"

namespace korvane::platform {
namespace {

class ModbusTcpDevice : public net::NetworkDevice {
private:
    DWORD Encode(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) override {
        m_request.insert(m_request.end(), bytes.begin(), bytes.end());
        // The frame may follow bytes that began none (a fragment typed on the raw line):
        // they are dropped with it, or no later request would ever leave.
        for (std::size_t start = 0; start + meter::kRtuOverhead < m_request.size(); ++start) {
            const auto payload = meter::RtuUnframe(std::span(m_request).subspan(start));
            if (!payload)
                continue;
            m_transaction = static_cast<std::uint16_t>(m_transaction + 1);
            m_awaited = m_transaction;
            out = meter::MbapFrame(m_transaction, payload->address, payload->pdu);
            m_request.clear();
            return ERROR_SUCCESS;
        }
        if (m_request.size() >= meter::kMaxPduLength + meter::kRtuOverhead) {
            // No frame will ever end here; what came so far is not one the gateway takes.
            m_request.clear();
            return ERROR_INVALID_PARAMETER;
        }
        return ERROR_SUCCESS;
    }

    void Decode(std::span<const std::uint8_t> bytes) override {
        m_reply.insert(m_reply.end(), bytes.begin(), bytes.end());
        for (;;) {
            bool bad = false;
            const auto header = meter::ReadMbapHeader(m_reply, &bad);
            if (bad) {
                // Not Modbus TCP: nothing after it can be trusted to start a header.
                m_reply.clear();
                return;
            }
            if (!header || m_reply.size() < meter::kMbapHeaderLength + header->PduLength())
                return;
            const auto pdu =
                std::span(m_reply).subspan(meter::kMbapHeaderLength, header->PduLength());
            if (m_awaited && header->transaction == *m_awaited) {
                Deliver(meter::RtuFrame(header->unit, pdu));
                m_awaited.reset();
            }
            m_reply.erase(m_reply.begin(),
                          m_reply.begin() + static_cast<std::ptrdiff_t>(meter::kMbapHeaderLength +
                                                                        header->PduLength()));
        }
    }

    void ApplyPurge(DWORD flags) override {
        if (flags & PURGE_TXCLEAR)
            m_request.clear();
        // An answer still on its way is dropped when it comes; its bytes stay, so that
        // the next header is found where it starts.
        if (flags & PURGE_RXCLEAR)
            m_awaited.reset();
    }

    std::vector<std::uint8_t> m_request;  // written bytes that do not make a frame yet
    std::vector<std::uint8_t> m_reply;    // received bytes that do not make an answer yet
    std::uint16_t m_transaction = 0;
    std::optional<std::uint16_t> m_awaited;
};

}  // namespace

std::shared_ptr<SerialDevice> OpenModbusTcpDevice(const NetworkAddress& address, DWORD* error) {
    return net::OpenConnected<ModbusTcpDevice>(address, error);
}

}  // namespace korvane::platform
