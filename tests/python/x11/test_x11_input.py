"""Mouse and keyboard input on a real X server: where the pointer lands
(xdotool), and what a real window receives (xev)."""

import random

import pytest

from desktops import x11

pytestmark = x11.needs_x11

# An odd width: the normalised coordinates of most columns are not whole.
W, H = 1366, 768


@pytest.fixture(scope="module")
def screen():
    with x11.start_xvfb(W, H) as server:
        yield server


@pytest.fixture
def xev(screen, clients, tmp_path):
    window = x11.XevWindow(screen, tmp_path / "xev.log", 600, 400, 200, 150)
    clients.append(window)
    return window


def sample_points():
    rng = random.Random(1366)
    corners = [(0, 0), (W - 1, 0), (0, H - 1), (W - 1, H - 1)]
    edges = [(1, 1), (W - 2, H - 2), (W // 2, 0), (0, H // 2), (683, 384), (682, 383)]
    return corners + edges + [(rng.randrange(W), rng.randrange(H)) for _ in range(40)]


def test_pointer_lands_on_the_exact_pixel(screen, module_on):
    core = module_on(screen)
    for x, y in sample_points():
        core.move_mouse_abs(x, y)
        assert x11.pointer_location(screen) == (x, y)


def test_raw_moves_land_on_the_offset_from_the_corner(screen, module_on):
    core = module_on(screen)
    for x, y in sample_points()[::4]:
        core.mouse_event_raw(0x0001, x, y)
        assert x11.pointer_location(screen) == (x, y)


@pytest.mark.parametrize(
    "point,lands",
    [((-5, -7), (0, 0)), ((W + 40, H + 3), (W - 1, H - 1)), ((2**31 - 1, -(2**31)), (W - 1, 0))],
)
def test_points_off_the_screen_stop_at_its_edge(screen, module_on, point, lands):
    core = module_on(screen)
    core.move_mouse_abs(*point)
    assert x11.pointer_location(screen) == lands


# (what the module is asked, the (event, button) pairs xev logs)
CLICKS = {
    "left": ([("mouse_down", 0), ("mouse_up", 0)], [("ButtonPress", 1), ("ButtonRelease", 1)]),
    "right": ([("mouse_down", 1), ("mouse_up", 1)], [("ButtonPress", 3), ("ButtonRelease", 3)]),
    "any nonzero is right": (
        [("mouse_down", 2), ("mouse_up", -1)], [("ButtonPress", 3), ("ButtonRelease", 3)]),
    # Without the move flag the coordinates are ignored: the click is where
    # the pointer is.
    "raw left": (
        [("mouse_event_raw", 0x0002, 5, 5), ("mouse_event_raw", 0x0004, 900, 700)],
        [("ButtonPress", 1), ("ButtonRelease", 1)]),
    "raw right and middle": (
        [("mouse_event_raw", 0x0008 | 0x0010, 0, 0), ("mouse_event_raw", 0x0020 | 0x0040, 0, 0)],
        [("ButtonPress", 3), ("ButtonRelease", 3), ("ButtonPress", 2), ("ButtonRelease", 2)]),
}


@pytest.mark.parametrize("calls,expected", CLICKS.values(), ids=CLICKS)
def test_clicks_reach_a_window_where_the_pointer_is(screen, module_on, xev, calls, expected):
    core = module_on(screen)
    core.move_mouse_abs(650, 437)
    for name, *args in calls:
        core.call(name, *args)
    events = xev.take_input(len(expected))
    assert [(e.kind, e.button) for e in events] == expected
    assert all(e.root == (650, 437) for e in events)


def test_a_raw_event_can_move_and_press_at_once(screen, module_on, xev):
    core = module_on(screen)
    core.mouse_event_raw(0x0001 | 0x0002, 711, 450)
    core.mouse_event_raw(0x0001 | 0x0004, 712, 452)
    events = xev.take_input(2)
    assert [(e.kind, e.button, e.root) for e in events] == [
        ("ButtonPress", 1, (711, 450)), ("ButtonRelease", 1, (712, 452))]


def test_a_wheel_event_with_no_delta_does_nothing(screen, module_on, xev):
    core = module_on(screen)
    core.move_mouse_abs(650, 437)
    core.mouse_event_raw(0x0800, 0, 0)  # the module has no wheel data to send
    core.mouse_event_raw(0x1000, 0, 0)
    core.press_key(0x1B)  # a marker: the next thing xev logs must be this
    events = xev.take_input(2)
    assert [(e.kind, e.keysym) for e in events] == [("KeyPress", "Escape"), ("KeyRelease", "Escape")]


VK_SHIFT, VK_RETURN, VK_F1 = 0x10, 0x0D, 0x70
# (what the module is asked, the (event, keysym) pairs xev logs)
KEYS = {
    "letter": ([("press_key", ord("A"))], [("KeyPress", "a"), ("KeyRelease", "a")]),
    "letter with shift held": (
        [("key_event", VK_SHIFT, 0), ("press_key", ord("Q")), ("key_event", VK_SHIFT, 2)],
        [("KeyPress", "Shift_L"), ("KeyPress", "Q"), ("KeyRelease", "Q"), ("KeyRelease", "Shift_L")]),
    "held until released": (
        [("key_event", ord("Z"), 0), ("key_event", ord("Z"), 2)],
        [("KeyPress", "z"), ("KeyRelease", "z")]),
    "digits": (
        [("press_key", ord("0")), ("press_key", ord("7"))],
        [("KeyPress", "0"), ("KeyRelease", "0"), ("KeyPress", "7"), ("KeyRelease", "7")]),
    "return and F1": (
        [("press_key", VK_RETURN), ("press_key", VK_F1)],
        [("KeyPress", "Return"), ("KeyRelease", "Return"), ("KeyPress", "F1"), ("KeyRelease", "F1")]),
    "code above 65535 keeps its low 16 bits": (
        [("press_key", 65536 + ord("B")), ("key_event", 3 * 65536 + ord("C"), 0),
         ("key_event", ord("C"), 2)],
        [("KeyPress", "b"), ("KeyRelease", "b"), ("KeyPress", "c"), ("KeyRelease", "c")]),
    "punctuation, numpad, navigation": (
        [("press_key", 0xBA), ("press_key", 0xDB), ("press_key", 0x6B), ("press_key", 0x24),
         ("press_key", 0x2E)],
        [(kind, sym) for sym in ("semicolon", "bracketleft", "KP_Add", "Home", "Delete")
         for kind in ("KeyPress", "KeyRelease")]),
    "right-hand modifiers": (
        [("press_key", 0xA3), ("key_event", 0x11, 1), ("key_event", 0x11, 1 | 2)],
        [("KeyPress", "Control_R"), ("KeyRelease", "Control_R"), ("KeyPress", "Control_R"),
         ("KeyRelease", "Control_R")]),
    # Codes with no key (0x07 is unassigned, 0xFF is not a key) and records
    # that name the key by a scan code the module leaves 0 are dropped.
    "unknown codes are dropped": (
        [("press_key", 0x07), ("press_key", 0xFF), ("key_event", ord("A"), 0x0008),
         ("press_key", 0x1B)],
        [("KeyPress", "Escape"), ("KeyRelease", "Escape")]),
}


@pytest.mark.parametrize("calls,expected", KEYS.values(), ids=KEYS)
def test_keys_reach_the_window_under_the_pointer(screen, module_on, xev, calls, expected):
    core = module_on(screen)
    core.move_mouse_abs(700, 475)  # no window manager: keys go where the pointer is
    for name, *args in calls:
        core.call(name, *args)
    events = xev.take_input(len(expected))
    assert [(e.kind, e.keysym) for e in events] == expected
    assert all(e.root == (700, 475) for e in events)
