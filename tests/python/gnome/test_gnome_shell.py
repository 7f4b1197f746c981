"""The GNOME backend on gnome-shell (headless), with a German input source.

Keys that type characters go by their US meaning whatever the layout (VK_Y
types y, not the z a German keyboard has there); Shift applies to the key
mutter picks, as on Windows with the same layout (Shift+2 types the German
quotation mark). The capture is the shell's picture, and moves land on both
monitors. The stop in the shell's screen-sharing indicator ends the
module's sessions: the next call opens new ones at once, and the indicator
shows again.
"""

import os
import shutil
import time

import numpy as np
import pytest

from desktops import gnome, x11
from desktops.gnome import LAYOUT, VS
from test_gnome_desktop import expected_screen, moved_to

pytestmark = [
    gnome.needs_gnome,
    pytest.mark.skipif(not os.environ.get("MELVORA_REQUIRE_GNOME") and not shutil.which("gnome-shell"),
                       reason="needs gnome-shell"),
]

# No animations and no hot corner (a move to a monitor's top-left corner
# would open the overview over the oracle's windows).
SETTINGS = """\
[org/gnome/desktop/input-sources]
sources=[('xkb', 'de')]
[org/gnome/desktop/interface]
enable-animations=false
enable-hot-corners=false
"""
VK_SHIFT, VK_RETURN, VK_Y, VK_Z, VK_2, VK_ESCAPE = 0x10, 0x0D, 0x59, 0x5A, 0x32, 0x1B


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    with gnome.Mutter("1280x720", "1024x768", shell=True, settings=SETTINGS) as m:
        with x11.ModuleProcess(m.env) as core:
            core.press_key(VK_ESCAPE)  # gnome-shell starts in the overview
            time.sleep(1)
            with gnome.Oracle(m, tmp_path_factory.mktemp("oracle") / "events.log") as oracle:
                yield m, oracle, core


def test_capture_under_the_shell(desk):
    _, _, core = desk
    assert core.get_monitors() == LAYOUT
    want = expected_screen()
    # Full-screen windows cover the panel once the shell has settled.
    deadline = time.monotonic() + 15
    while True:
        shot = x11.bgr_of(core.capture_all(), VS[2], VS[3])
        bad = np.argwhere(np.any(shot != want, axis=2))
        if bad.size == 0:
            break
        assert time.monotonic() < deadline, f"{len(bad)} pixels differ, first at (x, y) {tuple(bad[0][::-1])}"
        time.sleep(0.2)


def test_moves_on_both_monitors(desk):
    _, oracle, core = desk
    for point in [(600, 300), (1290, 300), (1279, 719), (2303, 767), (700, 400)]:
        core.move_mouse_abs(*point)
        moved_to(oracle, point)


def test_moves_past_the_panel_barrier(desk):
    """From the panel's strip (or below it) into the neighbour's top strip:
    gnome-shell's barrier at the primary's right edge stops such moves at the
    edge unless the module goes round it."""
    _, oracle, core = desk
    for start in [(600, 300), (900, 10)]:
        for point in [(1290, 5), (1280, 0), (2303, 0)]:
            core.move_mouse_abs(*start)
            if start[1] > 100:  # the panel's strip is the shell's, not the oracle's
                moved_to(oracle, start)
            core.move_mouse_abs(*point)
            moved_to(oracle, point)


def test_keys_on_a_german_layout(desk):
    _, oracle, core = desk
    core.move_mouse_abs(640, 360)
    core.mouse_down(0)
    core.mouse_up(0)
    oracle.take(2)
    core.press_key(VK_Y)
    core.press_key(VK_Z)
    core.key_event(VK_SHIFT, 0)
    core.press_key(VK_2)
    core.key_event(VK_SHIFT, 2)
    core.press_key(VK_RETURN)
    assert [e["keyval"] for e in oracle.take(5, kinds=("key",))] == ["y", "z", "Shift_L", "quotedbl", "Return"]


INDICATOR = "Main.panel.statusArea.screenSharing"
# A capture after a session ended elsewhere that waited for a frame from it
# would take 4 s; a first capture takes 0.1-0.3 s.
FIRST_CAPTURE_LIMIT = 1.5


def test_sharing_indicator_stop_then_the_next_capture(desk):
    m, _, core = desk
    want = expected_screen()
    assert np.array_equal(x11.bgr_of(core.capture_all(), VS[2], VS[3]), want)
    assert m.shell_eval(f"{INDICATOR}._handles.size") > 0
    # What a click on the indicator does (its button-press handler).
    m.shell_eval(f"{INDICATOR}._stopSharing()")
    assert m.shell_eval(f"{INDICATOR}._handles.size") == 0
    start = time.monotonic()
    shot = x11.bgr_of(core.capture_all(), VS[2], VS[3])
    took = time.monotonic() - start
    assert np.array_equal(shot, want)
    assert took < FIRST_CAPTURE_LIMIT, f"the capture after the stop took {took:.2f} s"
    assert m.shell_eval(f"{INDICATOR}._handles.size") > 0
    assert m.shell_eval(f"{INDICATOR}.visible")
