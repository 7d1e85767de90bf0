/*
 * Answers three registry calls from the machine's serial port list. Opening the one known key
 * copies the list into a heap-allocated KeyValues and hands its address out as the HKEY;
 * enumeration casts the handle back and indexes that copy, and closing deletes it. Indexes
 * therefore stay stable while a key is open, and a port plugged in later shows only after another
 * open. Each successful open needs one close, after which the handle must not be used.
 */
#include "platform/dialog/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/comm/port_list.h"

namespace {

constexpr const char* kSerialCommKey = "Hardware\\DeviceMap\\SerialComm";

struct KeyValues {
    std::vector<std::pair<std::string, std::string>> values;  // name, data
};

// The loop ends at the first terminator, so the last test is true only if both texts ended
// together: "Serial" against "SerialComm" compares '\0' with 'C'. The casts matter because tolower
// is undefined for negative chars.
bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

// Cuts the text to fit and always terminates it. Returning on zero capacity also keeps capacity -
// 1 from wrapping around.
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
    const korvane::platform::PortList list = korvane::platform::ListPorts();
    if (!list.readable)
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    auto values = std::make_unique<KeyValues>();
    // "/dev/ttyUSB0" gives "ttyUSB0". Without a slash, npos + 1 wraps to 0 and the whole path is
    // kept.
    for (const korvane::platform::PortEntry& port : list.ports) {
        // As on Windows, the name is the device's own and the data is what is listed.
        values->values.emplace_back(port.path.substr(port.path.rfind('/') + 1), port.name);
    }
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
    // The name's length leaves out the terminator, hence the strict comparison: "ttyUSB0" (7)
    // needs a capacity of 8. dataNeeded already counts it.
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
    // The predefined root is a fixed number, not an allocated KeyValues, so it must never reach
    // the delete.
    if (!key || key == HKEY_LOCAL_MACHINE)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    delete reinterpret_cast<KeyValues*>(key);
    return static_cast<LONG>(ERROR_SUCCESS);
}
