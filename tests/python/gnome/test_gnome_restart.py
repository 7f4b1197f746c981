"""mutter ended and started again under a process that keeps its sessions:
the process hears it (the bus names change hands, the sessions close), and
its next capture makes new sessions and shows the screen at once, rather
than waiting for frames from streams that no longer exist."""

import time

import pytest

from desktops import gnome, x11
from test_gnome_capture import MONITORS, bgr, centre_of, open_painter, timed

pytestmark = gnome.needs_gnome

# A first capture takes 0.1-0.3 s; a capture that waited for a frame of the
# old session would take 4 s.
FIRST_CAPTURE_LIMIT = 1.5


@pytest.mark.parametrize("kill", [True, False], ids=["SIGKILL", "SIGTERM"])
def test_next_capture_after_mutter_restarted_shows_the_screen(kill):
    with gnome.Mutter(*MONITORS) as m:
        painter = open_painter(m)
        core = x11.ModuleProcess(m.env)
        try:
            rgb = (120, 30, 200)
            painter.paint(rgb)
            assert centre_of(timed(core, "capture_all")) == bgr(rgb)
            m.stop_mutter(kill=kill)
            painter.close()
            m.start_mutter(*MONITORS)
            painter = open_painter(m)
            rgb = (20, 210, 140)
            painter.paint(rgb)
            start = time.monotonic()
            shot = timed(core, "capture_all")
            took = time.monotonic() - start
            assert centre_of(shot) == bgr(rgb)
            assert took < FIRST_CAPTURE_LIMIT, f"the first capture after the restart took {took:.2f} s"
        finally:
            core.close()
            painter.close()
