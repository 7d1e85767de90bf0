// The application object, icons and painting on Windows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/dialog/win32/win32_internal.h"

namespace korvane::dialog::detail {
namespace {

// An XPM image ("w h colours chars-per-pixel", the colour lines, then the rows) as the
// top-down 32-bit pixels of an icon; "None" is transparent.
std::vector<std::uint32_t> ReadXpm(const char* const* xpm, int* width, int* height) {
    int colours = 0;
    int perPixel = 0;
    if (std::sscanf(xpm[0], "%d %d %d %d", width, height, &colours, &perPixel) != 4 || perPixel < 1)
        return {};
    std::map<std::string, std::uint32_t> palette;
    // The colour lines follow the header at xpm[1], and the pixel rows start after them at xpm[1 +
    // colours].
    for (int i = 0; i < colours; ++i) {
        const std::string line = xpm[1 + i];
        const std::string key = line.substr(0, static_cast<size_t>(perPixel));
        // The search starts behind the key, since the key's own characters may include blanks or a
        // "c".
        const size_t c = line.find(" c ", static_cast<size_t>(perPixel));
        // Stays 0, fully transparent, for "None" and for a colour given by name.
        std::uint32_t value = 0;
        if (c != std::string::npos) {
            const std::string colour = line.substr(c + 3);
            // Seven characters are '#' and six hex digits: "#005AC8" becomes 0xFF005AC8, opaque.
            if (colour.size() >= 7 && colour[0] == '#')
                value = 0xFF000000u |
                        static_cast<std::uint32_t>(std::strtoul(colour.c_str() + 1, nullptr, 16));
        }
        palette[key] = value;
    }
    std::vector<std::uint32_t> pixels(static_cast<size_t>(*width) * static_cast<size_t>(*height));
    for (int y = 0; y < *height; ++y) {
        const char* row = xpm[1 + colours + y];
        for (int x = 0; x < *width; ++x) {
            const auto it =
                palette.find(std::string(row + x * perPixel, static_cast<size_t>(perPixel)));
            pixels[static_cast<size_t>(y) * static_cast<size_t>(*width) + static_cast<size_t>(x)] =
                it == palette.end() ? 0 : it->second;
        }
    }
    return pixels;
}

// Gives a new icon handle, or null if the image cannot be read or a bitmap cannot be made. The
// callers put the handle into LoadedIcons.
HICON MakeIcon(const IconImage& image) {
    int width = 0;
    int height = 0;
    const std::vector<std::uint32_t> pixels = ReadXpm(image.xpm, &width, &height);
    if (pixels.empty())
        return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = width;
    // A negative height makes the bitmap top-down, the row order ReadXpm delivers; a positive one
    // would turn the icon upside down.
    header.bV5Height = -height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // The masks describe the 0xAARRGGBB values ReadXpm builds; change both together.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour)
        return nullptr;
    // Rows of 32-bit pixels have no padding, so a single copy fills the bitmap.
    std::memcpy(bits, pixels.data(), pixels.size() * sizeof(std::uint32_t));
    // The mask is unused with an alpha channel, but an icon must have one.
    std::vector<BYTE> maskBits(
        static_cast<size_t>((width + 15) / 16 * 2) * static_cast<size_t>(height), 0);
    // Mask rows are padded to 16 bits: a width of 20 takes (20 + 15) / 16 * 2 = 4 bytes.
    HBITMAP mask = CreateBitmap(width, height, 1, 1, maskBits.data());
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it
    // succeeded.
    DeleteObject(mask);
    DeleteObject(colour);
    return icon;
}

struct LoadedIcon {
    // Keyed by the size asked for, which may differ from the size of the image used.
    std::map<int, HICON> bySize;
};
// The handles in this map are handed out again on later calls, so a caller must not destroy one.
std::map<UINT, LoadedIcon>& LoadedIcons() {
    static std::map<UINT, LoadedIcon> icons;
    return icons;
}

}  // namespace

// Looks for the resource the handle was made from and returns its icon for the given size, making
// it on first use. An icon that is not in the map, or one whose other size cannot be made, comes
// back unchanged.
HICON IconAtSize(HICON icon, int size) {
    for (auto& [id, loaded] : LoadedIcons()) {
        bool ours = false;
        for (const auto& [s, handle] : loaded.bySize)
            ours = ours || handle == icon;
        if (!ours)
            continue;
        if (const auto it = loaded.bySize.find(size); it != loaded.bySize.end())
            return it->second;
        const korvane::dialog::IconResource* resource = FindIcon(id);
        if (!resource)
            return icon;
        // The image of that size, else the nearest larger, else the largest.
        const IconImage* best = nullptr;
        // With images of 16, 32 and 48, size 20 takes 32: it replaces the too small 16, and 48 is
        // no nearer. Size 64 ends at 48.
        for (const IconImage& image : resource->images) {
            if (!best || (image.size >= size && (best->size < size || image.size < best->size)) ||
                (best->size < size && image.size > best->size))
                best = &image;
        }
        HICON made = best ? MakeIcon(*best) : nullptr;
        if (!made)
            return icon;
        loaded.bySize[size] = made;
        return made;
    }
    return icon;
}

}  // namespace korvane::dialog::detail

using namespace korvane::dialog::detail;

HICON LoadIconResource(UINT id) {
    auto& icons = LoadedIcons();
    if (auto it = icons.find(id); it != icons.end())
        return it->second.bySize.begin()->second;
    const korvane::dialog::IconResource* resource = korvane::dialog::FindIcon(id);
    if (!resource || resource->images.empty())
        return nullptr;
    // The handle is the icon at the system's icon size; SetIcon picks the small image.
    const int size = GetSystemMetrics(SM_CXICON);
    // The nearest size in either direction, unlike IconAtSize; on a tie the earlier image stays.
    const korvane::dialog::IconImage* best = &resource->images.front();
    for (const auto& image : resource->images) {
        if (std::abs(image.size - size) < std::abs(best->size - size))
            best = &image;
    }
    HICON icon = MakeIcon(*best);
    if (!icon)
        return nullptr;
    // Entered only after success, so bySize is never empty for a known id, which the begin() above
    // relies on, and a failed load is tried again next time.
    icons[id].bySize[size] = icon;
    return icon;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
    return ::DrawIcon(m_hDC, x, y, icon);
}

// Keeps the window pointer for the destructor, so the window object must outlive this one.
CPaintDC::CPaintDC(CWnd* window) : m_pWnd(window) {
    m_hDC = ::BeginPaint(window->m_hWnd, &m_ps);
}

// EndPaint is called only if BeginPaint gave a device context.
CPaintDC::~CPaintDC() {
    if (m_hDC)
        ::EndPaint(m_pWnd->m_hWnd, &m_ps);
}

// ---------------------------------------------------------------------------------------
// Application
std::string korvane::dialog::detail::ExecutableName() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, length);
    // Without a separator npos + 1 is 0 and the whole name stays. "C:\Tools\meter.exe" gives
    // "meter.exe" here and "meter" after the next line.
    name = name.substr(name.find_last_of(L"\\/") + 1);
    return Utf8(name.substr(0, name.rfind(L'.')));
}
