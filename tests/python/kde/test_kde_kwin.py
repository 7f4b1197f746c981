"""The KDE backend on a real headless KWin (run by scripts/test-kde inside
the Debian 13 root, KWin 6.3, and the unstable one, KWin 6.7).

Oracles: kscreen-doctor for the outputs, KWin's own pointer position (its
scripting interface), and wev, whose window KWin places over an output and
which logs where the pointer is in surface coordinates, the buttons and the
keys with their symbols. KWin 6.3 holds a pointer at the edges between
outputs and in corners (its edge barriers, on by default), absolute moves
included: every move here crosses outputs or goes into a corner at least
as often as it stays.

KWin cannot take screenshots here (no OpenGL without a render node): its
refusal gives black at once. The pixel path is tested against a stand-in
(test_kde_screenshot.py)."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

from desktops import kde, x11

pytestmark = kde.needs_kwin

VK_SHIFT, VK_A, VK_Y, VK_Z, VK_2, VK_OEM_2 = 0x10, 0x41, 0x59, 0x5A, 0x32, 0xBF
KEYUP = 0x0002
BTN_LEFT, BTN_RIGHT = 272, 273

# German keys: y and z swapped against US, and no slash on any key's first
# level (there the US slash key gives a minus).
GERMAN = "[Layout]\nLayoutList=de\nUse=true\n"


@pytest.fixture(scope="module")
def kwin():
    with kde.KWin(outputs=2) as k:
        yield k


def configure(kwin, scale: float, left_of: bool = False) -> None:
    """Virtual-1 at `scale`, right of Virtual-0 (or left of it, Virtual-0
    staying the primary), both enabled: KWin keeps an output's state across
    tests and restarts, a disabled one included."""
    width = math.ceil(1280 / scale)
    enable = ("output.Virtual-0.enable", "output.Virtual-1.enable")
    if left_of:
        kwin.kscreen(*enable, f"output.Virtual-1.scale.{scale}", f"output.Virtual-1.position.0,0",
                     f"output.Virtual-0.position.{width},0", "output.Virtual-0.priority.1")
    else:
        kwin.kscreen(*enable, f"output.Virtual-1.scale.{scale}", "output.Virtual-0.position.0,0",
                     "output.Virtual-1.position.1280,0", "output.Virtual-0.priority.1")
    deadline = time.monotonic() + 10
    while True:
        outs = {o["name"]: o for o in kwin.listed_outputs()}
        if (all(o.get("enabled", True) for o in outs.values())
                and abs(outs["Virtual-1"]["scale"] - scale) < 1e-6
                and (outs["Virtual-1"]["pos"]["x"] == 0) == left_of):
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"kscreen-doctor did not apply the layout: {outs}")
        time.sleep(0.1)


def expected_layout(kwin) -> list[dict]:
    """The module's monitors as the layout rule makes them of KWin's outputs:
    logical positions from the primary's (priority 1), times the largest
    scale; each output its own device pixels."""
    outs = [o for o in kwin.listed_outputs() if o.get("enabled", True)]
    primary = min(outs, key=lambda o: o.get("priority", 99))
    top = max(o["scale"] for o in outs)
    result = []
    for o in outs:
        w, h = o["size"]["width"], o["size"]["height"]
        if o.get("rotation", 1) in (2, 8):
            w, h = h, w
        result.append({
            "name": o["name"], "scale": o["scale"],
            "logical": (o["pos"]["x"], o["pos"]["y"]),
            "x": round((o["pos"]["x"] - primary["pos"]["x"]) * top),
            "y": round((o["pos"]["y"] - primary["pos"]["y"]) * top),
            "width": w, "height": h, "is_primary": int(o is primary)})
    return result


@pytest.fixture
def module(kwin):
    remote = x11.ModuleProcess(dict(kwin.env, MELVORA_CORE_BACKEND="kde"))
    yield remote
    remote.close()


LAYOUTS = [(1, False), (1.5, False), (2, False), (2, True)]


@pytest.mark.parametrize("scale,left_of", LAYOUTS, ids=lambda v: str(v))
def test_monitors_are_kwins_outputs(kwin, module, scale, left_of):
    configure(kwin, scale, left_of)
    want = sorted((m["x"], m["y"], m["width"], m["height"], m["is_primary"]) for m in expected_layout(kwin))
    got = sorted((m["x"], m["y"], m["width"], m["height"], m["is_primary"]) for m in module.get_monitors())
    assert got == want


def targets(layout: list[dict]) -> list[tuple[int, int]]:
    """Pixels of every output: its corners, points just inside its edges and
    its centre, visited alternating between the outputs, so that most moves
    cross from one to the other."""
    per_output = []
    for m in layout:
        x0, y0, x1, y1 = m["x"], m["y"], m["x"] + m["width"] - 1, m["y"] + m["height"] - 1
        per_output.append([(x0, y0), (x1, y1), (x1, y0), (x0, y1), (x0 + 3, (y0 + y1) // 2),
                           (x1 - 2, y0 + 5), ((x0 + x1) // 2, (y0 + y1) // 2), (x0 + 17, y1 - 1)])
    out = []
    for group in zip(*per_output):
        out.extend(group)
    return out


@pytest.mark.parametrize("scale,left_of", LAYOUTS, ids=lambda v: str(v))
def test_moves_land_on_the_pixel(kwin, module, scale, left_of):
    configure(kwin, scale, left_of)
    layout = expected_layout(kwin)
    windows = []
    try:
        for m in layout:
            lx, ly = m["logical"]
            windows.append((m, kde.Wev(kwin, (lx, ly, math.floor(m["width"] / m["scale"]),
                                                  math.floor(m["height"] / m["scale"])))))
        misses = []
        for x, y in targets(layout):
            m, wev = next((m, w) for m, w in windows
                          if m["x"] <= x < m["x"] + m["width"] and m["y"] <= y < m["y"] + m["height"])
            px, py = x - m["x"], y - m["y"]
            # KWin keeps the pointer a logical pixel inside the right and
            # bottom edges: above scale 1 the device pixels past that are out
            # of reach, and the nearest one in reach is where a move there
            # goes.
            s = m["scale"]
            lx = min((px + 0.5) / s, m["width"] / s - 1)
            ly = min((py + 0.5) / s, m["height"] / s - 1)
            px, py = math.floor(lx * s), math.floor(ly * s)
            lx, ly = lx + m["logical"][0], ly + m["logical"][1]
            wev.skip()
            module.move_mouse_abs(x, y)
            # KWin's position, which it rounds to whole logical pixels...
            cursor = kwin.cursor()
            if abs(cursor[0] - lx) > 0.5 or abs(cursor[1] - ly) > 0.5:
                misses.append(((x, y), "cursor", cursor, (lx, ly)))
                continue
            # ...and where the client sees it, which must be inside the pixel.
            seen = wev.events(1, r"wl_pointer\] (?:motion|enter).*x, y: ([-\d.]+), ([-\d.]+)")
            if not seen:
                misses.append(((x, y), "no event in its window"))
                continue
            sx, sy = float(seen[-1].group(1)), float(seen[-1].group(2))
            if (math.floor(sx * m["scale"]), math.floor(sy * m["scale"])) != (px, py):
                misses.append(((x, y), "surface", (sx, sy), (px, py)))
        assert not misses, misses
    finally:
        for _, w in windows:
            w.close()


@pytest.fixture
def wev_first(kwin):
    configure(kwin, 1)
    w = kde.Wev(kwin, (0, 0, 1280, 720))
    yield w
    w.close()


def by_serial(wev, count: int, pattern: str, value, timeout: float = 5) -> list:
    """The next `count` events matching `pattern` (whose first group is the
    serial) as value(match). wev binds a keyboard and a pointer again each
    time the seat's devices change, and every binding logs the same event:
    one per serial."""
    deadline = time.monotonic() + timeout
    while True:
        found = {m.group(1): value(m) for m in wev.events(0, pattern, timeout=0, multiline=True)}
        if len(found) >= count or time.monotonic() > deadline:
            return list(found.values())
        time.sleep(0.02)


def keysyms(wev, count: int) -> list[str]:
    return by_serial(wev, count, r"key: serial: (\d+); .*state: 1 \(pressed\)\s*\n\s*sym: (\S+)",
                     lambda m: m.group(2))


def buttons(wev, count: int) -> list[tuple[int, int]]:
    return by_serial(wev, count, r"button: serial: (\d+); .*button: (\d+) \(\w+\), state: (\d)",
                     lambda m: (int(m.group(2)), int(m.group(3))))


def test_buttons_and_keys_with_shift_held(kwin, module, wev_first):
    module.move_mouse_abs(300, 200)
    wev_first.skip()
    module.mouse_down(0)
    module.mouse_up(0)
    module.mouse_down(1)
    module.mouse_up(1)
    assert buttons(wev_first, 4) == [(BTN_LEFT, 1), (BTN_LEFT, 0), (BTN_RIGHT, 1), (BTN_RIGHT, 0)]
    # Shift pressed in one call, held through the next, released in a third.
    wev_first.skip()
    module.key_event(VK_SHIFT, 0)
    module.press_key(VK_A)
    module.key_event(VK_SHIFT, KEYUP)
    module.press_key(VK_A)
    module.press_key(VK_OEM_2)
    assert keysyms(wev_first, 4) == ["Shift_L", "A", "a", "slash"]


def test_keys_keep_their_us_meaning_on_a_german_layout():
    with kde.KWin(outputs=1, kxkbrc=GERMAN) as kwin:
        wev = kde.Wev(kwin, (0, 0, 1280, 720))
        module = x11.ModuleProcess(dict(kwin.env, MELVORA_CORE_BACKEND="kde"))
        try:
            module.move_mouse_abs(300, 200)
            wev.skip()
            for vk in (VK_Y, VK_Z, VK_OEM_2):
                module.press_key(vk)
            # y and z by their meaning; a slash, on no German key's first
            # level, by the key that carries it on a US keyboard.
            assert keysyms(wev, 3) == ["y", "z", "minus"]
        finally:
            module.close()
            wev.close()


@pytest.mark.parametrize("layouts, active", [("us,de", 1), ("de,us", 1)])
def test_keys_keep_their_us_meaning_on_the_layout_active_at_the_call(layouts, active):
    # Letters by their meaning on whichever layout is active: the one active
    # before the module connects, then each after a switch between calls of
    # one process. Shift with a digit types what that layout has above it.
    above_2 = {"us": "at", "de": "quotedbl"}
    names = layouts.split(",")
    with kde.KWin(outputs=1, kxkbrc=f"[Layout]\nLayoutList={layouts}\nUse=true\n") as kwin:
        kwin.switch_layout(active)
        wev = kde.Wev(kwin, (0, 0, 1280, 720))
        module = x11.ModuleProcess(dict(kwin.env, MELVORA_CORE_BACKEND="kde"))
        try:
            module.move_mouse_abs(300, 200)
            current = active
            for index in (active, 1 - active, active):
                if index != current:
                    kwin.switch_layout(index)
                    current = index
                wev.skip()
                module.press_key(VK_Y)
                module.press_key(VK_Z)
                module.key_event(VK_SHIFT, 0)
                module.press_key(VK_2)
                module.key_event(VK_SHIFT, KEYUP)
                assert keysyms(wev, 4) == ["y", "z", "Shift_L", above_2[names[index]]], (layouts, index)
        finally:
            module.close()
            wev.close()


def test_keys_held_at_exit_are_released(kwin, wev_first):
    code = textwrap.dedent(f"""
        import melvora_core
        melvora_core.move_mouse_abs(300, 200)
        melvora_core.key_event({VK_SHIFT}, 0)
        melvora_core.mouse_down(0)
    """)
    subprocess.run([sys.executable, "-c", code], env=dict(kwin.env, MELVORA_CORE_BACKEND="kde"), check=True,
                   timeout=30)
    assert (BTN_LEFT, 0) in buttons(wev_first, 2), wev_first.text()[-2000:]
    wev_first.skip()
    code = f"import melvora_core; melvora_core.press_key({VK_A})"
    subprocess.run([sys.executable, "-c", code], env=dict(kwin.env, MELVORA_CORE_BACKEND="kde"), check=True,
                   timeout=30)
    assert keysyms(wev_first, 1) == ["a"]


def test_a_forked_child_has_its_own_connection(kwin, wev_first):
    code = textwrap.dedent("""
        import os, sys, melvora_core
        melvora_core.move_mouse_abs(100, 100)
        pid = os.fork()
        if pid == 0:
            melvora_core.move_mouse_abs(200, 150)
            print(len(melvora_core.get_monitors()), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        sys.stdin.readline()
        melvora_core.move_mouse_abs(400, 300)
        print("parent", flush=True)
        sys.stdin.readline()
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], env=dict(kwin.env, MELVORA_CORE_BACKEND="kde"),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "2"
        assert kwin.cursor() == (201, 151)
        proc.stdin.write("\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "parent"
        assert kwin.cursor() == (401, 301)
        proc.stdin.write("\n")
        proc.stdin.flush()
        assert proc.wait(30) == 0
    finally:
        proc.kill()
        proc.wait()


def test_libei_hidden_leaves_monitors_and_no_input(kwin, tmp_path):
    configure(kwin, 1)
    # A library of that name ahead of the real one, with none of its
    # functions: libei as good as missing, for the module's process alone.
    import ctypes.util
    os.symlink(ctypes.util.find_library("m") and next(
        p for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu", "/lib64", "/lib")
        if os.path.exists(p := os.path.join(d, "libm.so.6"))), tmp_path / "libei.so.1")
    code = textwrap.dedent("""
        import json, melvora_core
        melvora_core.move_mouse_abs(700, 500)
        melvora_core.press_key(0x41)
        print(json.dumps(melvora_core.get_monitors()))
    """)
    module_env = dict(kwin.env, MELVORA_CORE_BACKEND="kde", LD_LIBRARY_PATH=str(tmp_path))
    before = kwin.cursor()
    result = subprocess.run([sys.executable, "-c", code], env=module_env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    monitors = json.loads(result.stdout)
    assert sorted((m["x"], m["y"], m["width"], m["height"]) for m in monitors) == \
        [(0, 0, 1280, 720), (1280, 0, 1280, 720)]
    assert kwin.cursor() == before
    # The same move with libei there lands.
    result = subprocess.run([sys.executable, "-c", code], env=dict(module_env, LD_LIBRARY_PATH=""),
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert kwin.cursor() == (701, 501)


def test_capture_refused_gives_black_at_once(kwin, module):
    configure(kwin, 1)
    started = time.monotonic()
    data = module.capture_all()
    elapsed = time.monotonic() - started
    assert len(data) == 2560 * 720 * 4
    assert not any(data)
    assert elapsed < 1.0, elapsed
    # The rest still works.
    module.move_mouse_abs(1500, 100)
    assert kwin.cursor() == (1501, 101)


def test_kwin_restarted(kwin, module):
    configure(kwin, 1)
    module.move_mouse_abs(10, 20)
    assert kwin.cursor() == (11, 21)
    kwin.restart()
    assert len(module.get_monitors()) == 2
    module.move_mouse_abs(1300, 30)
    assert kwin.cursor() == (1301, 31)
