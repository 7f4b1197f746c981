"""Screen copies a real compositor gives only by chance, made on demand by a
compositor in miniature (fake_compositor.py): frames that fail or never
come give black, never stale or uninitialised bytes; a frame written
bottom-up in another pixel format arrives upright and converted; a protocol
error in the middle of a call is met by connecting again within it."""

from __future__ import annotations

import ctypes
import os
import sys
import time

import numpy as np
import pytest

import xdesk
from fake_compositor import XBGR8888, FakeCompositor, FakeOutput


def _libwayland() -> bool:
    try:
        ctypes.CDLL("libwayland-client.so.0")
        return True
    except OSError:
        return False


pytestmark = pytest.mark.skipif(
    not os.environ.get("MELVORA_REQUIRE_WAYLAND")
    and not (sys.platform.startswith("linux") and _libwayland()),
    reason="needs Linux with libwayland-client")


@pytest.fixture
def fake():
    compositor = FakeCompositor([
        FakeOutput((0, 0, 100, 50), (100, 50), format=XBGR8888, y_invert=True, colour=(10, 20, 30)),
        FakeOutput((200, 0, 60, 40), (60, 40), colour=(1, 2, 3)),
    ])
    yield compositor
    compositor.close()


@pytest.fixture
def module(fake):
    remote = xdesk.ModuleProcess(fake.env)
    yield remote
    remote.close()


def pixels(capture: bytes) -> np.ndarray:
    return np.frombuffer(capture, np.uint8).reshape(50, 260, 4)[:, :, :3]


def expected_first_output() -> np.ndarray:
    # B, G, R = 10, 20, 30; buffer row y has y in its first pixel's red (the
    # first byte in memory of XBGR), and is seen at row 49 - y.
    out = np.zeros((50, 100, 3), np.uint8)
    out[:, :] = (10, 20, 30)
    out[:, 0, 2] = 49 - np.arange(50)
    return out


def expected_second_output() -> np.ndarray:
    # XRGB, top-down: row y has y in its first pixel's blue.
    out = np.zeros((40, 60, 3), np.uint8)
    out[:, :] = (1, 2, 3)
    out[:, 0, 0] = np.arange(40)
    return out


def second(got: np.ndarray) -> bool:
    return np.array_equal(got[:40, 200:], expected_second_output()) and not got[40:, 200:].any()


def test_monitors_come_from_xdg_output(module):
    assert module.get_monitors() == [
        {"x": 0, "y": 0, "width": 100, "height": 50, "is_primary": 1},
        {"x": 200, "y": 0, "width": 60, "height": 40, "is_primary": 0}]


def test_failed_and_missing_frames_are_black_never_stale(fake, module):
    fake.outputs[1].frame = "failed"
    got = pixels(module.capture_all())
    assert np.array_equal(got[:, :100], expected_first_output())
    assert not got[:, 100:].any()  # the gap, and the output whose frame failed

    fake.outputs[1].frame = "ready"
    got = pixels(module.capture_all())
    assert second(got)

    # The same buffer again, after a good capture: the failed output is black,
    # not what it showed last time.
    fake.outputs[0].frame = "failed"
    got = pixels(module.capture_all())
    assert not got[:, :100].any()
    assert second(got)

    # A frame that never comes (an output switched off): black once the
    # capture gives up on it, and the connection is still good.
    fake.outputs[0].frame = "never"
    start = time.monotonic()
    got = pixels(module.capture_all())
    assert time.monotonic() - start < 10
    assert not got[:, :100].any() and second(got)
    fake.outputs[0].frame = "ready"
    assert np.array_equal(pixels(module.capture_all())[:, :100], expected_first_output())
    assert fake.connections == 1


def test_a_protocol_error_in_a_call_connects_again_within_it(fake, module):
    module.get_monitors()
    fake.error_on_capture_in_connection = 1
    got = pixels(module.capture_all())
    assert fake.connections == 2
    assert np.array_equal(got[:, :100], expected_first_output())
    # Input goes to the new connection: devices made there, with the keymap.
    module.press_key(0x41)
    module.move_mouse_abs(10, 10)
    assert ("zwp_virtual_keyboard_v1", "1") in fake.requests  # key
    assert ("zwlr_virtual_pointer_v1", "1") in fake.requests  # motion_absolute
