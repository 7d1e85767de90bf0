#include "platform/dialog/registry.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/comm/port_directory.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSerialCommKey = "Hardware\\DeviceMap\\SerialComm";

struct KeyValues {
    std::vector<std::pair<std::string, std::string>> values;  // name, data
};

bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

// ttyS2 before ttyS10: runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            std::string_view da(a.data() + i, ie - i), db(b.data() + j, je - j);
            while (da.size() > 1 && da.front() == '0')
                da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0')
                db.remove_prefix(1);
            if (da.size() != db.size())
                return da.size() < db.size();
            if (da != db)
                return da < db;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::string SysfsRoot() {
    const char* root = std::getenv("KORVANE_SYSFS_ROOT");
    return root && *root ? root : "/sys";
}

bool IsCharacterDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Pseudo-terminals linked into the private per-user directory; nullopt-like false when
// the directory cannot be used.
bool ReadVirtualPorts(KeyValues& key) {
    const std::string dir = korvane::platform::VirtualPortDirectory();
    if (!korvane::platform::IsPrivateDirectory(dir))
        return false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return false;
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : it) {
        if (!entry.is_symlink(ec))
            continue;
        const fs::path target = fs::canonical(entry.path(), ec);
        if (ec || !IsCharacterDevice(target.string()))
            continue;
        found.emplace_back(entry.path().filename().string(), target.string());
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
    key.values.insert(key.values.end(), found.begin(), found.end());
    return true;
}

// The UART type of a legacy port: the sysfs attribute, else (on the real /sys) the
// driver's answer to TIOCGSERIAL. -1 when neither can be had.
int LegacyPortType(const fs::path& classDir, const std::string& name, bool realSysfs) {
    std::ifstream typeFile(classDir / "type");
    int type = -1;
    if (typeFile >> type)
        return type;
    if (!realSysfs)
        return -1;
    const std::string device = "/dev/" + name;
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0)
        type = info.type;
    ::close(fd);
    return type;
}

bool ReadSysfsPorts(KeyValues& key) {
    const std::string root = SysfsRoot();
    const fs::path ttyClass = fs::path(root) / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(ttyClass, ec);
    if (ec)
        return false;
    std::vector<std::string> names;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Only devices bound to a driver; virtual consoles and the like have none.
        if (!fs::exists(entry.path() / "device" / "driver", ec))
            continue;
        if (name.rfind("ttyS", 0) == 0 &&
            LegacyPortType(entry.path(), name, root == "/sys") == PORT_UNKNOWN)
            continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    for (const std::string& name : names)
        key.values.emplace_back(name, "/dev/" + name);
    return true;
}

void CopyText(const std::string& text, char* out, DWORD capacity) {
    if (!out || capacity == 0)
        return;
    const size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM, HKEY* result) {
    if (!result)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    if (key != HKEY_LOCAL_MACHINE || !subKey || !EqualsIgnoringCase(subKey, kSerialCommKey))
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    auto values = std::make_unique<KeyValues>();
    const bool virtualPorts = ReadVirtualPorts(*values);
    const bool devices = ReadSysfsPorts(*values);
    if (!virtualPorts && !devices)
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    *result = reinterpret_cast<HKEY>(values.release());
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD*, DWORD* type,
                   BYTE* data, DWORD* dataLength) {
    if (!key || key == HKEY_LOCAL_MACHINE || !nameLength)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    const auto* values = reinterpret_cast<const KeyValues*>(key);
    if (index >= values->values.size())
        return ERROR_NO_MORE_ITEMS;
    const auto& [valueName, valueData] = values->values[index];
    if (type)
        *type = REG_SZ;
    const DWORD nameCapacity = *nameLength;
    const DWORD dataCapacity = dataLength ? *dataLength : 0;
    const auto dataNeeded = static_cast<DWORD>(valueData.size() + 1);
    const bool nameFits = valueName.size() < nameCapacity;
    const bool dataFits = !data || dataNeeded <= dataCapacity;
    if (!nameFits || !dataFits) {
        // Nothing half-copied: a cut path would name some other device.
        CopyText("", name, nameCapacity);
        CopyText("", reinterpret_cast<char*>(data), dataCapacity);
        if (!nameFits)
            *nameLength = static_cast<DWORD>(valueName.size());
        if (dataLength)
            *dataLength = dataNeeded;
        return ERROR_MORE_DATA;
    }
    CopyText(valueName, name, nameCapacity);
    *nameLength = static_cast<DWORD>(valueName.size());
    if (data)
        CopyText(valueData, reinterpret_cast<char*>(data), dataCapacity);
    if (dataLength)
        *dataLength = dataNeeded;
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
    if (!key || key == HKEY_LOCAL_MACHINE)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    delete reinterpret_cast<KeyValues*>(key);
    return static_cast<LONG>(ERROR_SUCCESS);
}
