/*
 * Gives out handle values for devices that the current opener makes, and keeps a table from each
 * value to its device until it is closed. Opening, closing and lookup share that table under one
 * mutex, but neither the opener nor a device's Close runs while it is held.
 */
#include "platform/windows/own_device.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace korvane::platform::detail {
namespace {

std::atomic<OwnDeviceOpener> g_opener{&OpenDeviceHandle};

std::mutex g_mutex;
std::map<HANDLE, std::shared_ptr<OwnDevice>>& Devices() {
    static std::map<HANDLE, std::shared_ptr<OwnDevice>> devices;
    return devices;
}
// Guarded by g_mutex and only counted up, so a closed handle's value does not come back: 1 gives
// handle 7, 2 gives 11.
std::uintptr_t g_next = 1;

}  // namespace

OwnDeviceOpener SetOwnDeviceOpener(OwnDeviceOpener opener) {
    return g_opener.exchange(opener ? opener : &OpenDeviceHandle);
}

HANDLE OpenOwnDevice(const std::string& name, DWORD access, DWORD flags) {
    const OwnDeviceOpener opener = g_opener.load();
    if (opener == nullptr)
        return nullptr;
    // Cleared first, so that an ERROR_FILE_NOT_FOUND left by an earlier call is not taken for the
    // opener's answer.
    SetLastError(ERROR_SUCCESS);
    std::shared_ptr<OwnDevice> device = opener(name, access, flags);
    if (!device)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? nullptr : INVALID_HANDLE_VALUE;
    std::lock_guard lock(g_mutex);
    // Kernel handles are multiples of four.
    const auto handle = reinterpret_cast<HANDLE>((g_next++ << 2) | 3);
    Devices().emplace(handle, std::move(device));
    return handle;
}

bool CloseOwnDevice(HANDLE handle) {
    std::shared_ptr<OwnDevice> device;
    {
        std::lock_guard lock(g_mutex);
        const auto found = Devices().find(handle);
        if (found == Devices().end())
            return false;
        device = std::move(found->second);
        Devices().erase(found);
    }
    device->Close();
    return true;
}

std::shared_ptr<OwnDevice> FindOwnDevice(HANDLE handle) {
    // INVALID_HANDLE_VALUE has both low bits set too, so the table still decides.
    if ((reinterpret_cast<std::uintptr_t>(handle) & 3) != 3)
        return nullptr;
    std::lock_guard lock(g_mutex);
    const auto found = Devices().find(handle);
    return found == Devices().end() ? nullptr : found->second;
}

}  // namespace korvane::platform::detail
