// The machine's serial ports as the tool lists them, and the name of a listed port turned
// into what to open. The dialog's port list and the command-line program both use this.
//
// Two sources, read afresh on every call:
// - virtual ports: the symbolic links in the per-user port directory
//   (platform/comm/port_directory.h), listed by link name;
// - hardware ports: the terminals under /sys/class/tty that are bound to a driver (USB and
//   ACM adapters, on-board UARTs), listed by device path; legacy ttyS ports whose UART type
//   is unknown (no hardware behind them) are left out.
// - network ports: the names that the file kNetworkPortsFile in the port directory gives
//   to serial device servers and Modbus TCP gateways, listed by name after the virtual
//   ports, each with its URL as its path;
// A port that could never be opened is not listed: a name that is not valid UTF-8, a path
// longer than kMaxPortPathLength, and a link that is not to a pseudo-terminal or a serial
// port, or whose pseudo-terminal was created after the link (platform/comm/device_node.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

// The longest port path the engine's port-name field holds.
inline constexpr std::size_t kMaxPortPathLength = 62;

enum class PortKind { kVirtual, kNetwork, kHardware };

// The file in the port directory that names network ports: one "NAME URL" a line, such as
// "panel-3 rfc2217://192.168.1.20:4001"; blank lines and lines starting with # are left
// out. It is read only when it is a plain file of the user's that nobody else can write.
inline constexpr const char* kNetworkPortsFile = "network-ports";

struct NamedNetworkPort {
    std::string name;
    std::string url;
};

// The file's ports in its order; a line without a usable name and a well-formed network
// port name after it is left out, as is a name given before. None without the file.
std::vector<NamedNetworkPort> ReadNamedNetworkPorts();

// What sysfs tells of a hardware port's adapter (USB adapters); empty where it has nothing.
// The adapter chooses these texts: only short, printable, valid UTF-8 ones are kept.
struct AdapterInfo {
    std::string maker;
    std::string product;
    std::string serial;
};

struct PortEntry {
    PortKind kind = PortKind::kHardware;
    // As listed: a virtual port's link name, a network port's name, or a hardware port's
    // device path (/dev/ttyUSB0).
    std::string name;
    // What to open: the link in the port directory, the network port's URL, or the device
    // path.
    std::string path;
    AdapterInfo adapter;  // hardware ports only
};

// What a text in the form of kNetworkPortsFile names, by the same rules on every system:
// its ports, and each line left out with why ("network-ports line 4 left out: ...").
struct NetworkPortsFile {
    std::vector<NamedNetworkPort> ports;
    std::vector<std::string> refused;
};
NetworkPortsFile ParseNetworkPortsFile(std::string_view text);

// The named ports that can join a list holding listed, in their order; one whose name the
// list holds already, or whose URL is longer than the engine's port name, is left out with
// why in refused.
std::vector<PortEntry> ListableNetworkPorts(std::vector<NamedNetworkPort> named,
                                            const std::vector<PortEntry>& listed,
                                            std::vector<std::string>& refused);

struct PortList {
    // False when neither the port directory nor /sys/class/tty could be read.
    bool readable = false;
    // Why the port directory was not read although it is there (it is not private to the
    // user); empty when it was read or does not exist.
    std::string directory_refused;
    // What of kNetworkPortsFile was left out, and why: the file as a whole (it is not the
    // user's alone), or a line ("network-ports line 4 left out: ...").
    std::vector<std::string> network_ports_refused;
    // Virtual ports first, then hardware ports, each in natural name order (digit runs
    // compare by value: ttyS2 before ttyS10).
    std::vector<PortEntry> ports;
};

PortList ListPorts();

// A stable name of a hardware port: a link in /dev/serial/by-id (KORVANE_SERIAL_BY_ID names
// another folder for tests), such as usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, and the
// device it leads to now.
struct StableName {
    std::string name;    // the link's path
    std::string target;  // the device path it resolves to
};

// In name order; none where the folder does not exist.
std::vector<StableName> ListStableNames();

// The adapter of a hardware port given by device path (/dev/ttyUSB0), as ListPorts gives it.
AdapterInfo ReadAdapterInfo(const std::string& devicePath);

// What to open for a port named as listed. A network port name (SCHEME://...,
// platform/comm/net/network_port.h) is returned as it is when its transport is known and
// its address well formed. A name with a slash is a path and is returned as
// it is (opening it checks the device). Any other name is a link in the port directory
// (or, when there is no such link, a network port named in kNetworkPortsFile, whose URL is
// returned), checked now as the list checks it: nullopt, with the reason in error, when there is no
// such link or it no longer names a usable port (LastPortOpenFailure, port_open.h, then
// tells why). The path returned is the link's, so the open goes through the link as it
// stands then, from the port directory's checked descriptor; opening checks it once more.
std::optional<std::string> ResolvePort(const std::string& name, std::string* error);

}  // namespace korvane::platform
