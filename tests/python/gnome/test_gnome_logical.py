"""The GNOME backend in mutter's "logical" layout mode (fractional scaling
enabled) with mixed scales: every monitor placed at its logical position
times the largest scale, with its own device pixels, so the capture is never
resampled and a move lands on the device pixel asked for.
"""

import numpy as np
import pytest

from desktops import gnome, x11
from test_gnome_desktop import expected_screen, landing, moved_to

pytestmark = gnome.needs_gnome

SETTINGS = "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n"
# 2560 x 1440 at scale 2 is 1280 x 720 logical pixels: the 1024 x 768
# monitor at scale 1 right of it is at logical x 1280, screen x 2560.
APPLIED = [
    {"connector": "Meta-1", "x": 0, "y": 0, "scale": 2.0, "primary": True},
    {"connector": "Meta-0", "x": 1280, "y": 0, "scale": 1.0, "primary": False},
]
PLACED = [
    {"x": 0, "y": 0, "width": 2560, "height": 1440, "is_primary": 1},
    {"x": 2560, "y": 0, "width": 1024, "height": 768, "is_primary": 0},
]
VS = (0, 0, 3584, 1440)


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    with gnome.Mutter("1024x768", "2560x1440", settings=SETTINGS) as m:
        m.apply(APPLIED, layout_mode=1)
        state = m._display_config({"op": "state"})
        assert state["logical"], state
        oracle = gnome.Oracle(m, tmp_path_factory.mktemp("oracle") / "events.log")
        core = x11.ModuleProcess(m.env)
        try:
            yield m, oracle, core
        finally:
            core.close()
            oracle.close()


def test_monitors_and_capture_in_device_pixels(desk):
    _, _, core = desk
    assert core.get_monitors() == PLACED
    shot = x11.bgr_of(core.capture_all(), VS[2], VS[3])
    want = expected_screen(PLACED, VS)
    bad = np.argwhere(np.any(shot != want, axis=2))
    assert bad.size == 0, f"{len(bad)} pixels differ, first at (x, y) {tuple(bad[0][::-1])}"


def test_moves_land_on_device_pixels(desk):
    _, oracle, core = desk
    points = [(m["x"] + dx, m["y"] + dy) for m in PLACED
              for dx in (0, m["width"] - 1) for dy in (0, m["height"] - 1)]
    points += [(1401, 101), (1999, 1301)]  # odd pixels of the scale-2 monitor
    for point in points:
        core.move_mouse_abs(*point)
        moved_to(oracle, point, PLACED)
    # Below the smaller monitor no monitor is: the pointer stops at the
    # nearest monitor's edge.
    core.move_mouse_abs(3000, 1000)
    monitor, _ = landing((3000, 767), PLACED)
    oracle.wait_for(lambda evs: [(e["monitor"], e["at"]) for e in evs if e["kind"] == "motion"][-1:]
                    == [(monitor, [440, 767])])
