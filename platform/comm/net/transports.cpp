// The registered transports: a new one is its own file with its open function, and one row
// here.
#include "platform/comm/net/network_port.h"

namespace korvane::platform {

std::shared_ptr<SerialDevice> OpenRawTcpDevice(const NetworkAddress& address, DWORD* error);
std::shared_ptr<SerialDevice> OpenRfc2217Device(const NetworkAddress& address, DWORD* error);
std::shared_ptr<SerialDevice> OpenModbusTcpDevice(const NetworkAddress& address, DWORD* error);

namespace detail {

std::span<const Transport> RegisteredTransports() {
    static constexpr Transport kTransports[] = {
        {"tcp", 0, false, false, &OpenRawTcpDevice},
        {"rfc2217", 0, true, false, &OpenRfc2217Device},
        {"modbus-tcp", 502, false, true, &OpenModbusTcpDevice},
    };
    return kTransports;
}

}  // namespace detail
}  // namespace korvane::platform
