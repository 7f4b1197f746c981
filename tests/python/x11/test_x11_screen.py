"""Capture and monitors on real X servers, checked against an independent
screenshot (xwd) and real clients."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from desktops import x11

pytestmark = x11.needs_x11

# (name, width, height, depth, extra server arguments, whether the screen
# shows an allocated colour exactly: all but 15- and 16-bit TrueColor, whose
# 5-bit fields cannot hold it). Below 8 bits a field, and above, xwd carries
# the server's own value of each field, which the capture must give too.
SERVERS = [
    ("24-bit over MIT-SHM", 1024, 768, 24, (), True),
    ("24-bit without MIT-SHM", 1024, 768, 24, ("-extension", "MIT-SHM"), True),
    ("24-bit without RandR", 1024, 768, 24, ("-extension", "RANDR"), True),
    ("16-bit TrueColor", 800, 600, 16, (), False),
    ("16-bit TrueColor without MIT-SHM", 800, 600, 16, ("-extension", "MIT-SHM"), False),
    ("15-bit TrueColor", 800, 600, 15, (), False),
    ("30-bit TrueColor", 640, 480, 30, (), True),
    ("8-bit palette", 640, 480, 8, (), True),
    # DirectColor (-cc 5): each field of a pixel indexes the colormap on its
    # own, and the cells hold what clients allocated, far from the fields'
    # scaled values. Xvfb takes -cc 5 at depths 8, 15, 16, 24 and 30.
    ("8-bit DirectColor", 640, 480, 8, ("-cc", "5"), True),
    ("16-bit DirectColor", 800, 600, 16, ("-cc", "5"), True),
    ("24-bit DirectColor", 1024, 768, 24, ("-cc", "5"), True),
    ("30-bit DirectColor", 640, 480, 30, ("-cc", "5"), True),
]
XLOGO_BG = (0x33, 0x66, 0xCC)  # r, g, b


@pytest.mark.parametrize("name,width,height,depth,extra,exact", SERVERS, ids=[s[0] for s in SERVERS])
def test_capture_equals_xwd_pixel_for_pixel(module_on, name, width, height, depth, extra, exact):
    with x11.start_xvfb(width, height, depth, *extra) as server:
        # xlogo draws with the pixels its colours were allocated at; xterm
        # (on DirectColor) with pixels of its own making, still shown as xwd
        # shows them. xlogo first: an 8-bit DirectColor map has only a few
        # cells per channel.
        xlogo = server.spawn("xlogo", "-bg", "#%02x%02x%02x" % XLOGO_BG, "-geometry", "120x100+400+300")
        xterm = None
        try:
            x11.wait_for_window(server, "xlogo")
            xterm, _ = x11.start_xterm(server, 100, 80, "capture me")
            core = module_on(server)
            assert core.get_monitors() == [
                {"x": 0, "y": 0, "width": width, "height": height, "is_primary": 1}
            ]
            before = x11.stable_root(server)
            first = core.capture_all()
            second = core.capture_all()  # through the kept segment, if any
            after = x11.xwd(server)
        finally:
            for client in (xterm, xlogo):
                if client:
                    x11.stop_process(client)
    assert np.array_equal(before.bgr, after.bgr), "the screen changed during the capture"
    for capture in (first, second):
        assert np.array_equal(x11.bgr_of(capture, width, height), before.bgr)
    if exact:
        assert tuple(x11.bgr_of(first, width, height)[303, 403]) == XLOGO_BG[::-1]
    if depth == 24 and "-cc" not in extra:
        xterm_bg = np.array(x11.XTERM_BG[::-1], np.uint8)
        assert np.all(x11.bgr_of(first, width, height)[100, 120] == xterm_bg)


def test_needle_cut_from_a_real_xterm_is_found_by_both_searches(xvfb, module_on, clients):
    xterm, window = x11.start_xterm(xvfb, 300, 200, "melvora needle 42")
    clients.append(xterm)
    needle = x11.needle_from_window(xvfb, window, x11.XTERM_BG)
    core = module_on(xvfb)
    screen = core.capture_all()
    w, h = 1024, 768
    expected = needle.root_position  # the primary's origin is the root's here
    args = (screen, w, h, needle.data, needle.width, needle.height)
    assert core.find_image(*args, 1.0, 0, (0, 0, w, h)) == expected
    assert core.find_image(*args, 1.0, 1, (0, 0, w, h)) == expected
    assert core.find_image(*args, 0.9, 0, (0, 0, w, h)) == expected
    assert core.locate_all(*args, 1.0) == [expected]
    # A region that ends one pixel too early cannot hold it.
    x, y = expected
    assert core.find_image(*args, 1.0, 0, (0, 0, x + needle.width - 1, h)) is None


# A root window resized between two captures, on each server: (start, set
# up, resize, size before, size after). Xvfb's xrandr turns its output off
# when the screen no longer holds it, and reports that as a failure: the
# root window is then the one monitor.
RESIZES = {
    "Xvfb xrandr --fb": (lambda workdir: x11.start_xvfb(1024, 768), [],
                         ["xrandr", "--fb", "800x600"], (1024, 768), (800, 600)),
    "Xorg dummy xrandr --mode": (x11.start_xorg_dummy, [["xrandr", "--output", "DUMMY0", "--mode", "1920x1080"]],
                                 ["xrandr", "--output", "DUMMY0", "--mode", "1280x1024"], (1920, 1080),
                                 (1280, 1024)),
}


@pytest.mark.parametrize("start,setup,resize,before,after", RESIZES.values(), ids=RESIZES)
def test_a_screen_resized_between_two_captures_is_seen_by_the_second(
        module_on, tmp_path, start, setup, resize, before, after):
    with start(tmp_path / "server") as server:
        for command in setup:
            server.run(*command)
        xterm, window = x11.start_xterm(server, 300, 200, "resized")
        try:
            needle = x11.needle_from_window(server, window, x11.XTERM_BG)
            core = module_on(server)
            assert len(core.capture_all()) == before[0] * before[1] * 4
            server.run(*resize, check=False)
            root = x11.stable_root(server)
            assert (root.width, root.height) == after
            screen = core.capture_all()
            assert np.array_equal(x11.bgr_of(screen, *after), root.bgr)
            assert core.find_image(screen, *after, needle.data, needle.width, needle.height, 1.0, 0,
                                   (0, 0, *after)) == needle.root_position
            assert core.get_monitors() == [{"x": 0, "y": 0, "width": after[0], "height": after[1],
                                            "is_primary": 1}]
        finally:
            x11.stop_process(xterm)


@pytest.mark.parametrize("extra", [(), ("-extension", "MIT-SHM"), ("-extension", "RANDR")],
                         ids=["MIT-SHM", "XGetImage", "without RandR"])
def test_on_an_unchanged_layout_a_capture_is_one_request_and_a_search_none(module_on, extra):
    # The layout is kept until the server says it changed; the monitor list
    # is asked afresh.
    pixel = bytes(4)
    with x11.start_xvfb(640, 480, 24, *extra) as server, x11.RequestCounter(server) as counter:
        core = module_on(counter.env)
        assert len(core.capture_all()) == 640 * 480 * 4  # the connection, the layout, the segment
        for call, args, sent in [("capture_all", (), 1), ("locate_all", (pixel, 1, 1, pixel, 1, 1, 1.0), 0),
                                 ("capture_all", (), 1)]:
            before = counter.requests
            core.call(call, *args)
            assert counter.requests - before == sent, call
        before = counter.requests
        assert core.get_monitors() == [{"x": 0, "y": 0, "width": 640, "height": 480, "is_primary": 1}]
        assert counter.requests > before


def test_a_root_window_shrunk_just_before_the_read_is_read_at_its_new_size(module_on, clients):
    # The shared-memory read is held back until xrandr has shrunk the root
    # window from 1024 x 768 to 800 x 600: the read asks past the new edge and
    # fails, and the resize's events, which come ahead of its answer, have
    # the capture read the new root window, black beyond it.
    with x11.start_xvfb(1024, 768) as server:
        clients.append(x11.start_xterm(server, 300, 200, "shrunk")[0])
        shm = x11.extension_opcode(server, "MIT-SHM")
        armed = threading.Event()

        def shrink_before_the_read(opcode, minor):
            if armed.is_set() and (opcode, minor) == (shm, 4):  # ShmGetImage
                armed.clear()
                server.run("xrandr", "--fb", "800x600", check=False)

        with x11.RequestCounter(server, shrink_before_the_read) as counter:
            core = module_on(counter.env)
            assert len(core.capture_all()) == 1024 * 768 * 4
            armed.set()
            capture = x11.bgr_of(core.capture_all(), 1024, 768)
            assert not armed.is_set(), "the read was not held back"
            root = x11.stable_root(server)
    assert (root.width, root.height) == (800, 600)
    assert np.array_equal(capture[:600, :800], root.bgr)
    assert not capture[600:].any() and not capture[:, 800:].any()


NO_DISPLAY_ENVIRONMENTS = {
    "DISPLAY unset": None,
    "DISPLAY names no server": ":4093",
}


@pytest.mark.parametrize("display", NO_DISPLAY_ENVIRONMENTS.values(), ids=NO_DISPLAY_ENVIRONMENTS)
def test_without_a_display_the_screen_is_empty_and_search_works(module_on, display):
    env = {k: v for k, v in x11.os.environ.items() if k != "DISPLAY"}
    if display:
        env["DISPLAY"] = display
    core = module_on(env)
    assert core.get_monitors() == []
    assert core.capture_all() == b""
    hay = np.random.default_rng(7).integers(0, 256, 16 * 16 * 4, np.uint8).tobytes()
    needle = hay[4 * (5 * 16 + 7) : 4 * (5 * 16 + 9)]  # 2 x 1 at (7, 5)
    assert core.find_image(hay, 16, 16, needle, 2, 1, 1.0, 0, (0, 0, 16, 16)) == (7, 5)
    assert core.locate_all(hay, 16, 16, needle, 2, 1, 1.0) == [(7, 5)]
    for call, args in [("move_mouse_abs", (1, 1)), ("mouse_event_raw", (1, 1, 1))]:
        with pytest.raises(OSError):
            core.call(call, *args)
    for call, args in [("mouse_down", (0,)), ("mouse_up", (0,)), ("key_event", (65, 0)),
                       ("press_key", (65,))]:
        assert core.call(call, *args) is None


def test_a_server_that_goes_away_leaves_an_empty_screen_then_comes_back(module_on):
    server = x11.start_xvfb(640, 480)
    core = module_on(server)
    try:
        assert len(core.capture_all()) == 640 * 480 * 4
    finally:
        server.stop()
    assert core.get_monitors() == []
    assert core.capture_all() == b""
    assert core.press_key(65) is None
    with pytest.raises(OSError):
        core.move_mouse_abs(1, 1)
    assert core.alive()

    # A server on the same display is picked up (failed connections are
    # retried at most once a second).
    number = server.display.lstrip(":")
    again = subprocess.Popen(
        ["Xvfb", server.display, "-screen", "0", "320x200x24", "-nolisten", "tcp", "-noreset"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 10
        while not x11.os.path.exists(f"/tmp/.X11-unix/X{number}"):
            assert time.monotonic() < deadline, "Xvfb did not come back"
            time.sleep(0.05)
        time.sleep(1.1)
        assert core.get_monitors() == [
            {"x": 0, "y": 0, "width": 320, "height": 200, "is_primary": 1}
        ]
        assert len(core.capture_all()) == 320 * 200 * 4
    finally:
        x11.stop_process(again)


def test_a_forked_child_gets_a_connection_of_its_own(xvfb):
    # The parent is connected (and holds a shared-memory segment) when it
    # forks; both must go on working, and the child's input must arrive.
    script = textwrap.dedent(
        """
        import os, melvora_core as m
        size = len(m.capture_all())
        pid = os.fork()
        if pid == 0:
            ok = len(m.capture_all()) == size and len(m.get_monitors()) == 1
            m.move_mouse_abs(5, 6)
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(status, len(m.capture_all()) == size, m.get_monitors()[0]["width"])
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], env=xvfb.env, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "True", "1024"]
    assert x11.pointer_location(xvfb) == (5, 6)
