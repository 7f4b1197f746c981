"""The GNOME backend on a headless mutter with two monitors side by side.

The module runs in processes of its own with mutter's environment and no
$DISPLAY: whatever answers is the GNOME backend (where a test puts an X
server on $DISPLAY, it is there to tell an empty GNOME desktop from X11's). The oracle's windows fill
the monitors with a pattern known per pixel and log the input they get.
Here: the layout, capture and input; what the backend does when its desktop
fails it is in test_gnome_failures.
"""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from desktops import gnome, x11
from desktops.gnome import LAYOUT, MONITORS, VS

pytestmark = gnome.needs_gnome

VK_SHIFT, VK_RETURN, VK_LEFT, VK_A, VK_B, VK_1, VK_OEM_2 = 0x10, 0x0D, 0x25, 0x41, 0x42, 0x31, 0xBF


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    with gnome.Mutter(*MONITORS) as m:
        oracle = gnome.Oracle(m, tmp_path_factory.mktemp("oracle") / "events.log")
        yield m, oracle
        oracle.close()


@pytest.fixture
def module(desk):
    """A new process with the module, on the desktop."""
    m, _ = desk
    started = []

    def start():
        remote = x11.ModuleProcess(m.env)
        started.append(remote)
        return remote

    yield start
    for remote in started:
        remote.close()


def expected_screen(layout=LAYOUT, vs=VS):
    """The virtual screen as the oracle draws it: the pattern on each
    monitor, black elsewhere."""
    left, top, width, height = vs
    out = np.zeros((height, width, 3), np.uint8)
    for m in layout:
        x, y = m["x"] - left, m["y"] - top
        out[y:y + m["height"], x:x + m["width"]] = gnome.pattern(m["width"], m["height"])
    return out


def landing(point, layout=LAYOUT):
    """The oracle's name for the monitor under a screen point, and the point
    on it."""
    for m in layout:
        if m["x"] <= point[0] < m["x"] + m["width"] and m["y"] <= point[1] < m["y"] + m["height"]:
            return [m["width"], m["height"]], [point[0] - m["x"], point[1] - m["y"]]
    raise AssertionError(f"{point} is on no monitor")


def moved_to(oracle, point, layout=LAYOUT):
    """Waits until the oracle's latest motion is at `point` (a screen point)."""
    monitor, at = landing(point, layout)
    oracle.wait_for(lambda evs: [(e["monitor"], e["at"]) for e in evs if e["kind"] == "motion"][-1:]
                    == [(monitor, at)])
    oracle.skip_all()


def test_monitors_and_capture(module):
    core = module()
    assert core.get_monitors() == LAYOUT
    shot = x11.bgr_of(core.capture_all(), VS[2], VS[3])
    want = expected_screen()
    bad = np.argwhere(np.any(shot != want, axis=2))
    assert bad.size == 0, f"{len(bad)} pixels differ, first at (x, y) {tuple(bad[0][::-1])}"
    # Below the shorter monitor nothing is shown: black, and so is byte 3
    # everywhere.
    raw = np.frombuffer(core.capture_all(), np.uint8).reshape(VS[3], VS[2], 4)
    assert not raw[720:, :1280].any() and not raw[..., 3].any()


def test_found_point_is_where_the_pointer_lands(desk, module):
    _, oracle = desk
    core = module()
    shot = core.capture_all()
    # A 6 x 6 cut of the second monitor's pattern from rows the first
    # monitor does not have: unique on the screen.
    x, y = 1280 + 700, 740
    rows = np.frombuffer(shot, np.uint8).reshape(VS[3], VS[2], 4)
    needle = rows[y:y + 6, x:x + 6].copy()
    found = core.find_image(shot, VS[2], VS[3], needle.tobytes(), 6, 6, 1.0, 0, (0, 0, VS[2], VS[3]))
    assert found == (x, y)
    core.move_mouse_abs(*found)
    moved_to(oracle, found)


def test_moves_to_every_corner(desk, module):
    _, oracle = desk
    core = module()
    for m in LAYOUT:
        for cx in (m["x"], m["x"] + m["width"] - 1):
            for cy in (m["y"], m["y"] + m["height"] - 1):
                core.move_mouse_abs(cx, cy)
                moved_to(oracle, (cx, cy))
    # Raw events take offsets from the virtual screen's corner, and land
    # where moves do.
    core.mouse_event_raw(0x0001, 1300, 10)
    moved_to(oracle, (1300, 10))


def test_both_buttons(desk, module):
    _, oracle = desk
    core = module()
    point = (1500, 300)
    core.move_mouse_abs(*point)
    moved_to(oracle, point)
    for button, number in ((0, 1), (1, 3)):
        core.mouse_down(button)
        core.mouse_up(button)
        monitor, at = landing(point)
        assert [(e["kind"], e["button"], e["monitor"], e["at"]) for e in oracle.take(2)] == [
            ("press", number, monitor, at), ("release", number, monitor, at)]


# Calls, one at a time, and the keys the oracle must log for them.
KEY_CASES = {
    "shift held across calls": (
        [("key_event", VK_SHIFT, 0), ("press_key", VK_A), ("press_key", VK_1), ("key_event", VK_SHIFT, 2),
         ("press_key", VK_A)],
        [("key", "Shift_L"), ("key", "A"), ("keyup", "A"), ("key", "exclam"), ("keyup", "exclam"),
         ("keyup", "Shift_L"), ("key", "a"), ("keyup", "a")]),
    "keys that are not characters": (
        [("press_key", VK_RETURN), ("press_key", VK_LEFT)],
        [("key", "Return"), ("keyup", "Return"), ("key", "Left"), ("keyup", "Left")]),
    "US punctuation": ([("press_key", VK_OEM_2)], [("key", "slash"), ("keyup", "slash")]),
}


@pytest.mark.parametrize("calls, keys", KEY_CASES.values(), ids=KEY_CASES.keys())
def test_keys(desk, module, calls, keys):
    _, oracle = desk
    core = module()
    core.move_mouse_abs(640, 360)  # focus follows the click below
    core.mouse_down(0)
    core.mouse_up(0)
    oracle.take(2)
    for name, *args in calls:
        getattr(core, name)(*args)
    assert [(e["kind"], e["keyval"]) for e in oracle.take(len(keys))] == keys


FIRST_CALLS = {
    "a move": (lambda core: core.move_mouse_abs(1700, 600), ("motion",), [([1024, 768], [420, 600])]),
    "a key": (lambda core: core.press_key(VK_B), ("key", "keyup"), ["b", "b"]),
}


@pytest.mark.parametrize("call, kinds, want", FIRST_CALLS.values(), ids=FIRST_CALLS.keys())
def test_first_event_of_a_new_process_arrives(desk, module, call, kinds, want):
    _, oracle = desk
    oracle.skip_all()
    core = module()
    call(core)
    got = oracle.take(len(want), kinds=kinds)
    if kinds == ("motion",):
        assert [(e["monitor"], e["at"]) for e in got] == want
    else:
        assert [e["keyval"] for e in got] == want


FORK_SCRIPT = textwrap.dedent(
    """
    import os, sys
    import melvora_core as core
    out = sys.argv[1]
    open(out + ".parent-before", "wb").write(core.capture_all())
    core.move_mouse_abs(100, 100)
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            open(out + ".child", "wb").write(core.capture_all())
            core.move_mouse_abs(1290, 700)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    core.move_mouse_abs(1300, 710)
    open(out + ".parent-after", "wb").write(core.capture_all())
    sys.exit(os.waitstatus_to_exitcode(status))
    """
)


def test_forked_child_makes_its_own_session(desk, tmp_path):
    m, oracle = desk
    out = tmp_path / "capture"
    subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(out)], env=m.env, check=True, timeout=60)
    want = expected_screen()
    for name in ("parent-before", "child", "parent-after"):
        shot = (out.parent / f"{out.name}.{name}").read_bytes()
        assert np.array_equal(x11.bgr_of(shot, VS[2], VS[3]), want), name
    motions = [(e["monitor"], e["at"]) for e in oracle.input_events() if e["kind"] == "motion"]
    child, parent = landing((1290, 700)), landing((1300, 710))
    assert tuple(child) in [tuple(x) for x in motions], motions[-5:]
    assert tuple(parent) == tuple(motions[-1]), motions[-5:]
    oracle.skip_all()
