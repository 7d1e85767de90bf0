// The port list on Windows: the COM ports that the serial drivers have entered under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, with what SetupAPI tells of each one's adapter.
#include <algorithm>

#include "platform/comm/net/network_port.h"
#include "platform/comm/port_list.h"
#include "platform/win32/win32.h"
#include "platform/windows/comm_route.h"
#include "platform/windows/utf16.h"

#include <setupapi.h>

namespace korvane::platform {
namespace {

// GUID_DEVCLASS_PORTS: the device class of COM and LPT ports.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The adapter chooses these texts: short, without control characters, or nothing.
std::string AdapterText(std::string text) {
    if (text.size() > 126)
        return {};
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t buffer[256];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer - sizeof(wchar_t), nullptr) ||
        type != REG_SZ)
        return {};
    buffer[255] = L'\0';
    return AdapterText(Utf8(buffer));
}

// USB\VID_0403&PID_6001\A50285BI: the last part is the adapter's serial number, unless
// Windows made it up (then it holds an ampersand).
std::string SerialFromInstance(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t id[512];
    if (!SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr))
        return {};
    const std::wstring text = id;
    if (text.rfind(L"USB\\", 0) != 0)
        return {};
    const auto slash = text.rfind(L'\\');
    const std::wstring last = text.substr(slash + 1);
    if (last.empty() || last.find(L'&') != std::wstring::npos)
        return {};
    return AdapterText(Utf8(last));
}

std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[64];
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    std::string port;
    if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        name[size / sizeof(wchar_t)] = L'\0';
        port = Utf8(name);
    }
    RegCloseKey(key);
    return port;
}

// Every present port device's adapter, by its COM name.
std::vector<std::pair<std::string, AdapterInfo>> ReadAdapters() {
    std::vector<std::pair<std::string, AdapterInfo>> adapters;
    HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return adapters;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        std::string port = PortNameOf(set, device);
        if (port.empty())
            continue;
        AdapterInfo info;
        info.maker = DeviceProperty(set, device, SPDRP_MFG);
        info.product = DeviceProperty(set, device, SPDRP_FRIENDLYNAME);
        info.serial = SerialFromInstance(set, device);
        adapters.emplace_back(std::move(port), std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    return adapters;
}

// The folder of the file that names network ports: the user's own application data, which
// others cannot write unless the user lets them; KORVANE_PORT_DIR chooses another, as on
// other systems.
std::wstring NetworkPortsFolder() {
    wchar_t buffer[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"KORVANE_PORT_DIR", buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        return buffer;
    length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        return std::wstring(buffer) + L"\\Korvane";
    return {};
}

// The file as text; empty when it is missing, and with the reason in *refused when it is
// there but is not a plain file (a link or a junction is not followed) or is larger than
// such a list can be.
std::string NetworkPortsText(std::string* refused) {
    constexpr DWORD kLongest = 64 * 1024;
    const std::wstring folder = NetworkPortsFolder();
    if (folder.empty())
        return {};
    const std::wstring path = folder + L"\\" + Wide(kNetworkPortsFile);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    const auto refuse = [&](const char* why) {
        *refused = std::string(kNetworkPortsFile) + " not read: " + why;
        return std::string();
    };
    std::string text;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        text = refuse("not a plain file");
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        text = refuse("a link, which is not followed");
    else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kLongest)
        text = refuse("longer than 64 KiB");
    else {
        text.resize(info.nFileSizeLow);
        DWORD read = 0;
        if (!ReadFile(file, text.data(), info.nFileSizeLow, &read, nullptr))
            read = 0;
        text.resize(read);
    }
    CloseHandle(file);
    return text;
}

NetworkPortsFile ReadNetworkPortsFile() {
    std::string refused;
    const std::string text = NetworkPortsText(&refused);
    NetworkPortsFile file = ParseNetworkPortsFile(text);
    if (!refused.empty())
        file.refused.insert(file.refused.begin(), std::move(refused));
    return file;
}

std::vector<PortEntry> ListComPorts() {
    std::vector<PortEntry> ports;
    HKEY key = nullptr;
    // Without the key no serial driver has entered a port yet: there are none.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return ports;
    const auto adapters = ReadAdapters();
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        DWORD nameLength = 256;
        wchar_t data[64];
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[dataSize / sizeof(wchar_t)] = L'\0';
        const std::string name = Utf8(data);
        if (ComPortNumber(name) == 0)
            continue;
        PortEntry entry;
        entry.kind = PortKind::kHardware;
        entry.name = name;
        entry.path = name;
        for (const auto& [port, info] : adapters)
            if (ComPortNumber(port) == ComPortNumber(name))
                entry.adapter = info;
        ports.push_back(std::move(entry));
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), [](const PortEntry& a, const PortEntry& b) {
        return ComPortNumber(a.name) < ComPortNumber(b.name);
    });
    ports.erase(std::unique(ports.begin(), ports.end(),
                            [](const PortEntry& a, const PortEntry& b) {
                                return ComPortNumber(a.name) == ComPortNumber(b.name);
                            }),
                ports.end());
    return ports;
}

}  // namespace

PortList ListPorts() {
    PortList list;
    list.readable = true;
    list.ports = ListComPorts();
    // The named network ports after the COM ports, in name order as elsewhere.
    NetworkPortsFile file = ReadNetworkPortsFile();
    list.network_ports_refused = std::move(file.refused);
    std::vector<PortEntry> named =
        ListableNetworkPorts(std::move(file.ports), list.ports, list.network_ports_refused);
    std::sort(named.begin(), named.end(),
              [](const PortEntry& a, const PortEntry& b) { return a.name < b.name; });
    list.ports.insert(list.ports.end(), named.begin(), named.end());
    return list;
}

// Windows has no folder of stable names: a COM number stays with its adapter.
std::vector<StableName> ListStableNames() {
    return {};
}

std::vector<NamedNetworkPort> ReadNamedNetworkPorts() {
    return ReadNetworkPortsFile().ports;
}

AdapterInfo ReadAdapterInfo(const std::string& devicePath) {
    if (ComPortNumber(devicePath) == 0)
        return {};
    for (const auto& [port, info] : ReadAdapters())
        if (ComPortNumber(port) == ComPortNumber(devicePath))
            return info;
    return {};
}

// A COM port is opened by its name, a named network port by its URL; anything else goes to
// CreateFileA as it stands, which hands names that are not COM ports to the ports of our own.
std::optional<std::string> ResolvePort(const std::string& name, std::string*) {
    if (ComPortNumber(name) == 0 && !IsNetworkPortName(name)) {
        for (NamedNetworkPort& named : ReadNamedNetworkPorts())
            if (named.name == name)
                return std::move(named.url);
    }
    return name;
}

}  // namespace korvane::platform
