"""What the wlroots compositors' clients show and report, for the Wayland
tests: grim's PPM dumps and captures as RGB, wev filling an output (sway's
focused one, or the one a window rule of labwc or Wayfire fills), and the
PNG pictures swaybg shows.
"""

from __future__ import annotations

import re
import struct
import time
import zlib
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from . import base

if TYPE_CHECKING:
    from .wlroots import RandrOutputs, Sway

# How long a compositor or a client gets to become ready.
START_TIMEOUT = 20.0


def read_ppm(data: bytes) -> np.ndarray:
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    assert m, data[:40]
    w, h, top = (int(v) for v in m.groups())
    assert top == 255
    return np.frombuffer(data, np.uint8, w * h * 3, m.end()).reshape(h, w, 3)


def rgb_of(capture: bytes, width: int, height: int) -> np.ndarray:
    """A capture's pixels as height x width x 3 RGB, for comparing with grim."""
    pixels = np.frombuffer(capture, np.uint8).reshape(height, width, 4)
    return pixels[:, :, 2::-1]


class Wev(base.Wev):
    """wev's window, filling the focused output (fullscreen), logging every
    pointer motion (surface coordinates), button and key (with its symbol)."""

    def __init__(self, sway: Sway):
        self.sway = sway
        self.spawn(sway.env)
        self.view = sway.wait_for_view(self.proc.pid)
        sway.msg(f"[pid={self.proc.pid}] fullscreen enable")
        # Ready once wev has been told its fullscreen size and has answered
        # (it acknowledges each xdg_surface configure, then draws).
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            self.view = sway.wait_for_view(self.proc.pid)
            r = self.view["rect"]
            text = "".join(self.since(0))
            size = text.rfind(f"configure: width: {r['width']}; height: {r['height']}")
            if self.view.get("fullscreen_mode") == 1 and 0 <= size < text.rfind("xdg_surface] configure"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"wev did not go fullscreen: {self.view}")
            time.sleep(0.02)
        time.sleep(0.05)


def write_png(path: Path, rgb: np.ndarray) -> None:
    """An 8-bit RGB PNG of `rgb` (height x width x 3): a background that
    tells every pixel apart, for swaybg."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\0" + rgb[y].tobytes() for y in range(h))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def pattern(width: int, height: int, seed: int = 0) -> np.ndarray:
    """A picture whose neighbouring pixels all differ, and that differs
    from itself turned or mirrored."""
    y, x = np.mgrid[0:height, 0:width]
    return np.stack([(x + seed) & 255, (y * 3) & 255, ((x >> 8) * 64 + (y >> 8) * 16 + x * 7 + seed) & 255],
                    axis=-1).astype(np.uint8)


class WevOnOutput(Wev):
    """wev opened on the output holding the pointer, made to fill it by the
    compositor's window rule: ready once told the output's logical size and
    having answered."""

    def __init__(self, desk: RandrOutputs, output: dict):
        self.desk = desk
        self.spawn(desk.env)
        r = output["rect"]
        self.view = {"rect": r}
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            text = "".join(self.since(0))
            size = text.rfind(f"configure: width: {r['width']}; height: {r['height']}")
            if 0 <= size < text.rfind("xdg_surface] configure"):
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"wev did not fill {output['name']}: {text[-2000:]}")
            time.sleep(0.02)
        time.sleep(0.1)
