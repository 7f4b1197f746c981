"""What the X clients show and report, for the X11 tests: the pointer as
xdotool reads it, xwd dumps decoded, windows found and measured (xdotool,
xwininfo), xev's log read back as events, an xterm showing a text and the
needle cut from it.
"""

from __future__ import annotations

import re
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from .base import stop_process

if TYPE_CHECKING:
    from .x11 import XServer


def pointer_location(server: XServer) -> tuple[int, int]:
    """The pointer's root-window position, as xdotool reads it."""
    out = server.run("xdotool", "getmouselocation")
    m = re.match(r"x:(-?\d+) y:(-?\d+)", out)
    assert m, out
    return int(m.group(1)), int(m.group(2))


@dataclass
class XwdImage:
    width: int
    height: int
    bgr: np.ndarray  # height x width x 3, uint8


def _scale(values: np.ndarray, mask: int) -> np.ndarray:
    """A field's 8-bit value as X servers compute it for TrueColor."""
    shift = (mask & -mask).bit_length() - 1
    top = mask >> shift
    v = ((values & mask) >> shift).astype(np.uint64)
    return ((v * 65535 // top) >> 8).astype(np.uint8)


def read_xwd(data: bytes) -> XwdImage:
    """Decodes an xwd dump (ZPixmap; through the colormap it carries, field
    by field for TrueColor and DirectColor; TrueColor without one through its
    masks) into 8-bit B, G, R."""
    header = np.frombuffer(data, ">u4", 25)
    (header_size, version, pixmap_format, depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, visual_class, red_mask,
     green_mask, blue_mask, _bits_per_rgb, _entries, ncolors) = (int(v) for v in header[:20])
    assert version == 7 and pixmap_format == 2, (version, pixmap_format)
    colors = np.frombuffer(
        data, np.dtype([("pixel", ">u4"), ("r", ">u2"), ("g", ">u2"), ("b", ">u2"),
                        ("flags", "u1"), ("pad", "u1")]),
        ncolors, header_size)
    start = header_size + 12 * ncolors
    raw = np.frombuffer(data, np.uint8, bytes_per_line * height, start).reshape(height, bytes_per_line)
    nbytes = bits_per_pixel // 8
    assert bits_per_pixel in (8, 16, 24, 32), bits_per_pixel  # 24: packed, as with a Wine window
    rows = raw[:, : width * nbytes].reshape(height, width, nbytes).astype(np.uint32)
    order = range(nbytes) if byte_order == 1 else reversed(range(nbytes))  # 1: MSBFirst
    pixels = np.zeros((height, width), np.uint32)
    for i in order:
        pixels = (pixels << 8) | rows[:, :, i]
    bgr = np.empty((height, width, 3), np.uint8)
    if visual_class == 4 and not ncolors:  # TrueColor without its map
        bgr[..., 0] = _scale(pixels, blue_mask)
        bgr[..., 1] = _scale(pixels, green_mask)
        bgr[..., 2] = _scale(pixels, red_mask)
    elif visual_class in (4, 5):
        # TrueColor and DirectColor: each field indexes the map on its own. A
        # TrueColor map holds the server's own value of every field, which is
        # what a screenshot shows (5-bit 3 is 24, not 3 * 255 / 31 rounded).
        for k, (mask, channel) in enumerate([(blue_mask, "b"), (green_mask, "g"), (red_mask, "r")]):
            shift = (mask & -mask).bit_length() - 1
            table = np.zeros((mask >> shift) + 1, np.uint8)
            table[(colors["pixel"] & mask) >> shift] = colors[channel] >> 8
            bgr[..., k] = table[(pixels & mask) >> shift]
    else:
        table = np.zeros((1 << depth, 3), np.uint8)
        table[colors["pixel"], 0] = colors["b"] >> 8
        table[colors["pixel"], 1] = colors["g"] >> 8
        table[colors["pixel"], 2] = colors["r"] >> 8
        bgr[:] = table[pixels]
    return XwdImage(width, height, bgr)


def xwd(server: XServer, *target: str) -> XwdImage:
    """An independent screenshot: `xwd -root` or `xwd -id WINDOW`."""
    out = subprocess.run(
        ["xwd", "-silent", *(target or ("-root",))], env=server.env, capture_output=True,
        timeout=30, check=True,
    ).stdout
    return read_xwd(out)


def stable_root(server: XServer, timeout: float = 10.0) -> XwdImage:
    """`xwd -root` once two dumps in a row agree: clients have drawn."""
    last = xwd(server)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = xwd(server)
        if np.array_equal(now.bgr, last.bgr):
            return now
        last = now
    raise AssertionError("the screen kept changing")


def bgr_of(capture: bytes, width: int, height: int) -> np.ndarray:
    """A capture's pixels as height x width x 3 B, G, R, as read_xwd gives them."""
    assert len(capture) == width * height * 4
    return np.frombuffer(capture, np.uint8).reshape(height, width, 4)[..., :3]


def wait_for_window(server: XServer, name: str, timeout: float = 15.0) -> str:
    """The id of the first visible window whose name matches."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = server.run("xdotool", "search", "--onlyvisible", "--name", name, check=False)
        if out.split():
            return out.split()[0]
        time.sleep(0.05)
    raise AssertionError(f"no window named {name!r} appeared")


def window_geometry(server: XServer, window: str) -> tuple[int, int, int, int]:
    """Where a window's inside (without its border) is on the root window,
    and its size, per xwininfo (whose corner is the border's)."""
    out = server.run("xwininfo", "-id", window)
    get = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))  # noqa: E731
    border = get("Border width")
    return (get("Absolute upper-left X") + border, get("Absolute upper-left Y") + border,
            get("Width"), get("Height"))


@dataclass
class XevEvent:
    kind: str
    root: tuple[int, int] | None = None
    button: int | None = None
    keysym: str | None = None
    lines: list[str] = field(default_factory=list)


class XevWindow:
    """An xev window; its log read back as events."""

    def __init__(self, server: XServer, log: Path, x: int, y: int, w: int = 200, h: int = 150):
        self.log = log
        self.geometry = (x, y, w, h)
        self._out = open(log, "wb")
        self.proc = server.spawn(
            "xev", "-name", "melvora-xev", "-geometry", f"{w}x{h}+{x}+{y}",
            "-event", "keyboard", "-event", "button", "-event", "structure",
            stdout=self._out,
        )
        self._taken = 0
        self.window = wait_for_window(server, "melvora-xev")
        # The window is mapped; wait until xev has logged it (its MapNotify).
        self.wait_for(lambda evs: any(e.kind == "MapNotify" for e in evs))

    def events(self) -> list[XevEvent]:
        events: list[XevEvent] = []
        for line in self.log.read_text(errors="replace").splitlines():
            if line and not line[0].isspace():
                events.append(XevEvent(line.split(" ", 1)[0], lines=[line]))
                continue
            if not events:
                continue
            e = events[-1]
            e.lines.append(line)
            if m := re.search(r"root:\((-?\d+),(-?\d+)\)", line):
                e.root = (int(m.group(1)), int(m.group(2)))
            if m := re.search(r"\bbutton (\d+)", line):
                e.button = int(m.group(1))
            if m := re.search(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)", line):
                e.keysym = m.group(1)
        return events

    def input_events(self) -> list[XevEvent]:
        kinds = {"ButtonPress", "ButtonRelease", "KeyPress", "KeyRelease"}
        return [e for e in self.events() if e.kind in kinds]

    def wait_for(self, done, timeout: float = 10.0) -> list[XevEvent]:
        deadline = time.monotonic() + timeout
        while True:
            events = self.events()
            if done(events):
                return events
            if time.monotonic() > deadline:
                raise AssertionError(
                    "xev did not log what was expected:\n"
                    + "\n".join(e.lines[0] for e in events)
                )
            time.sleep(0.02)

    def take_input(self, count: int, timeout: float = 10.0) -> list[XevEvent]:
        """The next `count` input events (buttons, keys) xev logs."""
        start = self._taken
        events = self.wait_for(lambda _: len(self.input_events()) >= start + count, timeout)
        self._taken += count
        return self.input_events()[start : start + count]

    def close(self) -> None:
        stop_process(self.proc)
        self._out.close()


XTERM_BG = (0x12, 0x34, 0x56)  # r, g, b


def start_xterm(server: XServer, x: int, y: int, text: str, title: str = "melvora-xterm"):
    """An xterm showing `text` at (x, y) of the root window (there is no
    window manager to move it); returns the process and its window id."""
    proc = server.spawn(
        "xterm", "-T", title, "-geometry", f"40x8+{x}+{y}", "-bg", "#%02x%02x%02x" % XTERM_BG,
        "-fg", "#f0e68c", "-e", "sh", "-c", f"printf '{text}'; exec sleep 600",
    )
    return proc, wait_for_window(server, title)


@dataclass
class Needle:
    data: bytes  # B, G, R, X
    width: int
    height: int
    root_position: tuple[int, int]  # where its top-left pixel is on the root window


def needle_from_window(server: XServer, window: str, background: tuple[int, int, int]) -> Needle:
    """Cuts, from an xwd dump of the window, the box around everything not
    in the background colour (an xterm's text and cursor)."""
    stable_root(server)
    image = xwd(server, "-nobdrs", "-id", window)
    bgr_background = np.array(background[::-1], np.uint8)
    ink = np.any(image.bgr != bgr_background, axis=2)
    rows, cols = np.nonzero(ink)
    assert rows.size, "the window shows nothing but its background"
    top, bottom, left, right = rows.min(), rows.max() + 1, cols.min(), cols.max() + 1
    cut = image.bgr[top:bottom, left:right]
    bgra = np.zeros(cut.shape[:2] + (4,), np.uint8)
    bgra[..., :3] = cut
    wx, wy, _, _ = window_geometry(server, window)
    return Needle(bgra.tobytes(), int(right - left), int(bottom - top), (wx + int(left), wy + int(top)))
