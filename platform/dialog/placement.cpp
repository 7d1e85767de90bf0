#include "platform/dialog/placement.h"

#include <algorithm>
#include <cstdint>

namespace korvane::dialog {

namespace {

std::int64_t Overlap(const RECT& a, const RECT& b) {
    const std::int64_t width = std::min(a.right, b.right) - std::max(a.left, b.left);
    const std::int64_t height = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return width > 0 && height > 0 ? width * height : 0;
}

}  // namespace

RECT PlaceBeside(const RECT& anchor, int cx, int cy, const RECT& work) {
    const int width = std::max(0, std::min<int>(cx, work.right - work.left));
    const int height = std::max(0, std::min<int>(cy, work.bottom - work.top));
    const auto clampX = [&](LONG x) { return std::clamp<LONG>(x, work.left, work.right - width); };
    const auto clampY = [&](LONG y) { return std::clamp<LONG>(y, work.top, work.bottom - height); };
    // The four sides first, in the order preferred; then the work area's edges, where the
    // least of the anchor is covered when no side has room.
    const LONG xs[] = {anchor.right, anchor.left - width, anchor.left, work.left,
                       work.right - width};
    const LONG ys[] = {anchor.top, anchor.bottom, anchor.top - height, work.top,
                       work.bottom - height};
    struct Corner {
        LONG x, y;
    };
    const Corner sides[] = {{xs[0], ys[0]}, {xs[1], ys[0]}, {xs[2], ys[1]}, {xs[2], ys[2]}};
    RECT best{};
    std::int64_t least = -1;
    const auto consider = [&](LONG x, LONG y) {
        const RECT place{clampX(x), clampY(y), clampX(x) + width, clampY(y) + height};
        const std::int64_t covered = Overlap(place, anchor);
        if (least < 0 || covered < least) {
            best = place;
            least = covered;
        }
    };
    for (const Corner& side : sides)
        consider(side.x, side.y);
    for (const LONG x : xs)
        for (const LONG y : ys)
            consider(x, y);
    return best;
}

}  // namespace korvane::dialog
