"""The first call after the X server changed answers from the new server.

The module connects to a server A (and keeps a shared-memory segment of A's
size); A goes away and B takes over, either on another display that $DISPLAY
in the module's process is then set to, or restarted on A's display number
with another screen size. The very first call of each kind must then come
from B: no empty answer while the dead connection is noticed.
"""

import ctypes

import numpy as np
import pytest

from desktops import x11


def survives_lost_connection() -> bool:
    # libX11 1.7 and later let a client live on after its server is gone.
    try:
        return hasattr(ctypes.CDLL("libX11.so.6"), "XSetIOErrorExitHandler")
    except OSError:
        return False


pytestmark = [
    x11.needs_x11,
    pytest.mark.skipif(
        not survives_lost_connection(), reason="libX11 before 1.7 exits on a lost connection"),
]

A_SIZE = (800, 600)
B_SIZE = (1024, 768)  # the pointer starts in the middle, at (512, 384)


def monitors_from_b(core, b, clients, tmp_path):
    assert core.get_monitors() == [
        {"x": 0, "y": 0, "width": B_SIZE[0], "height": B_SIZE[1], "is_primary": 1}]


def capture_from_b(core, b, clients, tmp_path):
    clients.append(x11.start_xterm(b, 100, 80, "server B")[0])
    root = x11.stable_root(b)
    assert np.array_equal(x11.bgr_of(core.capture_all(), *B_SIZE), root.bgr)


def move_on_b(core, b, clients, tmp_path):
    core.move_mouse_abs(1000, 700)  # off A's screen
    assert x11.pointer_location(b) == (1000, 700)


def xev_under_the_pointer(b, clients, tmp_path):
    xev = x11.XevWindow(b, tmp_path / "xev.log", 400, 300, 250, 200)
    clients.append(xev)
    return xev


def key_on_b(core, b, clients, tmp_path):
    xev = xev_under_the_pointer(b, clients, tmp_path)
    core.press_key(0x1B)
    assert [(e.kind, e.keysym) for e in xev.take_input(2)] == [
        ("KeyPress", "Escape"), ("KeyRelease", "Escape")]


def button_on_b(core, b, clients, tmp_path):
    xev = xev_under_the_pointer(b, clients, tmp_path)
    core.mouse_down(0)
    core.mouse_up(0)
    assert [(e.kind, e.button, e.root) for e in xev.take_input(2)] == [
        ("ButtonPress", 1, (512, 384)), ("ButtonRelease", 1, (512, 384))]


# The first call, and what B must show for it; together they reach every
# entry of the desktop (the virtual screen, monitors, capture, a batch of
# input, a single button).
FIRST_CALLS = {
    "get_monitors": monitors_from_b,
    "capture_all": capture_from_b,
    "move_mouse_abs": move_on_b,
    "press_key": key_on_b,
    "mouse_down": button_on_b,
}


@pytest.mark.parametrize("same_number", [False, True], ids=["another display", "same display"])
@pytest.mark.parametrize("first_call", FIRST_CALLS.values(), ids=FIRST_CALLS)
def test_the_first_call_after_a_server_change_answers_from_the_new_one(
        module_on, tmp_path, same_number, first_call):
    a = x11.start_xvfb(*A_SIZE)
    try:
        core = module_on(a)
        assert len(core.capture_all()) == A_SIZE[0] * A_SIZE[1] * 4
    finally:
        a.stop()
    with x11.start_xvfb(*B_SIZE, display=a.display if same_number else "") as b:
        if not same_number:
            core.set_env("DISPLAY", b.display)
        clients = []  # B's clients, stopped before B
        try:
            first_call(core, b, clients, tmp_path)
        finally:
            for c in clients:
                c.close() if isinstance(c, x11.XevWindow) else x11.stop_process(c)
    assert core.alive()
