"""The GNOME backend when mutter's layout changes under it: the primary
monitor away from the layout's corner, a monitor at scale 2 (mutter's
"physical" layout mode: a layout pixel is a device pixel), and a module that
was already talking to mutter before the change.
"""

import numpy as np
import pytest

from desktops import gnome, x11
from test_gnome_desktop import expected_screen, landing, moved_to

pytestmark = gnome.needs_gnome

BEFORE = [  # mutter's own choice: the larger monitor primary, and first
    {"x": 0, "y": 0, "width": 2560, "height": 1440, "is_primary": 1},
    {"x": 2560, "y": 0, "width": 1024, "height": 768, "is_primary": 0},
]
# The 2560 x 1440 monitor at scale 2 in the layout's corner, the primary
# right of it and lower: everything else is left of or above the primary.
APPLIED = [
    {"connector": "Meta-0", "x": 2560, "y": 800, "scale": 1.0, "primary": True},
    {"connector": "Meta-1", "x": 0, "y": 0, "scale": 2.0, "primary": False},
]
AFTER = [
    {"x": 0, "y": 0, "width": 1024, "height": 768, "is_primary": 1},
    {"x": -2560, "y": -800, "width": 2560, "height": 1440, "is_primary": 0},
]
VS_AFTER = (-2560, -800, 3584, 1568)


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    with gnome.Mutter("1024x768", "2560x1440") as m:
        # A module that has its session, and has captured, before the layout
        # changes: mutter 43 crashes on a monitor change while an area stream
        # that was read lives on, so the module must not keep one.
        with x11.ModuleProcess(m.env) as early:
            assert early.get_monitors() == BEFORE
            early.move_mouse_abs(100, 100)
            assert len(early.capture_all()) == 3584 * 1440 * 4
            # A layout of the physical mode, where the monitors touch.
            m.apply(APPLIED, layout_mode=2 if m.logical_layout() else None)
            with gnome.Oracle(m, tmp_path_factory.mktemp("oracle") / "events.log") as oracle:
                yield m, oracle, early


def test_mutter_has_the_layout(desk):
    m, _, _ = desk
    scales = {(mon.x, mon.y): mon.scale for mon in m.monitors()}
    assert scales == {(2560, 800): 1.0, (0, 0): 2.0}


def test_monitors_and_capture_follow_the_change(desk):
    _, _, early = desk
    assert early.get_monitors() == AFTER
    left, top, width, height = VS_AFTER
    shot = x11.bgr_of(early.capture_all(), width, height)
    want = expected_screen(AFTER, VS_AFTER)
    bad = np.argwhere(np.any(shot != want, axis=2))
    assert bad.size == 0, f"{len(bad)} pixels differ, first at (x, y) {tuple(bad[0][::-1])}"


def test_moves_land_on_every_corner(desk):
    _, oracle, early = desk
    for m in AFTER:
        for cx in (m["x"], m["x"] + m["width"] - 1):
            for cy in (m["y"], m["y"] + m["height"] - 1):
                early.move_mouse_abs(cx, cy)
                moved_to(oracle, (cx, cy), AFTER)


def test_a_found_point_on_the_scaled_monitor(desk):
    """What capture_all shows at a point is what the pointer lands on."""
    _, oracle, _ = desk
    core = x11.ModuleProcess(desk[0].env)
    try:
        left, top, width, height = VS_AFTER
        shot = core.capture_all()
        # Rows below 768 of the 2560-wide monitor: unique on the screen.
        hx, hy = 1999, 1201
        rows = np.frombuffer(shot, np.uint8).reshape(height, width, 4)
        needle = rows[hy:hy + 5, hx:hx + 5].copy()
        found = core.find_image(shot, width, height, needle.tobytes(), 5, 5, 1.0, 0, (0, 0, width, height))
        assert found == (hx + left, hy + top)
        core.move_mouse_abs(*found)
        monitor, at = landing(found, AFTER)
        assert (monitor, at) == ([2560, 1440], [hx, hy])
        moved_to(oracle, found, AFTER)
    finally:
        core.close()
