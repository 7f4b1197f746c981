"""Captures on KDE Plasma through KWin's ScreenShot2 interface, against a
stand-in of ours for KWin's session-bus side (kwin_standin.py): KWin needs
OpenGL to take a screenshot, which a machine without a render node lacks.
The outputs are a real compositor's (headless sway), the pictures the
stand-in's pattern; each capture is compared pixel for pixel.

The stand-in answers as KWin does (metadata in the reply, the pixels in the
pipe afterwards), in each pixel format KWin sends, with strides longer than
a row (odd ones too), at scale 2, or badly: a pipe that ends early, a
stride shorter than a row, another type, no answer at all, and the refusals
KWin gives (NoAuthorized to a program not granted, Cancelled without
OpenGL), which must give black at once with monitors and input unharmed."""

from __future__ import annotations

import os
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest

from desktops import kde, wlroots, x11
from desktops.wlroots import Output

pytestmark = [kde.needs_standin, wlroots.needs_sway]


def pattern(left: int, top: int, width: int, height: int) -> np.ndarray:
    """B, G, R of kwin_standin.pattern_pixel over a rectangle."""
    xs = (np.arange(left, left + width) & 0xFFFF)[None, :]
    ys = (np.arange(top, top + height) & 0xFFFF)[:, None]
    out = np.zeros((height, width, 3), np.uint8)
    out[:, :, 2] = xs & 255
    out[:, :, 1] = ys & 255
    out[:, :, 0] = ((xs >> 8) & 15) << 4 | ((ys >> 8) & 15)
    return out


def expected(screen: dict, outputs: dict[str, list[int]]) -> np.ndarray:
    left, top, width, height = screen
    out = np.zeros((height, width, 3), np.uint8)
    for x, y, w, h in outputs.values():
        out[y - top:y - top + h, x - left:x - left + w] = pattern(x, y, w, h)
    return out


@pytest.fixture(scope="module")
def standin():
    folder = Path(tempfile.mkdtemp(prefix="melvora-kwin-standin-"))
    s = kde.StandIn(folder)
    yield s
    s.close()


# Two layouts: one scale (a single picture of the workspace serves), and
# scales 1 and 2 (a picture per output, placed by the largest scale).
LAYOUTS = {
    "one scale": ([Output("HEADLESS-1", "1280x720", (0, 0)), Output("HEADLESS-2", "1024x768", (1280, 0))],
                  {"HEADLESS-1": [0, 0, 1280, 720], "HEADLESS-2": [1280, 0, 1024, 768]}),
    "scales 1 and 2": ([Output("HEADLESS-1", "1280x720", (0, 0)),
                        Output("HEADLESS-2", "1280x720", (1280, 0), scale=2)],
                       {"HEADLESS-1": [0, 0, 1280, 720], "HEADLESS-2": [2560, 0, 1280, 720]}),
}


@pytest.fixture(scope="module", params=list(LAYOUTS))
def desk(request, standin):
    outputs, placed = LAYOUTS[request.param]
    with wlroots.Sway(outputs) as sway:
        env = dict(sway.env, DBUS_SESSION_BUS_ADDRESS=standin.bus.address, MELVORA_CORE_BACKEND="kde")
        module = x11.ModuleProcess(env)
        try:
            yield request.param, module, placed
        finally:
            module.close()


def screen_of(module) -> list[int]:
    monitors = module.get_monitors()
    left = min(m["x"] for m in monitors)
    top = min(m["y"] for m in monitors)
    right = max(m["x"] + m["width"] for m in monitors)
    bottom = max(m["y"] + m["height"] for m in monitors)
    return [left, top, right - left, bottom - top]


def capture(module, screen) -> np.ndarray:
    data = module.capture_all()
    return np.frombuffer(data, np.uint8).reshape(screen[3], screen[2], 4)[:, :, :3]


GOOD = [
    # KWin's OpenGL screenshots of outputs and areas.
    {"format": 16},
    # Its window screenshots' format, and the 32-bit words of its software
    # renderer (both premultiplied, which an opaque screen does not change).
    {"format": 18},
    {"format": 6, "pad": 4},
    {"format": 4},
    # Strides longer than a row, odd ones included; rows must start where the
    # stride says and the padding must not show.
    {"format": 16, "pad": 3},
    {"format": 5, "pad": 1021},
    # The pixels written before the reply is sent.
    {"format": 16, "order": "pixels-first"},
]


@pytest.mark.parametrize("settings", GOOD, ids=lambda s: "-".join(f"{k}={v}" for k, v in s.items()))
def test_captures_are_the_pictures_placed(desk, standin, settings):
    name, module, placed = desk
    screen = screen_of(module)
    monitors = sorted((m["x"], m["y"], m["width"], m["height"]) for m in module.get_monitors())
    assert monitors == sorted(tuple(r) for r in placed.values())
    left, top = screen[0], screen[1]
    standin.configure(outputs=placed, workspace=screen, **settings)
    got = capture(module, screen)
    want = expected(screen, placed)
    bad = np.argwhere(np.any(got != want, axis=2))
    assert len(bad) == 0, (f"{len(bad)} pixels differ, first at {bad[0][::-1] + (left, top)}: "
                           f"{got[tuple(bad[0])]} != {want[tuple(bad[0])]}")
    calls = standin.calls()
    # Device pixels, without the cursor: one picture of the workspace at one
    # scale, one per output otherwise.
    if name == "one scale":
        assert [c["method"] for c in calls] == ["CaptureWorkspace"]
    else:
        assert sorted(c["name"] for c in calls) == sorted(placed)
    for c in calls:
        assert c["options"].get("native-resolution") is True
        assert c["options"].get("include-cursor") is False


BROKEN = [
    {"short": 1000},
    {"short": 0},
    {"stride_change": -4},  # a stride shorter than a row
    {"type": "png"},
    {"format": 3},  # a format KWin never sends (Mono)
    {"size": [5000, 5000]},  # more than the pipe will ever hold
    {"stride": 2**32 - 1},  # rows no memory holds
]


def black_capture(desk, standin, **settings) -> float:
    """How long a capture took with the stand-in set so, checking that it
    came back black."""
    _, module, placed = desk
    screen = screen_of(module)
    standin.configure(outputs=placed, workspace=screen, **settings)
    started = time.monotonic()
    got = capture(module, screen)
    elapsed = time.monotonic() - started
    assert not got.any()
    return elapsed


@pytest.mark.parametrize("settings", BROKEN, ids=lambda s: "-".join(f"{k}={v}" for k, v in s.items()))
def test_bad_pictures_give_black(desk, standin, settings):
    assert black_capture(desk, standin, **settings) < 10


@pytest.mark.parametrize("answer", ["NoAuthorized", "Cancelled"])
def test_refusals_give_black_at_once_and_the_rest_works(desk, standin, answer):
    _, module, placed = desk
    elapsed = black_capture(desk, standin, answer=answer)
    assert elapsed < 1.0, elapsed
    # One call: every other would be refused alike.
    assert len(standin.calls()) == 1
    assert sorted((m["x"], m["y"], m["width"], m["height"]) for m in module.get_monitors()) == \
        sorted(tuple(r) for r in placed.values())
    # No EIS here: input goes nowhere, without an error.
    module.move_mouse_abs(10, 10)
    module.press_key(0x41)


def test_no_answer_gives_black_after_a_deadline(desk, standin):
    elapsed = black_capture(desk, standin, answer="silent")
    assert elapsed < 10, elapsed
    assert len(standin.calls()) == 1
