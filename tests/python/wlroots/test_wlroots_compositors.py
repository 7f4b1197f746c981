"""The Wayland backend on the wlroots compositors besides sway (labwc,
Wayfire): the same protocols, so the same checks as on sway, against each
compositor's own account of its outputs (wlr-randr), grim's pictures and
what wev and foot receive. Two outputs, one left of and above the other."""

from __future__ import annotations

import re
import subprocess
import time

import numpy as np
import pytest

from desktops import wlroots, x11
from desktops.wlroots import COMPOSITORS, WevOnOutput, needs
from test_wayland import (SHIFT_B_THEN_A, by_position, expected_monitors, landings, layout_size,
                          left_then_right_click, shift_b_then_a, typed_into_foot)


def base_outputs() -> list[wlroots.Output]:
    return [wlroots.Output("HEADLESS-1", "1280x720", (0, 0)),
            wlroots.Output("HEADLESS-2", "800x600", (-800, -600))]


@pytest.fixture(scope="module", params=[pytest.param(kind, marks=needs(kind), id=name)
                                        for name, kind in COMPOSITORS.items()])
def desk(request):
    with request.param(base_outputs()) as d:
        yield d


@pytest.fixture
def module(desk):
    remote = x11.ModuleProcess(desk.env)
    yield remote
    remote.close()


def configure(desk, **changes: dict) -> None:
    """base_outputs(), then `changes` (output name with '-' as '_' ->
    Output fields)."""
    outputs = base_outputs()
    for o in outputs:
        for field, value in changes.get(o.name.replace("-", "_"), {}).items():
            setattr(o, field, value)
    desk.configure(outputs)


def version(program: str) -> tuple[int, ...]:
    out = subprocess.run([program, "--version"], capture_output=True, text=True).stdout
    m = re.search(r"(\d+)\.(\d+)(?:\.(\d+))?", out)
    return tuple(int(v) for v in m.groups() if v is not None) if m else ()


# What grim's pictures are exact for: the whole layout with every output at
# one integer scale; each output alone with mixed integer scales (grim
# resamples the layout then); neither at a fractional scale, where grim
# blends an output's edge rows with what lies beside them (there only the
# monitors are checked, and the moves below land on every pixel).
LAYOUT_CASES = {
    "scale 1": ({}, "layout"),
    "both at scale 2": ({"HEADLESS_1": {"scale": 2}, "HEADLESS_2": {"scale": 2}}, "layout"),
    "mixed scales": ({"HEADLESS_2": {"scale": 2}}, "outputs"),
    "both at scale 1.5": ({"HEADLESS_1": {"scale": 1.5}, "HEADLESS_2": {"scale": 1.5}}, None),
    "one turned by 90, one flipped": ({"HEADLESS_1": {"transform": "flipped-180"},
                                       "HEADLESS_2": {"transform": "90"}}, "layout"),
}


@pytest.mark.parametrize("changes, exact", LAYOUT_CASES.values(), ids=LAYOUT_CASES.keys())
def test_monitors_and_capture_are_the_compositors(desk, module, changes, exact):
    configure(desk, **changes)
    expected = expected_monitors(desk.outputs_json())
    monitors = module.get_monitors()
    assert by_position(monitors) == by_position(expected.values())
    assert sum(m["is_primary"] for m in monitors) == 1
    x0, y0, width, height = layout_size(monitors)
    capture = module.capture_all()
    assert len(capture) == width * height * 4
    ours = wlroots.rgb_of(capture, width, height)
    if exact == "layout":
        assert np.array_equal(desk.grim(), ours)
    covered = np.zeros((height, width), bool)
    for name, m in expected.items():
        rows = slice(m["y"] - y0, m["y"] - y0 + m["height"])
        columns = slice(m["x"] - x0, m["x"] - x0 + m["width"])
        if exact:
            assert np.array_equal(ours[rows, columns], desk.grim("-o", name)), name
        covered[rows, columns] = True
    assert not ours[~covered].any()


MOVE_CASES = {
    "scale 1": {},
    "HEADLESS-2 at scale 2": {"HEADLESS_2": {"scale": 2}},
    "both at scale 1.5": {"HEADLESS_1": {"scale": 1.5}, "HEADLESS_2": {"scale": 1.5}},
}


def open_wev(desk, module, monitor: dict, output: dict) -> WevOnOutput:
    desk.focus(module, monitor["x"] + monitor["width"] // 2, monitor["y"] + monitor["height"] // 2)
    return WevOnOutput(desk, output)


@pytest.mark.parametrize("changes", MOVE_CASES.values(), ids=MOVE_CASES.keys())
def test_moves_land_on_the_pixel_asked_for_on_every_output(desk, module, changes):
    configure(desk, **changes)
    outputs = desk.outputs_json()
    expected = expected_monitors(outputs)
    # labwc 0.20 keeps the pointer off an output's last physical column and
    # row at a scale other than 1: the compositor's clamp, which no client
    # gets past (sway and Wayfire on the same wlroots reach them).
    clamps = desk.name == "labwc" and version("labwc") >= (0, 20)
    unreached = []
    for o in outputs:
        monitor = expected[o["name"]]
        wev = open_wev(desk, module, monitor, o)
        try:
            w, h = monitor["width"], monitor["height"]
            for (px, py), landed, seen in landings(module, wev, monitor, o):
                if clamps and o["scale"] != 1 and (px == w - 1 or py == h - 1) and landed != (px, py):
                    unreached.append((o["name"], (px, py), landed))
                    continue
                assert landed == (px, py), (o["name"], px, py, *seen)
        finally:
            wev.close()
    if unreached:
        pytest.xfail(f"labwc 0.20 clamps the pointer off the last column and row: {unreached}")


def test_buttons_and_keys_reach_the_window_under_the_pointer(desk, module):
    configure(desk)
    outputs = desk.outputs_json()
    expected = expected_monitors(outputs)
    output = next(o for o in outputs if o["name"] == "HEADLESS-1")
    wev = open_wev(desk, module, expected["HEADLESS-1"], output)
    try:
        mark = left_then_right_click(module, wev)
        assert wev.buttons(mark, 4) == [("272", "pressed"), ("272", "released"), ("273", "pressed"),
                                        ("273", "released")]
        assert shift_b_then_a(module, wev) == SHIFT_B_THEN_A
    finally:
        wev.close()


def test_a_command_typed_into_a_shell_in_foot_runs(desk, module):
    configure(desk)
    module.move_mouse_abs(640, 360)
    # The window mapped and focused, the shell's prompt shown.
    assert typed_into_foot(desk, module, lambda foot: time.sleep(1.0)) == "42_typed\n"
