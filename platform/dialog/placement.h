// Where a window opens beside another, as plain geometry (no windows, no Qt), so that the
// choice can be tested for any screen.
#pragma once

#include "platform/dialog/types.h"

namespace korvane::dialog {

// The place of a window of size cx x cy (its frame included) beside anchor (a frame too)
// within the work area: to the right of the anchor where there is room, else to its left,
// else below it, else above it; where no side has room, the place on the work area that
// covers the least of the anchor. The window is never off the work area: one larger than
// the work area is made as small as it. Rectangles exclude their right and bottom edges.
RECT PlaceBeside(const RECT& anchor, int cx, int cy, const RECT& work);

}  // namespace korvane::dialog
