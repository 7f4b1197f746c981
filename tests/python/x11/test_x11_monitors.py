"""Several monitors: Xorg with the dummy driver, its one 1920 x 1080 output
split by RandR 1.5 into a primary monitor of 1280 x 1024 and a 640 x 480
one to its left. Screen coordinates start at the primary's corner, so the
left monitor has x = -640 and root x = screen x + 640."""

import re

import numpy as np
import pytest

from desktops import x11

pytestmark = x11.needs_x11

PRIMARY = {"x": 0, "y": 0, "width": 1280, "height": 1024, "is_primary": 1}
LEFT = {"x": -640, "y": 0, "width": 640, "height": 480, "is_primary": 0}
ORIGIN = (640, 0)  # the primary's corner on the root window
BOX = (1920, 1024)  # the monitors' bounding box; the root window is 1920 x 1080


@pytest.fixture(scope="module")
def xorg(tmp_path_factory):
    with x11.start_xorg_dummy(tmp_path_factory.mktemp("xorg")) as server:
        server.run("xrandr", "--output", "DUMMY0", "--mode", "1920x1080")
        server.run("xrandr", "--setmonitor", "*RIGHT", "1280/340x1024/270+640+0", "DUMMY0")
        server.run("xrandr", "--setmonitor", "LEFT", "640/170x480/127+0+0", "none")
        yield server


def listed_monitors(server):
    """Monitor names in the order the server lists them."""
    out = server.run("xrandr", "--listactivemonitors")
    return re.findall(r"^\s*\d+: [+*]*(\w+)", out, re.M)


def test_monitors_are_primary_relative_in_the_servers_order(xorg, module_on):
    by_name = {"RIGHT": PRIMARY, "LEFT": LEFT}
    assert module_on(xorg).get_monitors() == [by_name[n] for n in listed_monitors(xorg)]


def test_capture_spans_the_bounding_box(xorg, module_on, clients):
    for x, y in [(700, 300), (20, 100)]:  # one on each monitor
        clients.append(x11.start_xterm(xorg, x, y, f"at {x},{y}", title=f"xterm-{x}")[0])
    core = module_on(xorg)
    root = x11.stable_root(xorg)
    capture = core.capture_all()
    assert len(capture) == BOX[0] * BOX[1] * 4
    assert np.array_equal(x11.bgr_of(capture, *BOX), root.bgr[: BOX[1], : BOX[0]])


@pytest.mark.parametrize("root_x,root_y", [(940, 200), (20, 100)], ids=["primary", "left"])
def test_a_match_is_reported_in_screen_coordinates(xorg, module_on, clients, root_x, root_y):
    xterm, window = x11.start_xterm(xorg, root_x, root_y, "needle on a monitor")
    clients.append(xterm)
    needle = x11.needle_from_window(xorg, window, x11.XTERM_BG)
    core = module_on(xorg)
    screen = core.capture_all()
    expected = (needle.root_position[0] - ORIGIN[0], needle.root_position[1] - ORIGIN[1])
    args = (screen, *BOX, needle.data, needle.width, needle.height)
    assert core.find_image(*args, 1.0, 0, (0, 0, *BOX)) == expected
    assert core.locate_all(*args, 1.0) == [expected]


@pytest.mark.parametrize(
    "point", [(-630, 10), (-640, 0), (-1, 479), (0, 0), (1279, 1023), (517, 733), (-333, 222)])
def test_pointer_reaches_both_monitors(xorg, module_on, point):
    core = module_on(xorg)
    core.move_mouse_abs(*point)
    assert x11.pointer_location(xorg) == (point[0] + ORIGIN[0], point[1] + ORIGIN[1])
    # A raw event's offsets start at the virtual screen's corner, (-640, 0).
    core.mouse_event_raw(0x0001, point[0] + 640, point[1])
    assert x11.pointer_location(xorg) == (point[0] + ORIGIN[0], point[1] + ORIGIN[1])


def test_a_click_on_the_left_monitor(xorg, module_on, clients, tmp_path):
    xev = x11.XevWindow(xorg, tmp_path / "xev.log", 100, 200, 200, 150)
    clients.append(xev)
    core = module_on(xorg)
    core.move_mouse_abs(-500, 250)
    core.mouse_down(0)
    core.mouse_up(0)
    events = xev.take_input(2)
    assert [(e.kind, e.button, e.root) for e in events] == [
        ("ButtonPress", 1, (140, 250)), ("ButtonRelease", 1, (140, 250))]


def test_layout_is_read_afresh_and_off_root_parts_are_black(xorg, module_on):
    core = module_on(xorg)
    assert len(core.capture_all()) == BOX[0] * BOX[1] * 4  # keeps a segment of this size
    # A monitor reaching 120 rows below the 1080-row root window.
    xorg.run("xrandr", "--setmonitor", "BELOW", "640/170x200/50+0+1000", "none")
    try:
        assert {"x": -640, "y": 1000, "width": 640, "height": 200, "is_primary": 0} in (
            core.get_monitors())
        root = x11.stable_root(xorg)
        capture = x11.bgr_of(core.capture_all(), 1920, 1200)
        assert np.array_equal(capture[:1080], root.bgr)
        assert not capture[1080:].any()
        core.move_mouse_abs(-630, 1199)  # the server keeps the pointer on the root window
        assert x11.pointer_location(xorg) == (10, 1079)
    finally:
        xorg.run("xrandr", "--delmonitor", "BELOW")
    assert len(core.capture_all()) == BOX[0] * BOX[1] * 4
    assert len(core.get_monitors()) == 2


def test_columns_off_the_root_window_are_black(xorg, module_on):
    # A monitor reaching 80 columns past the root window's right edge. The
    # module's allocations come filled with a pattern (MALLOC_PERTURB_), so
    # black there was written, not found in fresh memory.
    core = module_on({**xorg.env, "MALLOC_PERTURB_": "165"})
    xorg.run("xrandr", "--setmonitor", "PAST", "200/50x200/50+1800+0", "none")
    try:
        root = x11.stable_root(xorg)
        capture = x11.bgr_of(core.capture_all(), 2000, 1024)
    finally:
        xorg.run("xrandr", "--delmonitor", "PAST")
    assert np.array_equal(capture[:, :1920], root.bgr[:1024])
    assert not capture[:, 1920:].any()


def test_a_monitor_removed_between_two_captures_is_seen_by_the_second(xorg, module_on, clients):
    # Without the left monitor the virtual screen starts at the primary's
    # corner: the xterm moves in the capture, not on the screen.
    xterm, window = x11.start_xterm(xorg, 700, 300, "stays put")
    clients.append(xterm)
    needle = x11.needle_from_window(xorg, window, x11.XTERM_BG)
    expected = (needle.root_position[0] - ORIGIN[0], needle.root_position[1] - ORIGIN[1])
    needle_args = (needle.data, needle.width, needle.height, 1.0, 0)
    core = module_on(xorg)
    assert core.find_image(core.capture_all(), *BOX, *needle_args, (0, 0, *BOX)) == expected
    xorg.run("xrandr", "--delmonitor", "LEFT")
    try:
        root = x11.stable_root(xorg)
        screen = core.capture_all()
        assert np.array_equal(x11.bgr_of(screen, 1280, 1024), root.bgr[:1024, 640:])
        assert core.find_image(screen, 1280, 1024, *needle_args, (0, 0, 1280, 1024)) == expected
        assert core.get_monitors() == [PRIMARY]
    finally:
        xorg.run("xrandr", "--setmonitor", "LEFT", "640/170x480/127+0+0", "none")
    assert len(core.capture_all()) == BOX[0] * BOX[1] * 4


def test_a_root_window_grown_between_two_captures_is_read_to_its_new_edge(xorg, module_on, clients):
    # A monitor reaching 120 rows below the root window, which then grows to
    # hold it: the rows read black before are read from the screen after.
    core = module_on(xorg)
    xorg.run("xrandr", "--setmonitor", "BELOW", "640/170x200/50+0+1000", "none")
    try:
        assert not x11.bgr_of(core.capture_all(), 1920, 1200)[1080:].any()
        xorg.run("xrandr", "--fb", "1920x1200")
        clients.append(x11.start_xterm(xorg, 20, 1090, "below the old edge", title="xterm-below")[0])
        root = x11.stable_root(xorg)
        assert (root.width, root.height) == (1920, 1200)
        capture = x11.bgr_of(core.capture_all(), 1920, 1200)
        assert capture[1080:].any()
        assert np.array_equal(capture, root.bgr)
    finally:
        xorg.run("xrandr", "--delmonitor", "BELOW")
        xorg.run("xrandr", "--fb", "1920x1080")
    assert len(core.capture_all()) == BOX[0] * BOX[1] * 4
