#include "platform/comm/net/network_port.h"

#include <algorithm>
#include <cctype>

#include "platform/comm/net/socket.h"
#include "platform/comm/port_list.h"
#include "platform/comm/port_open.h"
#include "platform/comm/serial_device.h"

namespace korvane::platform {
namespace {

constexpr std::string_view kSchemeEnd = "://";

std::size_t SchemeLength(std::string_view name) {
    const std::size_t end = name.find(kSchemeEnd);
    if (end == std::string_view::npos || end == 0)
        return 0;
    const bool valid = std::all_of(name.begin(), name.begin() + end, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    return valid ? end : 0;
}

std::optional<std::uint16_t> ParsePortNumber(std::string_view text) {
    // Five digits at most keep value at 99999 or less, so it cannot overflow before the range
    // test. Leading zeros count as digits: "00502" is 502, but "000502" is refused.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Schemes are the same in any case (RFC 3986): TCP:// is tcp://.
bool SameScheme(std::string_view a, std::string_view b) {
    // Maps A to Z alone, so the result does not depend on the locale as tolower's would.
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string NetworkAddress::Text() const {
    // ParseNetworkPort strips the brackets of an IPv6 address; they are put back here, or the port
    // could not be told from the address's last group.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsNetworkPortName(std::string_view name) {
    return SchemeLength(name) != 0;
}

std::optional<NetworkPort> ParseNetworkPort(std::string_view name, std::string* error) {
    const std::size_t schemeLength = SchemeLength(name);
    const std::string_view scheme = name.substr(0, schemeLength);
    const auto transports = detail::RegisteredTransports();
    const auto transport =
        std::find_if(transports.begin(), transports.end(),
                     [&](const Transport& t) { return SameScheme(t.scheme, scheme); });
    const auto fail = [&](std::string why) -> std::optional<NetworkPort> {
        *error = std::move(why);
        return std::nullopt;
    };
    // The list of known schemes is built from the registered transports, so the message follows
    // the table without a change here.
    if (schemeLength == 0 || transport == transports.end()) {
        std::string known;
        for (const Transport& t : transports)
            known += (known.empty() ? "" : ", ") + std::string(t.scheme) + "://";
        return fail("no network transport is called \"" + std::string(scheme) +
                    "\" (known: " + known + ")");
    }
    std::string_view rest = name.substr(schemeLength + kSchemeEnd.size());
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    NetworkPort port{&*transport, {}};
    std::string_view portText;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return fail("the IPv6 address has no closing ']'");
        // For "[x]:502", close is 2: the host is the 1 character from index 1, and ":502" is left
        // for the port.
        port.address.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return fail("expected ':PORT' after the IPv6 address");
        portText = rest.empty() ? std::string_view() : rest.substr(1);
        if (rest == ":")
            return fail("the port number is missing after ':'");
    } else {
        // The last ':' splits host from port, so an IPv6 address written without brackets would
        // lose its last group to the port. Without a colon, substr(0, npos) takes the whole rest
        // as host.
        const std::size_t colon = rest.rfind(':');
        port.address.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty())
                return fail("the port number is missing after ':'");
        }
    }
    const bool hostValid =
        !port.address.host.empty() &&
        std::none_of(port.address.host.begin(), port.address.host.end(), [](char c) {
            return c == '/' || c == '@' || c == '?' || c == '#' ||
                   std::isspace(static_cast<unsigned char>(c)) ||
                   std::iscntrl(static_cast<unsigned char>(c));
        });
    if (!hostValid)
        return fail("expected " + std::string(scheme) + "://HOST" +
                    (transport->default_port ? "[:PORT]" : ":PORT"));
    // An empty portText means that no ':' was given, since a ':' with nothing after it has been
    // refused above. A default_port of 0 marks a transport that needs the number written out.
    if (portText.empty()) {
        if (transport->default_port == 0)
            return fail(std::string(scheme) + ":// needs a port number: " + std::string(scheme) +
                        "://HOST:PORT");
        port.address.port = transport->default_port;
    } else if (auto number = ParsePortNumber(portText)) {
        port.address.port = *number;
    } else {
        return fail("the port number \"" + std::string(portText) + "\" is not 1 to 65535");
    }
    return port;
}

// Gives the default PortReach for a name that leads to no network port.
PortReach ReachOf(std::string_view name) {
    std::string url(name);
    if (!IsNetworkPortName(url)) {
        // A name from the file of network ports reaches its server, unless a port of the
        // port directory has that name, as at the open.
        const detail::KeepPortOpenFailure kept;
        const auto path = ResolvePort(url, nullptr);
        if (!path || !IsNetworkPortName(*path))
            return {};
        url = *path;
    }
    std::string ignored;
    const auto port = ParseNetworkPort(url, &ignored);
    // The first value is true even if the URL does not parse, as with an unknown scheme: the name
    // still has a network port's form, and the two transport properties are then false.
    return {true, port && port->transport->sets_line, port && port->transport->frames_only};
}

void CancelNetworkConnects() {
    net::CancelConnects();
}

std::shared_ptr<SerialDevice> OpenNetworkDevice(const std::string& name, DWORD, DWORD* error) {
    std::string why;
    const auto port = ParseNetworkPort(name, &why);
    if (!port) {
        *error = ERROR_FILE_NOT_FOUND;
        // Only a name that does not parse is recorded here. Later failures are left to the
        // transport's open function; those made with OpenConnected record theirs in Connect.
        detail::RecordPortOpenFailure(
            detail::MakePortOpenFailure(PortOpenCause::kNoSuchPort, *error, why));
        return nullptr;
    }
    return port->transport->open(port->address, error);
}

}  // namespace korvane::platform
