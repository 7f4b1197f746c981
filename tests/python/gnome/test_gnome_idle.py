"""What a process costs mutter while it sleeps: once it has made no call for
the idle time, its screen-cast and remote-desktop sessions are gone (mutter
records no frame for it, and lists no session of it), unless it holds a key
or button down; a process that polls keeps its sessions; and the first
capture after a release shows the screen."""

import time

import numpy as np
import pytest

from desktops import gnome, x11
# The capture tests' desktop: mutter with a painter's window on the first
# monitor.
from test_gnome_capture import CENTRE, Painter, bgr, centre_of, desk, timed  # noqa: F401

pytestmark = gnome.needs_gnome

# The backend's idle time (the README gives it), and what is waited past it.
IDLE = 3.0
PAST_IDLE = IDLE + 1.5
# Each measurement of mutter's CPU time: long enough to average over many
# frames of the animated window.
WINDOW = 3.0
# What a sleeping process may cost mutter, in cores.
SLEEPER_COST = 0.25
NO_SESSIONS = {"ScreenCast": [], "RemoteDesktop": []}
VK_SHIFT = 0x10


def sessions_settle(m, want, timeout=10.0):
    """mutter's sessions once the processes that ended have had theirs
    ended (the bus tells mutter a moment later)."""
    deadline = time.monotonic() + timeout
    while (now := m.sessions()) != want and time.monotonic() < deadline:
        time.sleep(0.1)
    return now


# Two 1080p monitors: the still window on the first, the animated one on the
# second (a full 1080p monitor of moving frames, as a video or a spinner
# would give a user's desktop).
WIDE = ("1920x1080", "1920x1080")
WIDE_CENTRE = (960, 540)


def wide_centre(shot: bytes):
    bgr = x11.bgr_of(shot, 3840, 1080)
    x, y = WIDE_CENTRE
    patch = bgr[y - 8:y + 8, x - 8:x + 8].reshape(-1, 3)
    return tuple(int(v) for v in patch[0]) if np.all(patch == patch[0]) else None


def test_a_sleeping_process_costs_mutter_nothing_once_idle():
    """With a window animating, mutter records every frame into the streams a
    process keeps: once the process has slept for the idle time, mutter
    works no more than with no such process (measured before it started
    and after it ended, the larger of the two: mutter's own load varies)."""
    with gnome.Mutter(*WIDE) as m:
        helper = x11.ModuleProcess(m.env)
        try:
            helper.move_mouse_abs(*WIDE_CENTRE)
            still = Painter(m)
            helper.move_mouse_abs(1920 + 960, 540)
            animated = Painter(m, "animate")
            rgb = (40, 120, 200)
            still.paint(rgb)
            deadline = time.monotonic() + 30
            while wide_centre(timed(helper, "capture_all")) != bgr(rgb):
                assert time.monotonic() < deadline, "the still window never showed its colour"
                time.sleep(0.1)
        finally:
            helper.close()
        core = None
        try:
            assert sessions_settle(m, NO_SESSIONS) == NO_SESSIONS
            without = [m.cpu_load(WINDOW)]
            core = x11.ModuleProcess(m.env)
            rgb = (200, 60, 10)
            still.paint(rgb)
            assert wide_centre(timed(core, "capture_all")) == bgr(rgb)
            assert m.sessions()["ScreenCast"], "no screen-cast session while capturing"
            time.sleep(PAST_IDLE)
            sleeping = m.cpu_load(WINDOW)
            left = m.sessions()
            # The next capture makes its sessions again and shows the screen.
            rgb = (10, 90, 250)
            still.paint(rgb)
            assert wide_centre(timed(core, "capture_all")) == bgr(rgb)
            core.close()
            core = None
            assert sessions_settle(m, NO_SESSIONS) == NO_SESSIONS
            without.append(m.cpu_load(WINDOW))
            assert sleeping <= max(without) + SLEEPER_COST, (
                f"mutter used {sleeping:.2f} cores beside a process asleep after one capture, "
                f"{without[0]:.2f} and {without[1]:.2f} without it")
            assert left == NO_SESSIONS, "sessions left on mutter's bus by a sleeping process"
        finally:
            if core is not None:
                core.close()
            animated.close()
            still.close()


# (press, release) of something held in the remote-desktop session: ending
# the session while it is held would release it.
HELD = {
    "key": (("key_event", VK_SHIFT, 0), ("key_event", VK_SHIFT, 2)),
    "button": (("mouse_down", 0), ("mouse_up", 0)),
}


@pytest.mark.parametrize("held", HELD)
def test_a_held_key_or_button_keeps_the_input_session(desk, held):
    m, _ = desk
    press, release = HELD[held]
    assert sessions_settle(m, NO_SESSIONS) == NO_SESSIONS
    core = x11.ModuleProcess(m.env)
    try:
        core.move_mouse_abs(*CENTRE)
        core.call(*press)
        session = m.sessions()["RemoteDesktop"]
        assert len(session) == 1
        time.sleep(PAST_IDLE)
        assert m.sessions()["RemoteDesktop"] == session, "the session that holds it was ended"
        core.call(*release)
        time.sleep(PAST_IDLE)
        assert m.sessions() == NO_SESSIONS
    finally:
        core.close()


@pytest.mark.parametrize("interval", [0.2, 1.0], ids=["5 a second", "every second"])
def test_a_polling_process_keeps_its_sessions(desk, interval):
    m, painter = desk
    assert sessions_settle(m, NO_SESSIONS) == NO_SESSIONS
    rgb = (10, 200, 90)
    painter.paint(rgb)
    core = x11.ModuleProcess(m.env)
    try:
        assert centre_of(timed(core, "capture_all")) == bgr(rgb)
        kept = m.sessions()
        deadline = time.monotonic() + PAST_IDLE
        while time.monotonic() < deadline:
            time.sleep(interval)
            assert centre_of(timed(core, "capture_all")) == bgr(rgb)
        assert m.sessions() == kept, "the sessions were made again between polls"
    finally:
        core.close()
