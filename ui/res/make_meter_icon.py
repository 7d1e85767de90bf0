#!/usr/bin/env python3
"""Draws icon 128, an electricity meter, as XPM images of 16, 32 and 48 pixels.

The picture is described once on a 48-unit grid (case, display with digits, lightning
bolt) and rasterised per size with 4 x 4 supersampling; run it again after changing the
shapes: python3 make_meter_icon.py (writes meter_icon_16.xpm, _32 and _48 beside it).
"""
import functools
import os

SS = 4  # supersampling factor

CASE_FILL_TOP = (236, 238, 234)
CASE_FILL_BOTTOM = (178, 186, 192)
CASE_EDGE = (56, 64, 76)
DISPLAY = (24, 58, 40)
DIGIT = (120, 250, 130)
BOLT = (250, 186, 20)
BOLT_EDGE = (120, 70, 0)
TERMINAL = (90, 98, 110)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_polygon(x, y, pts):
    hit = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


# Geometry on the 48-unit grid: rectangles as (x0, y0, x1, y1), rounded ones with a radius.
CASE_OUTER = (5, 2, 43, 46, 6)
CASE_INNER = (7, 4, 41, 44, 4.5)
DISPLAY_FRAME = (9, 8, 39, 21)
DISPLAY_GLASS = (10.5, 9.5, 37.5, 19.5)
DIGITS = "123"
DIGIT_X, DIGIT_STEP, DIGIT_Y, DIGIT_W, DIGIT_H, DIGIT_T = 14, 8, 11, 5.5, 7, 1.6
DIGIT_BAR = (13, 13, 35, 16)  # what stands for the digits below 32 pixels
BOLT_SHAPE = [(27, 24), (18, 35), (23.5, 35), (20, 43), (30, 31), (24.5, 31), (28.5, 24)]
BOLT_EDGE_WIDTH = 1.2
TERMINALS = [(10, 36, 14, 40), (34, 36, 38, 40)]


def inside_rect(x, y, rect):
    x0, y0, x1, y1 = rect
    return x0 <= x <= x1 and y0 <= y <= y1


@functools.cache
def digit_segments():
    """Every segment rectangle of the display's digits."""
    return tuple(
        seg
        for i, d in enumerate(DIGITS)
        for seg in seven_segments(d, DIGIT_X + i * DIGIT_STEP, DIGIT_Y, DIGIT_W, DIGIT_H, DIGIT_T)
    )


def seven_segments(digit, x, y, w, h, t):
    """Rectangles of a seven-segment digit with its top left at x, y."""
    on = {
        "1": "bc", "2": "abged", "3": "abgcd", "4": "fgbc", "5": "afgcd",
    }[digit]
    seg = {
        "a": (x, y, x + w, y + t),
        "b": (x + w - t, y, x + w, y + h / 2),
        "c": (x + w - t, y + h / 2, x + w, y + h),
        "d": (x, y + h - t, x + w, y + h),
        "e": (x, y + h / 2, x + t, y + h),
        "f": (x, y, x + t, y + h / 2),
        "g": (x, y + h / 2 - t / 2, x + w, y + h / 2 + t / 2),
    }
    return [seg[s] for s in on]


def colour_at(x, y, size):
    """Colour (r, g, b, a) of the picture at grid point x, y (0..48)."""
    detailed = size >= 32
    if not inside_round_rect(x, y, *CASE_OUTER):
        return None
    if not inside_round_rect(x, y, *CASE_INNER):
        return CASE_EDGE
    if inside_rect(x, y, DISPLAY_FRAME):
        if not inside_rect(x, y, DISPLAY_GLASS):
            return CASE_EDGE
        if detailed:
            if any(inside_rect(x, y, seg) for seg in digit_segments()):
                return DIGIT
        elif inside_rect(x, y, DIGIT_BAR):
            return DIGIT
        return DISPLAY
    if inside_polygon(x, y, BOLT_SHAPE):
        return BOLT
    # The bolt's outline: near the shape but outside it.
    w = BOLT_EDGE_WIDTH
    for dx, dy in ((w, 0), (-w, 0), (0, w), (0, -w)):
        if inside_polygon(x + dx, y + dy, BOLT_SHAPE):
            return BOLT_EDGE
    if detailed and any(inside_rect(x, y, t) for t in TERMINALS):
        return TERMINAL
    t = (y - CASE_INNER[1]) / (CASE_INNER[3] - CASE_INNER[1])
    return tuple(round(a + (b - a) * t) for a, b in zip(CASE_FILL_TOP, CASE_FILL_BOTTOM))


def render(size):
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            alpha = 0
            for sy in range(SS):
                for sx in range(SS):
                    gx = (px + (sx + 0.5) / SS) * 48 / size
                    gy = (py + (sy + 0.5) / SS) * 48 / size
                    c = colour_at(gx, gy, size)
                    if c is not None:
                        alpha += 1
                        for k in range(3):
                            acc[k] += c[k]
            if alpha * 2 < SS * SS:
                row.append(None)  # XPM has no partial transparency
            else:
                row.append(tuple(round(v / alpha) for v in acc))
        pixels.append(row)
    return pixels


def to_xpm(name, pixels):
    colours = sorted({p for row in pixels for p in row if p is not None})
    chars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ#$%&*+-=@^~"
    codes = [a + b for a in chars for b in chars]
    table = {None: "  "}
    for i, c in enumerate(colours):
        table[c] = codes[i]
    size = len(pixels)
    lines = [f'"{size} {size} {len(table)} 2",', '"   c None",']
    for c in colours:
        lines.append('"%s c #%02X%02X%02X",' % ((table[c],) + c))
    for row in pixels:
        lines.append('"' + "".join(table[p] for p in row) + '",')
    lines[-1] = lines[-1].rstrip(",")
    return ("/* XPM */\n/* Generated by make_meter_icon.py. */\n"
            f"static const char* const {name}[] = {{\n" + "\n".join(lines) + "\n};\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (16, 32, 48):
        name = f"meter_icon_{size}"
        with open(os.path.join(here, name + ".xpm"), "w") as f:
            f.write(to_xpm(name, render(size)))


if __name__ == "__main__":
    main()
