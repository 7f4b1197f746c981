"""The Wayland backend on a real wlroots compositor: a headless sway with two
outputs, one left of and above the other (negative coordinates), checked
against sway's own account (swaymsg), its screenshots (grim) and what its
clients receive (wev, foot). The module runs in a process of its own with
the compositor's environment and no DISPLAY."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest

from desktops import wl_keyboard, wlroots, x11

pytestmark = wlroots.needs_sway

VK_SHIFT, VK_A, VK_B, VK_RETURN = 0x10, 0x41, 0x42, 0x0D
KEYUP = 2


# The two outputs every test starts from: HEADLESS-1 is primary (its corner
# is the layout's origin), HEADLESS-2 lies left of and above it.
def base_outputs() -> list[wlroots.Output]:
    return [wlroots.Output("HEADLESS-1", "1280x720", (0, 0), colour="#204060"),
            wlroots.Output("HEADLESS-2", "800x600", (-800, -600), colour="#802010")]


@pytest.fixture(scope="module")
def sway():
    with wlroots.Sway(base_outputs()) as s:
        # A background that tells every pixel apart, drawn unscaled.
        background = s.runtime / "pattern.png"
        wlroots.write_png(background, wlroots.pattern(1280, 1280))
        os.chmod(background, 0o644)
        s.background = background
        yield s


def configure(sway: wlroots.Sway, **changes: str) -> None:
    """Sets every output as base_outputs() has it, then `changes` (output
    name with '-' as '_' -> extra output settings), and waits until sway
    reports it."""
    for o in base_outputs():
        x, y = o.position
        sway.msg(f"output {o.name} mode {o.mode} position {x} {y} scale 1 transform normal "
                 f"bg {sway.background} center")
    for name, setting in changes.items():
        sway.msg(f"output {name.replace('_', '-')} {setting}")
    sway.settle()  # swaybg redraws at the new size


@pytest.fixture
def module(sway):
    remote = x11.ModuleProcess(sway.env)
    yield remote
    remote.close()


def layout_size(monitors: list[dict]) -> tuple[int, int, int, int]:
    x0 = min(m["x"] for m in monitors)
    y0 = min(m["y"] for m in monitors)
    x1 = max(m["x"] + m["width"] for m in monitors)
    y1 = max(m["y"] + m["height"] for m in monitors)
    return x0, y0, x1 - x0, y1 - y0


def expected_monitors(outputs: list[dict]) -> dict[str, dict]:
    """The monitors the documented rule makes of sway's outputs, by name:
    each placed at its logical position times the largest scale, with its
    size in physical pixels; the one at the logical origin is primary."""
    scale = max(o["scale"] for o in outputs)
    origin = next((o for o in outputs if o["rect"]["x"] == o["rect"]["y"] == 0), outputs[0])
    out = {}
    for o in outputs:
        r = o["rect"]
        out[o["name"]] = {
            "x": round(r["x"] * scale) - round(origin["rect"]["x"] * scale),
            "y": round(r["y"] * scale) - round(origin["rect"]["y"] * scale),
            "width": round(r["width"] * o["scale"]), "height": round(r["height"] * o["scale"]),
            "is_primary": int(o is origin)}
    return out


def by_position(monitors) -> list[dict]:
    return sorted(monitors, key=lambda m: (m["x"], m["y"]))


MONITOR_CASES = {
    "scale 1": {},
    "the other output at the origin": {"HEADLESS_1": "position 800 600", "HEADLESS_2": "position 0 0"},
    "mixed scales": {"HEADLESS_2": "scale 2"},
    "fractional scale": {"HEADLESS_1": "scale 1.5", "HEADLESS_2": "scale 1.5"},
}


@pytest.mark.parametrize("changes", MONITOR_CASES.values(), ids=MONITOR_CASES.keys())
def test_monitors_are_sways_outputs(sway, module, changes):
    configure(sway, **changes)
    expected = expected_monitors(sway.outputs_json())
    got = module.get_monitors()
    assert by_position(got) == by_position(expected.values())
    assert sum(m["is_primary"] for m in got) == 1
    if not changes:
        assert by_position(got) == [
            {"x": -800, "y": -600, "width": 800, "height": 600, "is_primary": 0},
            {"x": 0, "y": 0, "width": 1280, "height": 720, "is_primary": 1}]


# Layouts, and whether every output has the same scale: then the whole
# capture is grim's picture of the layout; with mixed scales grim resamples,
# so each output is compared with grim's picture of that output alone.
CAPTURE_CASES = {
    "two outputs, one at negative coordinates": ({}, True),
    "one output turned by 90 degrees": ({"HEADLESS_2": "transform 90"}, True),
    "one turned by 270, one flipped": ({"HEADLESS_1": "transform flipped-180",
                                        "HEADLESS_2": "transform 270"}, True),
    "both at scale 2": ({"HEADLESS_1": "scale 2", "HEADLESS_2": "scale 2"}, True),
    "one at scale 2, one turned by 90": ({"HEADLESS_1": "scale 2", "HEADLESS_2": "transform 90"}, False),
}


@pytest.mark.parametrize("changes, uniform", CAPTURE_CASES.values(), ids=CAPTURE_CASES.keys())
def test_capture_is_grims_picture_byte_for_byte(sway, module, changes, uniform):
    configure(sway, **changes)
    assert_capture_is_grims(sway, module, uniform)


def assert_capture_is_grims(sway: wlroots.Sway, module: x11.ModuleProcess, uniform: bool) -> None:
    monitors = module.get_monitors()
    x0, y0, width, height = layout_size(monitors)
    capture = module.capture_all()
    assert len(capture) == width * height * 4
    ours = wlroots.rgb_of(capture, width, height)
    if uniform:
        theirs = sway.grim()
        assert theirs.shape == ours.shape
        assert np.array_equal(theirs, ours)
    expected = expected_monitors(sway.outputs_json())
    assert by_position(monitors) == by_position(expected.values())
    covered = np.zeros((height, width), bool)
    for name, m in expected.items():
        rows = slice(m["y"] - y0, m["y"] - y0 + m["height"])
        columns = slice(m["x"] - x0, m["x"] - x0 + m["width"])
        assert np.array_equal(ours[rows, columns], sway.grim("-o", name)), name
        covered[rows, columns] = True
    # Where no output is, black.
    assert not ours[~covered].any()



# sway 1.12 offers ext-image-copy-capture beside wlr-screencopy, and the
# module takes the former; the testing hook forces the latter. Each must
# give grim's picture, turned, flipped and scaled outputs included.
CAPTURE_PROTOCOLS = {
    # name: (the global offered, the interface of the frames asked for, the hook's value)
    "ext-image-copy-capture": ('"ext_image_copy_capture_manager_v1"', "ext_image_copy_capture_frame_v1",
                               None),
    "wlr-screencopy": ('"zwlr_screencopy_manager_v1"', "zwlr_screencopy_frame_v1", "wlr-screencopy"),
}
PROTOCOL_CASES = {name: CAPTURE_CASES[name] for name in (
    "two outputs, one at negative coordinates", "one turned by 270, one flipped",
    "one at scale 2, one turned by 90")}


@pytest.mark.parametrize("changes, uniform", PROTOCOL_CASES.values(), ids=PROTOCOL_CASES.keys())
@pytest.mark.parametrize("protocol", CAPTURE_PROTOCOLS)
def test_each_capture_protocol_gives_grims_picture(sway, protocol, changes, uniform):
    offered, frame, hook = CAPTURE_PROTOCOLS[protocol]
    env = dict(sway.env)
    if hook:
        env["MELVORA_CORE_WAYLAND_CAPTURE"] = hook
    # Which protocol a capture goes through, from libwayland's own trace.
    trace = subprocess.run(
        [sys.executable, "-c", "import melvora_core; melvora_core.capture_all()"],
        env={**env, "WAYLAND_DEBUG": "client"}, capture_output=True, timeout=30, check=True,
    ).stderr.decode(errors="replace")
    if offered not in trace:
        pytest.skip(f"this sway does not offer {protocol}")
    # Requests on frames, as "-> name@id." or, in newer libwayland, "-> name#id.".
    assert set(re.findall(r"-> (\w+_frame_v1)[@#]\d+\.", trace)) == {frame}
    configure(sway, **changes)
    remote = x11.ModuleProcess(env)
    try:
        assert_capture_is_grims(sway, remote, uniform)
    finally:
        remote.close()

MOVE_CASES = {
    "scale 1": {},
    "HEADLESS-2 at scale 2": {"HEADLESS_2": "scale 2"},
    "HEADLESS-1 turned by 90": {"HEADLESS_1": "transform 90"},
    "both at scale 1.5": {"HEADLESS_1": "scale 1.5", "HEADLESS_2": "scale 1.5"},
}


def landings(module, wev: wlroots.Wev, monitor: dict, output: dict):
    """Moves to the corners, the middles of the edges and a point inside of
    `monitor`; for each, the point asked for, the physical pixel of the
    output's that holds the logical point wev saw, and that point."""
    w, h = monitor["width"], monitor["height"]
    points = [(0, 0), (w - 1, 0), (w - 1, h - 1), (0, h - 1), (w // 2, 0), (w - 1, h // 2),
              (w // 2, h - 1), (0, h // 2), (w // 3, h // 3)]
    for px, py in points:
        mark = wev.mark()
        module.move_mouse_abs(monitor["x"] + px, monitor["y"] + py)
        found = wev.last(mark, wev.POINTER_AT)
        assert found, (output["name"], px, py, wev.since(mark))
        sx, sy = float(found.group(1)), float(found.group(2))
        scale = output["scale"]
        yield (px, py), (int(sx * scale), int(sy * scale)), (sx, sy)


@pytest.mark.parametrize("changes", MOVE_CASES.values(), ids=MOVE_CASES.keys())
def test_moves_land_on_the_pixel_asked_for_on_every_output(sway, module, changes):
    configure(sway, **changes)
    outputs = sway.outputs_json()
    expected = expected_monitors(outputs)
    assert by_position(module.get_monitors()) == by_position(expected.values())
    for o in outputs:
        monitor = expected[o["name"]]
        sway.msg(f"focus output {o['name']}")
        wev = wlroots.Wev(sway)
        try:
            assert wev.view["rect"] == o["rect"]
            for point, landed, seen in landings(module, wev, monitor, o):
                # The logical point wev sees is drawn inside the physical pixel asked for.
                assert landed == point, (o["name"], *point, *seen)
        finally:
            wev.close()


@pytest.fixture
def wev(sway):
    configure(sway)
    sway.msg("focus output HEADLESS-1")
    window = wlroots.Wev(sway)
    yield window
    window.close()


def left_then_right_click(module, wev: wlroots.Wev) -> int:
    """Clicks the left button, then the right, at (640, 360); wev's mark
    from before the clicks."""
    module.move_mouse_abs(640, 360)
    mark = wev.mark()
    for button in (0, 1):
        module.mouse_down(button)
        module.mouse_up(button)
    return mark


def test_buttons_and_raw_events_reach_the_window_under_the_pointer(sway, module, wev):
    mark = left_then_right_click(module, wev)
    # Raw: left press and release with a move to (10, 20) of the virtual screen.
    x0, y0, _, _ = layout_size(module.get_monitors())
    module.mouse_event_raw(0x0001 | 0x0002, 10 - x0, 20 - y0)
    module.mouse_event_raw(0x0004, 10 - x0, 20 - y0)
    assert wev.buttons(mark, 6) == [("272", "pressed"), ("272", "released"), ("273", "pressed"),
                      ("273", "released"), ("272", "pressed"), ("272", "released")]
    assert [int(float(v)) for v in wev.last(mark, wev.POINTER_AT).groups()] == [10, 20]


SHIFT_B_THEN_A = [("pressed", "Shift_L", ""), ("pressed", "B", "B"), ("released", "B", ""),
                  ("released", "Shift_L", ""), ("pressed", "a", "a"), ("released", "a", "")]


def shift_b_then_a(module, wev: wlroots.Wev) -> list[tuple[str, str, str]]:
    """The keys wev logs for B pressed with Shift held across the calls,
    then A."""
    mark = wev.mark()
    module.key_event(VK_SHIFT, 0)
    module.press_key(VK_B)
    module.key_event(VK_SHIFT, KEYUP)
    module.press_key(VK_A)
    return wev.keys(mark, 6)


def test_keys_and_a_shift_held_across_calls(sway, module, wev):
    assert shift_b_then_a(module, wev) == SHIFT_B_THEN_A


# VK codes for each character of the command typed into the shell (US layout).
VK_OF = {**{c: 0x41 + i for i, c in enumerate("abcdefghijklmnopqrstuvwxyz")},
         **{c: 0x30 + i for i, c in enumerate("0123456789")},
         " ": 0x20, "\n": VK_RETURN, ".": 0xBE, "-": 0xBD, "/": 0xBF}
SHIFTED = {"$": "4", "(": "9", ")": "0", "*": "8", ">": ".", "_": "-"}


def type_text(module, text: str) -> None:
    for c in text:
        if c in SHIFTED:
            module.key_event(VK_SHIFT, 0)
            module.press_key(VK_OF[SHIFTED[c]])
            module.key_event(VK_SHIFT, KEYUP)
        else:
            module.press_key(VK_OF[c])


def typed_into_foot(desk, module, ready) -> str:
    """What a shell in foot writes for a command the module types into it,
    once `ready(foot)` has returned (the window focused, the prompt shown)."""
    with tempfile.TemporaryDirectory() as work:
        foot = desk.spawn("foot", "--working-directory", work, "sh")
        try:
            ready(foot)
            type_text(module, "echo $((6*7))_typed >out.txt\n")
            result = Path(work, "out.txt")
            deadline = time.monotonic() + 10
            while not (result.exists() and result.read_text().endswith("\n")):
                assert time.monotonic() < deadline, "the shell never wrote its output"
                time.sleep(0.05)
            return result.read_text()
        finally:
            x11.stop_process(foot)


def test_a_command_typed_into_a_shell_in_foot_runs(sway, module):
    configure(sway)
    sway.msg("focus output HEADLESS-1")

    def ready(foot):
        sway.wait_for_view(foot.pid)
        time.sleep(0.5)  # the shell's prompt

    assert typed_into_foot(sway, module, ready) == "42_typed\n"


def test_at_scale_1_5_a_column_found_in_a_capture_is_where_a_move_lands(sway, module):
    # 2560 pixels at scale 1.5 are 1706.67 logical ones, which sway rounds
    # down: the right output starts at logical 1706, physical 2559. Column
    # 2559 is the right output's in the monitor list, in the capture and for
    # the pointer alike; the left output's last physical column, which shows
    # what lies past its logical edge, is no monitor's.
    configure(sway, HEADLESS_1="mode 2560x1440 scale 1.5 position 0 0 bg #A01010 solid_color",
              HEADLESS_2="mode 2560x1440 scale 1.5 position 1706 0 bg #10A010 solid_color")
    monitors = by_position(module.get_monitors())
    assert [(m["x"], m["y"], m["width"], m["height"]) for m in monitors] == [
        (0, 0, 2559, 1440), (2559, 0, 2559, 1440)]
    ours = wlroots.rgb_of(module.capture_all(), 2 * 2559, 1440)
    left, right = sway.grim("-o", "HEADLESS-1"), sway.grim("-o", "HEADLESS-2")
    # Either side of the seam, on a row away from the edges sway filters.
    row = 720
    assert tuple(ours[row, 2558]) == tuple(left[row, 2558])
    assert tuple(ours[row, 2559]) == tuple(right[row, 0]) != tuple(left[row, 2559])
    for name, x, pixel in (("HEADLESS-1", 2558, 2558), ("HEADLESS-2", 2559, 0),
                           ("HEADLESS-2", 2560, 1)):
        sway.msg(f"focus output {name}")
        wev = wlroots.Wev(sway)
        try:
            mark = wev.mark()
            module.move_mouse_abs(x, 700)
            found = wev.last(mark, wev.POINTER_AT)
            assert found, (name, x, wev.since(mark))
            assert int(float(found.group(1)) * 1.5) == pixel, (name, x, found.group(0))
        finally:
            wev.close()


def test_on_a_german_layout_a_virtual_key_types_what_it_types_there(sway):
    # The user's keyboard (here a stand-in client's, with a German layout)
    # is on the seat before the module's: the module's keyboard takes its
    # layout, so a virtual key types what it types on Windows, X11 and GNOME
    # with that layout; ';', which the layout has at no key's first level,
    # gets a key of its own.
    configure(sway)
    sway.msg("focus output HEADLESS-1")
    keyboard = wl_keyboard.LayoutKeyboard(
        os.path.join(sway.env["XDG_RUNTIME_DIR"], sway.env["WAYLAND_DISPLAY"]), "de")
    module = x11.ModuleProcess(sway.env)
    try:
        # The devices made before wev starts, so that wev binds the seat's
        # keyboard once.
        module.key_event(VK_SHIFT, 0)
        module.key_event(VK_SHIFT, KEYUP)
        wev = wlroots.Wev(sway)
        try:
            mark = wev.mark()
            module.key_event(VK_SHIFT, 0)
            module.press_key(0x32)  # VK_2
            module.key_event(VK_SHIFT, KEYUP)
            module.press_key(0x59)  # VK_Y
            module.press_key(0x5A)  # VK_Z
            module.press_key(0xBA)  # VK_OEM_1, US ';'
            pressed = [(sym, text) for state, sym, text in wev.keys(mark, 10) if state == "pressed"]
            assert pressed == [("Shift_L", ""), ("quotedbl", '"'), ("y", "y"), ("z", "z"),
                               ("semicolon", ";")]
        finally:
            wev.close()
    finally:
        module.close()
        keyboard.close()


@pytest.mark.parametrize("layouts, active", [("us+de:2", 1), ("de+us:2", 1)])
def test_with_two_layouts_a_virtual_key_types_on_the_active_one(sway, layouts, active):
    # The user's keyboard has two layouts, the second active before the
    # module's keyboard joins the seat, then each in turn, switched between
    # calls. sway's switch applies to every keyboard of the seat, the
    # module's included. Letters by their meaning on either; Shift with a
    # digit types what the active layout has above it.
    above_2 = {"us": "at", "de": "quotedbl"}
    names = [name.split(":")[0] for name in layouts.split("+")]
    configure(sway)
    sway.msg("focus output HEADLESS-1")
    keyboard = wl_keyboard.LayoutKeyboard(
        os.path.join(sway.env["XDG_RUNTIME_DIR"], sway.env["WAYLAND_DISPLAY"]), layouts)
    module = x11.ModuleProcess(sway.env)
    try:
        sway.msg(f"input type:keyboard xkb_switch_layout {active}")
        module.key_event(VK_SHIFT, 0)
        module.key_event(VK_SHIFT, KEYUP)
        wev = wlroots.Wev(sway)
        try:
            for index in (active, 1 - active, active):
                sway.msg(f"input type:keyboard xkb_switch_layout {index}")
                mark = wev.mark()
                module.press_key(0x59)  # VK_Y
                module.press_key(0x5A)  # VK_Z
                module.key_event(VK_SHIFT, 0)
                module.press_key(0x32)  # VK_2
                module.key_event(VK_SHIFT, KEYUP)
                pressed = [sym for state, sym, _ in wev.keys(mark, 8) if state == "pressed"]
                assert pressed == ["y", "z", "Shift_L", above_2[names[index]]], (layouts, index)
        finally:
            wev.close()
    finally:
        module.close()
        keyboard.close()
