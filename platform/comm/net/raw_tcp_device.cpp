// tcp://HOST:PORT: a serial server in its raw mode, the line's bytes as a TCP stream both
// ways. The line runs at the server's own settings; the port keeps what it is told, which
// reaches no line.
#include "platform/comm/net/network_device.h"

namespace korvane::platform {
namespace {

class RawTcpDevice : public net::NetworkDevice {
private:
    void Decode(std::span<const std::uint8_t> bytes) override { Deliver(bytes); }
    DWORD Encode(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) override {
        out.assign(bytes.begin(), bytes.end());
        return ERROR_SUCCESS;
    }
};

}  // namespace

std::shared_ptr<SerialDevice> OpenRawTcpDevice(const NetworkAddress& address, DWORD* error) {
    return net::OpenConnected<RawTcpDevice>(address, error);
}

}  // namespace korvane::platform
