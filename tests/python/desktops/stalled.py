"""Calling each of the module's ten functions against a desktop that does
not answer, with a bound on each call that ends the module's process
instead of hanging the test."""

from __future__ import annotations

import threading
import time

import pytest

# Arguments for each function; the searches find their needle, so that they
# read the virtual screen's origin too.
TEN_CALLS = {
    "get_monitors": (),
    "capture_all": (),
    "find_image": (b"\0" * 4, 1, 1, b"\0" * 4, 1, 1, 1.0, 0, (0, 0, 1, 1)),
    "locate_all": (b"\0" * 4, 1, 1, b"\0" * 4, 1, 1, 1.0),
    "move_mouse_abs": (5, 5),
    "mouse_event_raw": (0x8001, 100, 100),
    "mouse_down": (0,),
    "mouse_up": (0,),
    "key_event": (0x41, 0),
    "press_key": (0x41,),
}
BOUND = 6.0  # seconds one call may take against a desktop that does not answer


def timed(module, name: str, *args) -> float:
    """How long module.name(*args) took (an OSError counts as an answer: a
    move on a screen of size 0). A call still waiting after twice the bound
    ends the module's process and fails the test."""
    done = threading.Event()

    def call():
        try:
            module.call(name, *args)
        except (OSError, AssertionError):
            pass
        done.set()

    start = time.monotonic()
    threading.Thread(target=call, daemon=True).start()
    if not done.wait(2 * BOUND):
        module.proc.kill()
        pytest.fail(f"{name} still waiting after {2 * BOUND} s")
    return time.monotonic() - start


def each_call_is_bounded(module, names=TEN_CALLS) -> None:
    for name in names:
        assert timed(module, name, *TEN_CALLS[name]) < BOUND, name
