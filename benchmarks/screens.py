"""Deterministic test screens for the benchmarks: UI-like screenshots and noise.

A UI screen is a light desktop covered by windows: title bars, white content
areas with lines of small dark glyphs, buttons with labels, coloured icons,
and a taskbar. White is the dominant colour, as on most real screens. Every
screen carries, near its bottom-right corner, a button and an icon with white
around it: the needles of the benchmark are cut from there, so that a search
in reading order has to cover nearly the whole screen before it finds them.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

WHITE = (255, 255, 255)
DESKTOP = (96, 72, 24)  # B, G, R
FRAME = (160, 160, 160)
TEXT = (30, 30, 30)
BUTTON = (225, 225, 225)


@dataclass
class Screen:
    name: str
    pixels: np.ndarray  # height x width x 4, uint8, B G R X
    button: tuple  # (x, y, w, h) of a unique labelled button
    icon: tuple  # (x, y, w, h) of a unique icon with white around it
    title: tuple | None = None  # (x, y) of the last window's title bar, left end

    @property
    def width(self):
        return self.pixels.shape[1]

    @property
    def height(self):
        return self.pixels.shape[0]


def _glyphs(rng, count=64, w=7, h=11):
    """Random stroke glyphs: a few horizontal and vertical 1-pixel strokes."""
    glyphs = np.zeros((count, h, w), dtype=bool)
    for g in glyphs:
        for _ in range(rng.integers(2, 5)):
            if rng.random() < 0.5:
                y = rng.integers(1, h - 1)
                x0, x1 = sorted(rng.integers(0, w, 2))
                g[y, x0 : x1 + 1] = True
            else:
                x = rng.integers(0, w)
                y0, y1 = sorted(rng.integers(1, h - 1, 2))
                g[y0 : y1 + 1, x] = True
    return glyphs


class _Painter:
    def __init__(self, width, height, seed):
        self.rng = np.random.default_rng(seed)
        self.img = np.zeros((height, width, 4), dtype=np.uint8)
        self.img[:, :, :3] = DESKTOP
        self.img[:, :, 3] = 255
        self.glyphs = _glyphs(self.rng)
        self.windows = []

    def rect(self, x, y, w, h, colour):
        self.img[y : y + h, x : x + w, :3] = colour

    def text(self, x, y, max_w, colour=TEXT):
        """A line of glyphs with word gaps; returns the x after it."""
        gx = x
        while gx + 7 <= x + max_w:
            if self.rng.random() < 0.15:
                gx += 4
                continue
            g = self.glyphs[self.rng.integers(0, len(self.glyphs))]
            area = self.img[y : y + 11, gx : gx + 7, :3]
            area[g] = colour
            gx += 8
        return gx

    def button(self, x, y, w, h):
        self.rect(x, y, w, h, FRAME)
        self.rect(x + 1, y + 1, w - 2, h - 2, BUTTON)
        self.text(x + 6, y + (h - 11) // 2, w - 12)

    def icon(self, x, y, size=16):
        palette = self.rng.integers(0, 256, (4, 3))
        pick = self.rng.integers(0, 4, (size // 4, size // 4))
        block = np.kron(pick, np.ones((4, 4), dtype=int))
        self.img[y : y + size, x : x + size, :3] = palette[block]

    def window(self, x, y, w, h):
        self.windows.append((x, y, w, h))
        self.rect(x, y, w, h, FRAME)
        # Title bar: a horizontal gradient with the title in white.
        ramp = np.linspace(0, 1, w - 2)[:, None]
        bar = (1 - ramp) * np.array([180, 110, 40]) + ramp * np.array([230, 180, 120])
        self.img[y + 1 : y + 29, x + 1 : x + w - 1, :3] = bar.astype(np.uint8)[None]
        self.text(x + 8, y + 9, min(300, w - 80), WHITE)
        self.rect(x + 1, y + 29, w - 2, h - 30, WHITE)
        cy = y + 40
        while cy + 30 < y + h:
            kind = self.rng.random()
            if kind < 0.6:
                self.text(x + 12, cy, int(self.rng.integers(w // 3, w - 24)))
                cy += 18
            elif kind < 0.8:
                bx = x + 12
                while bx + 90 < x + w - 12 and self.rng.random() < 0.7:
                    self.button(bx, cy, 80, 24)
                    bx += 92
                cy += 32
            else:
                ix = x + 12
                while ix + 16 < x + w - 12 and self.rng.random() < 0.8:
                    self.icon(ix, cy)
                    ix += 24
                cy += 24


def ui_screen(width, height, seed=1):
    p = _Painter(width, height, seed)
    # Windows tiled over the desktop with small gaps, some overlapping.
    y = 10
    while y < height - 150:
        x = 10
        wh = int(p.rng.integers(300, 520))
        while x < width - 200:
            ww = int(p.rng.integers(400, 900))
            ww = min(ww, width - 10 - x)
            p.window(x, y, ww, min(wh, height - 60 - y))
            x += ww + int(p.rng.integers(4, 40))
        y += wh + int(p.rng.integers(4, 30))
    # Taskbar.
    p.rect(0, height - 40, width, 40, (48, 48, 48))
    for ix in range(8, width // 3, 40):
        p.icon(ix, height - 32, 24)
    # The needles' home: a clean white panel near the bottom-right corner,
    # with a labelled button and an icon that has 16 pixels of white around it.
    px, py = width - 260, height - 150
    p.rect(px, py, 240, 100, WHITE)
    p.button(px + 10, py + 10, 96, 26)
    p.icon(px + 150, py + 30)
    # A window title for the wide title needle: in the bottom row of windows,
    # the rightmost whose title's left end stays clear of the panel.
    last_row = max(y for _, y, _, _ in p.windows)
    wx, wy = max((x, y) for x, y, w, _ in p.windows if y == last_row and x + 210 <= min(x + w, px))
    return Screen(f"ui {width}x{height}", p.img, (px + 6, py + 6, 104, 34), (px + 150, py + 30, 16, 16),
                  (wx + 4, wy + 1))


def noise_screen(width, height, seed=2):
    rng = np.random.default_rng(seed)
    img = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    return Screen(f"noise {width}x{height}", img, (width - 90, height - 70, 50, 40), None)


def crop(img, x, y, w, h):
    return np.ascontiguousarray(img[y : y + h, x : x + w])


@dataclass
class Case:
    """One needle on one screen. `expected` is the first match in reading order
    (haystack pixels), or None. `region` is find_image's region (left, top,
    right, bottom); locate_all, which takes no region, then searches the rows
    or the columns of that strip as a haystack of their own."""

    label: str
    needle: np.ndarray
    expected: tuple | None
    region: tuple | None = None


def _absent(needle):
    """The needle with a 2x2 block in its middle altered: found nowhere."""
    out = needle.copy()
    h, w = out.shape[:2]
    out[h // 2 : h // 2 + 2, w // 2 : w // 2 + 2, :3] ^= 0x80
    return out


def _size(needle):
    return f"{needle.shape[1]}x{needle.shape[0]}"


def cases(screen):
    """The needles of the benchmark, each a Case.

    present / absent: a labelled button near the bottom-right corner (noise:
    a block there), so a search in reading order covers nearly the whole
    screen; absent is the same with a 2x2 block altered. adversarial (UI): an
    icon padded with 16 pixels of the dominant white, so every position passes
    the needle's first rows. small: 16 and 32 pixels wide, present near the
    end. wide: 200x50, present and absent. title (UI): 200x50 across a window's
    title bar and the top of its content, present and absent: the title bar's
    gradient recurs in every window, nearly within a tolerance of 25, so its
    pixels pass often and together. row strip / column strip: the
    present needle in a region only 8 pixels taller (or wider) than itself.
    """
    bx, by, bw, bh = screen.button
    button = crop(screen.pixels, bx, by, bw, bh)
    w, h = screen.width, screen.height
    out = [Case(f"present {_size(button)}", button, (bx, by)),
           Case(f"absent {_size(button)}", _absent(button), None)]
    if screen.icon is not None:
        ix, iy, iw, ih = screen.icon
        pad = 16
        out.append(Case("adversarial 48x48", crop(screen.pixels, ix - pad, iy - pad, iw + 2 * pad, ih + 2 * pad),
                        (ix - pad, iy - pad)))
        out.append(Case("small 16x16", crop(screen.pixels, ix, iy, iw, ih), (ix, iy)))
        out.append(Case("small 32x32", crop(screen.pixels, ix - 8, iy - 8, iw + 16, ih + 16), (ix - 8, iy - 8)))
        wx, wy = bx, by  # the button, the icon and the panel's white around them
    else:
        out.append(Case("small 16x16", crop(screen.pixels, w - 40, h - 30, 16, 16), (w - 40, h - 30)))
        wx, wy = w - 260, h - 80
    wide = crop(screen.pixels, wx, wy, 200, 50)
    out += [Case("wide 200x50", wide, (wx, wy)), Case("wide absent 200x50", _absent(wide), None)]
    if screen.title is not None:
        tx, ty = screen.title
        title = crop(screen.pixels, tx, ty, 200, 50)
        out += [Case("title 200x50", title, (tx, ty)), Case("title absent 200x50", _absent(title), None)]
    out.append(Case(f"present {_size(button)} row strip", button, (bx, by), (0, by - 4, w, by + bh + 4)))
    out.append(Case(f"present {_size(button)} column strip", button, (bx, by), (bx - 4, 0, bx + bw + 4, h)))
    return out
