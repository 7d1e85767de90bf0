#!/usr/bin/env python3
"""Draws docs/how-it-works.svg: the floors of the code, and the way a received byte takes
from the device to the dialog, thread by thread.

    python3 docs/make_how_it_works.py           write the picture
    python3 docs/make_how_it_works.py --check   fail if the committed picture differs

Plain SVG from the standard library, so that any browser (and GitHub) shows it.
"""
import os
import sys
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "how-it-works.svg")

WIDTH = 960
FONT = "DejaVu Sans, Verdana, sans-serif"
INK = "#1f2933"
MUTED = "#52606d"
# One colour a floor, and the same colour for its threads below.
UI = "#dbeafe"
ENGINE = "#fde68a"
COMM = "#d1fae5"
WIN32 = "#e5e7eb"
METER = "#fce7f3"
DEVICE = "#fee2e2"


class Svg:
    def __init__(self):
        self.items = []

    def rect(self, x, y, w, h, fill, stroke=INK, dash=False, radius=6):
        extra = ' stroke-dasharray="5 4"' if dash else ""
        self.items.append(
            f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{radius}" fill="{fill}" '
            f'stroke="{stroke}" stroke-width="1.2"{extra}/>')

    def text(self, x, y, line, size=13, weight="normal", anchor="middle", colour=INK):
        self.items.append(
            f'<text x="{x}" y="{y}" font-size="{size}" font-weight="{weight}" '
            f'text-anchor="{anchor}" fill="{colour}">{escape(line)}</text>')

    def lines(self, x, y, lines, size=12, anchor="middle", colour=INK, step=15):
        for i, line in enumerate(lines):
            self.text(x, y + i * step, line, size=size, anchor=anchor, colour=colour)

    def box(self, x, y, w, h, fill, title, lines=(), dash=False):
        self.rect(x, y, w, h, fill, dash=dash)
        self.text(x + w / 2, y + 18, title, weight="bold")
        self.lines(x + w / 2, y + 35, lines, colour=MUTED)

    def arrow(self, x1, y1, x2, y2, label=None, dx=6, dy=-5, anchor="start"):
        self.items.append(
            f'<line x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}" stroke="{INK}" '
            f'stroke-width="1.4" marker-end="url(#head)"/>')
        if label:
            self.text((x1 + x2) / 2 + dx, (y1 + y2) / 2 + dy, label, size=11, anchor=anchor,
                      colour=MUTED)

    def render(self, height):
        head = (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
            f'viewBox="0 0 {WIDTH} {height}" font-family="{FONT}">\n'
            '<defs><marker id="head" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" '
            'markerHeight="7" orient="auto-start-reverse">'
            f'<path d="M0,0 L10,5 L0,10 z" fill="{INK}"/></marker></defs>\n'
            f'<rect width="{WIDTH}" height="{height}" fill="#ffffff"/>\n')
        return head + "\n".join(self.items) + "\n</svg>\n"


def floors(svg, top):
    """The libraries, each on the floors below it; returns the y under the drawing."""
    svg.text(24, top, "The floors: each library uses only those below it", size=16,
             weight="bold", anchor="start")
    y = top + 16
    svg.box(24, y, 250, 52, UI, "ui/  (korvane)", ["dialog 102, raw hex line, monitor"])
    svg.box(290, y, 200, 52, UI, "cli/  (korvane-cli)", ["meter commands from a shell"])
    svg.box(506, y, 200, 52, UI, "tools/", ["the simulated meter"])
    y += 72
    svg.box(24, y, 466, 52, ENGINE, "engine/  CSerialEngine",
            ["port, receive and send queues, worker threads, notifications"])
    y += 72
    svg.box(24, y, 200, 52, UI, "platform/dialog/", ["dialogs on Qt 6 (only Qt user)"])
    svg.box(240, y, 466, 52, COMM, "platform/comm/",
            ["comm API, lanes, POSIX serial device, DCB and termios, port list"])
    y += 72
    svg.box(24, y, 682, 52, WIN32, "platform/win32/",
            ["handles, threads, events, waits, window messages (no Qt)"])
    svg.box(730, top + 16, 206, 268, METER, "meter/", [
        "standard library only:", "frames and CRC, the", "command table, reply",
        "decision, hex text,", "what traffic means", "", "used by ui/, cli/",
        "and tools/"])
    return y + 52


def byte_way(svg, top):
    """Swim lanes, one a thread, with the steps of one reply in order."""
    svg.text(24, top, "A received byte's way (the tool's options: monitor thread, overlapped, "
             "receive queue)", size=16, weight="bold", anchor="start")
    lanes = [
        ("device", "the kernel's terminal", DEVICE),
        ("comm lanes", "platform/comm: a thread a kind", COMM),
        ("monitor thread", "engine worker", ENGINE),
        ("user-interface thread", "Qt event loop, the dialog", UI),
    ]
    lane_w, gap, pad = 222, 8, 10
    y0 = top + 16
    xs = [24 + i * (lane_w + gap) for i in range(len(lanes))]
    box_w = lane_w - 2 * pad
    steps = []

    def step(lane, y, h, title, lines):
        box = (xs[lane] + pad, y, box_w, h)
        steps.append((box, title, lines))
        return box

    def left(b, dy=0):
        return b[0], b[1] + b[3] / 2 + dy

    def right(b, dy=0):
        return b[0] + b[2], b[1] + b[3] / 2 + dy

    def below(b):
        return b[0] + b[2] / 2, b[1] + b[3]

    def above(b):
        return b[0] + b[2] / 2, b[1]

    b1 = step(0, y0 + 52, 60, "1. bytes arrive", ["the meter's reply in the", "tty's input buffer"])
    b2 = step(1, y0 + 52, 60, "2. wait lane", ["WaitCommEvent's job polls", "the device: EV_RXCHAR"])
    b3 = step(2, y0 + 140, 76, "3. the wait completes",
              ["its event wakes the", "monitor thread:", "HandleEvents(EV_RXCHAR)"])
    b4 = step(1, y0 + 244, 76, "4. read lane",
              ["ReadFile's job takes the", "bytes until 100 ms of", "silence on the line"])
    b5 = step(2, y0 + 244, 76, "5. receive queue",
              ["m_rxQueue (BlockBuffer,", "its own lock) takes", "the bytes read"])
    b6 = step(2, y0 + 348, 60, "6. window message", ["PostMessageA(owner,", "SPN_RECEIVE 1642)"])
    b7 = step(3, y0 + 348, 92, "7. the dialog's handler",
              ["a queued Qt event; takes", "chunks of at most 1023", "bytes out of m_rxQueue;",
               "meter/ decides the reply"])
    b8 = step(3, y0 + 468, 60, "8. shown", ["value beside the button,", "hex in the receive field"])
    height = b8[1] + b8[3] + 16 - y0

    for i, (name, what, colour) in enumerate(lanes):
        svg.rect(xs[i], y0, lane_w, height, colour, stroke=MUTED, radius=4)
        svg.text(xs[i] + lane_w / 2, y0 + 20, name, weight="bold")
        svg.text(xs[i] + lane_w / 2, y0 + 36, what, size=11, colour=MUTED)
    for box, title, lines in steps:
        svg.box(*box, "#ffffff", title, lines)

    svg.arrow(*right(b1), *left(b2))
    svg.arrow(*below(b2), *left(b3), "event set", dx=-12, dy=14, anchor="end")
    svg.arrow(*left(b3, 20), *right(b4, -20), "FillRxQueue", dx=-8, dy=-4, anchor="end")
    svg.arrow(*right(b4, 20), *left(b5, 20))
    svg.arrow(*below(b5), *above(b6))
    svg.arrow(*right(b6), *left(b7, -16))
    svg.arrow(*below(b7), *above(b8))
    # The handler reads the queue the monitor filled, under the queue's lock.
    hx, hy = b7[0] + 40, b7[1]
    qx, qy = right(b5)
    svg.items.append(
        f'<path d="M{hx},{hy} C{hx},{qy} {hx},{qy} {qx},{qy}" fill="none" stroke="{INK}" '
        f'stroke-width="1.2" stroke-dasharray="5 4" marker-end="url(#head)"/>')
    svg.lines(hx + 8, (qy + hy) / 2 - 2, ["takes the bytes,", "under the queue's lock"],
              size=11, anchor="start", colour=MUTED, step=14)
    svg.lines(24, y0 + height + 22, [
        "Workers never touch a window: they post, and the dialog takes the bytes on its own "
        "thread. Message boxes and",
        "other nested loops keep dispatching, so the handler may run while one is open."],
        size=12, anchor="start", colour=MUTED)
    return y0 + height + 44


def draw():
    svg = Svg()
    bottom = floors(svg, 32)
    bottom = byte_way(svg, bottom + 48)
    return svg.render(bottom + 8)


def main(argv):
    if argv not in ([], ["--check"]):
        print("usage: make_how_it_works.py [--check]", file=sys.stderr)
        return 2
    picture = draw()
    if argv == ["--check"]:
        try:
            with open(OUTPUT, encoding="utf-8") as f:
                committed = f.read()
        except OSError as error:
            print(f"{OUTPUT}: {error}", file=sys.stderr)
            return 1
        if committed != picture:
            print(f"{OUTPUT} differs from what {os.path.basename(__file__)} draws; run it",
                  file=sys.stderr)
            return 1
        return 0
    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(picture)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
