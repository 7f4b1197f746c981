"""Screen copies a real compositor gives only by chance, made on demand by a
compositor in miniature (fake_compositor.py): frames that fail or never
come give black, never stale or uninitialised bytes; a frame written
bottom-up in another pixel format arrives upright and converted; a buffer
offered at a size that does not fit its output fails that frame; a protocol
error in the middle of a call is met by connecting again within it; a
compositor that stops answering costs each call one bounded wait, and one
without the wlroots protocols is not asked again."""

from __future__ import annotations

import ctypes
import os
import sys
import time

import numpy as np
import pytest

from desktops import x11
from desktops.stalled import each_call_is_bounded
from desktops.fake_compositor import (GLOBALS, IMAGE_COPY, IMAGE_COPY_GLOBALS, PLAIN_GLOBALS, RGB565, XBGR8888,
                            XRGB8888, FakeCompositor, FakeOutput)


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
    remote = x11.ModuleProcess(fake.env)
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


# --- buffers offered at sizes that do not fit the output ----------------------

# (width, height, stride) offered for the first output (100 x 50): none fits.
OFFERS = {
    "2 GiB": (30000, 17000, 120000),
    "rows shorter than the width": (100, 50, 399),
    "rows a megabyte long": (100, 50, 400 + (1 << 20)),
    "larger than the mode": (200, 50, 800),
}


@pytest.mark.parametrize("offer", OFFERS.values(), ids=OFFERS.keys())
def test_an_offer_that_does_not_fit_the_output_fails_that_frame(fake, module, offer):
    fake.outputs[0].offer = offer
    got = pixels(module.capture_all())
    assert not got[:, :100].any()
    assert second(got)
    # Memory for the second output's buffer alone, never for the offer.
    assert fake.pool_sizes and max(fake.pool_sizes) <= (60 * 4 + 16) * 40


# --- a compositor that stops answering ----------------------------------------

def test_a_compositor_that_stops_answering_costs_a_bounded_wait_per_call(fake, module):
    assert len(module.get_monitors()) == 2
    module.press_key(0x41)  # the virtual devices made
    fake.paused.set()
    try:
        each_call_is_bounded(module)
        assert module.get_monitors() == []
        assert module.capture_all() == b""
        # No connection queued behind the one it owes a reply on.
        assert fake.connections == 1
    finally:
        fake.paused.clear()
    # The first call after it answers again answers from it, on a new
    # connection.
    assert len(module.get_monitors()) == 2
    assert fake.connections == 2
    assert np.array_equal(pixels(module.capture_all())[:, :100], expected_first_output())


def test_a_new_process_meets_a_compositor_that_does_not_answer(fake):
    fake.paused.set()
    remote = x11.ModuleProcess(fake.env)
    try:
        # The first call waits on the connection it opens; the later ones on
        # that connection's reply, as in the test above.
        each_call_is_bounded(remote, ["get_monitors", "capture_all", "move_mouse_abs"])
        fake.paused.clear()
        assert len(remote.get_monitors()) == 2
    finally:
        fake.paused.clear()
        remote.close()


def test_a_compositor_without_the_wlroots_protocols_is_not_asked_again():
    # GNOME's and KDE's compositors: asked once, then known by their socket
    # file, so that no call connects to them or waits on them again, even
    # when they stop answering.
    plain = FakeCompositor([FakeOutput((0, 0, 100, 50), (100, 50))], PLAIN_GLOBALS)
    remote = x11.ModuleProcess(plain.env)
    try:
        assert remote.get_monitors() == []
        assert plain.connections == 1
        time.sleep(1.1)
        assert remote.get_monitors() == []
        plain.paused.set()
        each_call_is_bounded(remote)
        plain.paused.clear()
        # A connection tried while it was paused would be accepted now.
        time.sleep(0.5)
        assert plain.connections == 1
        # A compositor that offers them, at the same path: a new socket file.
        plain.replace_socket(GLOBALS)
        assert len(remote.get_monitors()) == 1
        assert plain.connections == 2
    finally:
        plain.paused.clear()
        remote.close()
        plain.close()


# --- ext-image-copy-capture, on a compositor without wlr-screencopy -----------

@pytest.fixture
def image_copy():
    compositor = FakeCompositor([
        # Turned by 180 degrees: the frames say so, and the picture is turned.
        FakeOutput((0, 0, 100, 50), (100, 50), format=XBGR8888, transform=2, colour=(10, 20, 30)),
        FakeOutput((200, 0, 60, 40), (60, 40), colour=(1, 2, 3)),
    ], IMAGE_COPY_GLOBALS)
    yield compositor
    compositor.close()


def turned_first_output() -> np.ndarray:
    # The buffer as expected_first_output()'s without y_invert, turned by 180
    # degrees: buffer row y, its first pixel, is seen at row 49 - y, column 99.
    out = np.zeros((50, 100, 3), np.uint8)
    out[:, :] = (10, 20, 30)
    out[:, 99, 2] = 49 - np.arange(50)
    return out


def test_ext_image_copy_capture_where_wlr_screencopy_is_not_offered(image_copy):
    remote = x11.ModuleProcess(image_copy.env)
    try:
        assert len(remote.get_monitors()) == 2
        got = pixels(remote.capture_all())
        assert np.array_equal(got[:, :100], turned_first_output())
        assert not got[:, 100:200].any() and second(got)
        assert image_copy.session_options == [0, 0]  # the cursor left out
        # The whole of each buffer damaged, each buffer a packed picture of
        # its output.
        assert sorted(image_copy.damage) == [(0, 0, 60, 40), (0, 0, 100, 50)]
        assert sorted(b[:3] for b in image_copy.buffers) == [(60, 40, 240), (100, 50, 400)]

        # Failed, ended and missing frames: black, the connection kept.
        for outcome in ("failed", "stopped", "never"):
            image_copy.outputs[0].frame = outcome
            start = time.monotonic()
            got = pixels(remote.capture_all())
            assert time.monotonic() - start < 10
            assert not got[:, :100].any(), outcome
            assert second(got), outcome
            image_copy.outputs[0].frame = "ready"
            assert np.array_equal(pixels(remote.capture_all())[:, :100], turned_first_output())
        assert image_copy.connections == 1
        # Nothing was asked of the protocol the compositor does not offer.
        assert not any(kind.startswith("zwlr_screencopy") for kind, _ in image_copy.requests)
    finally:
        remote.close()


# What a session describes for the first output (100 x 50), none of which
# the module can use: black for it, the other output captured.
SESSIONS = {
    "2 GiB": {"offer": (30000, 17000, 0)},
    "larger than the mode": {"offer": (200, 50, 0)},
    "no format the module reads": {"session_formats": [RGB565]},
}


@pytest.mark.parametrize("session", SESSIONS.values(), ids=SESSIONS.keys())
def test_a_session_that_does_not_fit_the_output_fails_that_frame(image_copy, session):
    for name, value in session.items():
        setattr(image_copy.outputs[0], name, value)
    remote = x11.ModuleProcess(image_copy.env)
    try:
        got = pixels(remote.capture_all())
        assert not got[:, :100].any()
        assert second(got)
        assert image_copy.pool_sizes and max(image_copy.pool_sizes) <= 60 * 4 * 40
    finally:
        remote.close()


def test_the_first_format_the_module_reads_is_chosen(image_copy):
    image_copy.outputs[0].session_formats = [RGB565, XBGR8888, XRGB8888]
    remote = x11.ModuleProcess(image_copy.env)
    try:
        assert np.array_equal(pixels(remote.capture_all())[:, :100], turned_first_output())
        assert (100, 50, 400, XBGR8888) in image_copy.buffers
    finally:
        remote.close()


@pytest.mark.parametrize("forced", [False, True], ids=["ext-image-copy-capture", "wlr-screencopy forced"])
def test_with_both_protocols_offered_each_gives_the_same_picture(forced):
    compositor = FakeCompositor([
        FakeOutput((0, 0, 100, 50), (100, 50), format=XBGR8888, transform=2, colour=(10, 20, 30)),
        FakeOutput((200, 0, 60, 40), (60, 40), colour=(1, 2, 3)),
    ], GLOBALS + IMAGE_COPY)
    env = compositor.env
    if forced:
        env["MELVORA_CORE_WAYLAND_CAPTURE"] = "wlr-screencopy"
    remote = x11.ModuleProcess(env)
    try:
        got = pixels(remote.capture_all())
        assert np.array_equal(got[:, :100], turned_first_output())
        assert second(got)
        kinds = {kind for kind, _ in compositor.requests}
        assert ("zwlr_screencopy_frame_v1" in kinds) == forced
        assert ("ext_image_copy_capture_frame_v1" in kinds) != forced
    finally:
        remote.close()
        compositor.close()
