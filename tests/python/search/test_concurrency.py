"""The module under threads and forked processes, on a real X server and on
a real Wayland compositor (headless sway): no crash, and every search gives
what it gives when run alone.

The module runs in an interpreter of its own with DISPLAY (or
WAYLAND_DISPLAY) set (it connects on first use); that interpreter reports
back as JSON."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from desktops import wlroots, x11

on_x11 = [
    x11.needs_x11,
    pytest.mark.skipif(not x11.have("Xvfb", "xterm", "xwd", "xdotool"),
                       reason="needs Xvfb, xterm, xwd and xdotool"),
]

# Shared by both children: the screen captured once, a needle cut from it
# (argv: its x, y, width, height on the screen), and the searches over it.
COMMON = textwrap.dedent(
    """
    import json, os, random, sys
    import melvora_core as core

    monitors = core.get_monitors()
    screen = core.capture_all()
    W = sum(m["width"] for m in monitors)
    H = max(m["height"] for m in monitors)
    assert len(screen) == W * H * 4, (len(screen), monitors)
    nx, ny, nw, nh = (int(v) for v in sys.argv[1:5])
    needle = b"".join(screen[4 * ((ny + r) * W + nx):4 * ((ny + r) * W + nx + nw)]
                      for r in range(nh))

    # A noise haystack with the needle planted three times, two on one row.
    rng = random.Random(5)
    NW, NH = 2 * nw + 20, 2 * nh + 10
    noise = bytearray(rng.randbytes(NW * NH * 4))
    for px, py in ((7, 3), (8 + nw, 3), (nw // 2, nh + 5)):
        for r in range(nh):
            noise[4 * ((py + r) * NW + px):4 * ((py + r) * NW + px + nw)] = \\
                needle[4 * r * nw:4 * (r + 1) * nw]
    noise = bytes(noise)

    def searches(capture):
        return [
            ("find", core.find_image(capture, W, H, needle, nw, nh, 1.0, 0, (0, 0, W, H))),
            ("find grey", core.find_image(capture, W, H, needle, nw, nh, 1.0, 1, (0, 0, W, H))),
            ("find 0.9", core.find_image(capture, W, H, needle, nw, nh, 0.9, 0, (0, 0, W, H))),
            ("find region", core.find_image(capture, W, H, needle, nw, nh, 1.0, 0,
                                            (nx + 1, 0, W, H))),
            ("locate", core.locate_all(capture, W, H, needle, nw, nh, 1.0)),
            ("noise find", core.find_image(noise, NW, NH, needle, nw, nh, 1.0, 0, (0, 0, NW, NH))),
            ("noise locate", core.locate_all(noise, NW, NH, needle, nw, nh, 0.95)),
        ]
    """
)

THREADS = COMMON + textwrap.dedent(
    """
    import threading, time
    expected = searches(screen)  # one thread, before any other starts
    sys.setswitchinterval(1e-5)  # switch threads as often as the interpreter can
    results = []
    start = threading.Barrier(8)

    def work(seed):
        r = random.Random(seed)
        calls, wrong, errors = 0, [], []
        start.wait()
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            try:
                got = searches(screen)
                if got != expected:
                    wrong.append(got)
                if core.get_monitors() != monitors:
                    wrong.append("monitors")
                if len(core.capture_all()) != len(screen):
                    wrong.append("capture")
                core.move_mouse_abs(r.randrange(W), r.randrange(H))
                core.mouse_event_raw(1, r.randrange(W), r.randrange(H))
                core.mouse_down(0)
                core.mouse_up(0)
                core.key_event(0x10, 0)  # shift: types nothing
                core.key_event(0x10, 2)
                core.press_key(0x10)
                calls += 1
            except Exception as e:
                errors.append(repr(e))
        results.append({"rounds": calls, "wrong": wrong[:3], "errors": errors[:3]})

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"expected": expected, "threads": results}))
    """
)

FORKS = COMMON + textwrap.dedent(
    """
    expected = searches(screen)

    def right():
        capture = core.capture_all()
        return (capture == screen and searches(capture) == expected
                and core.get_monitors() == monitors)

    children = []
    for i in range(4):
        pid = os.fork()
        if pid == 0:
            status = 0 if all(right() for _ in range(15)) else 1
            if i % 2:
                os._exit(status)  # as multiprocessing's forked children leave
            sys.exit(status)  # through the interpreter's teardown
        children.append(pid)
    parent = all(right() for _ in range(15))  # while the children run
    statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
    after = right() and core.get_monitors() == monitors
    print(json.dumps({"expected": expected, "parent": parent, "children": statuses,
                      "after": after}))
    """
)


@pytest.fixture(params=[pytest.param("x11", marks=on_x11),
                        pytest.param("wayland", marks=wlroots.needs_sway)])
def desktop(request):
    """(environment, needle): a desktop the module connects to, and a box
    (x, y, w, h) on its screen that occurs nowhere else, with the screen
    settled. On X11 an xterm's text on Xvfb; on Wayland a part of a
    background that tells every pixel apart, on a headless sway."""
    if request.param == "x11":
        xvfb = request.getfixturevalue("xvfb")
        clients = request.getfixturevalue("clients")
        xterm, window = x11.start_xterm(xvfb, 300, 200, "threads and forks 0123")
        clients.append(xterm)
        needle = x11.needle_from_window(xvfb, window, x11.XTERM_BG)
        x11.stable_root(xvfb)
        return xvfb.env, (*needle.root_position, needle.width, needle.height)
    sway = wlroots.Sway([wlroots.Output("HEADLESS-1", "1280x720", (0, 0))])
    request.addfinalizer(sway.close)
    background = sway.runtime / "pattern.png"
    wlroots.write_png(background, wlroots.pattern(1280, 720, seed=3))
    os.chmod(background, 0o644)
    sway.msg(f"output HEADLESS-1 bg {background} center")
    sway.settle()  # swaybg draws it
    return sway.env, (300, 200, 40, 20)


def run_child(env, script, needle):
    proc = subprocess.run([sys.executable, "-c", script, *map(str, needle)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr[-3000:]}"
    return json.loads(proc.stdout)


def check_expected(expected, needle, exact_only=False):
    """The single-threaded results are the right ones, so agreeing with them
    means something. On a smooth background only the exact searches have one
    answer: the tolerant ones may match a neighbour first."""
    x, y, w, h = needle
    found = dict(expected)
    assert found["find"] == [x, y]
    if not exact_only:
        assert found["find grey"] == found["find 0.9"] == [x, y]
    assert found["locate"] == [[x, y]]
    assert found["find region"] is None
    assert found["noise find"] == [7, 3]
    assert found["noise locate"] == [[7, 3], [8 + w, 3], [w // 2, h + 5]]


def test_eight_threads_calling_every_function_agree_with_one(desktop):
    env, needle = desktop
    out = run_child(env, THREADS, needle)
    check_expected(out["expected"], needle, exact_only="WAYLAND_DISPLAY" in env)
    assert len(out["threads"]) == 8
    for t in out["threads"]:
        assert t["errors"] == [] and t["wrong"] == [], t
        assert t["rounds"] >= 5, t


def test_forked_children_and_their_parent_capture_and_search_at_once(desktop):
    env, needle = desktop
    out = run_child(env, FORKS, needle)
    check_expected(out["expected"], needle, exact_only="WAYLAND_DISPLAY" in env)
    assert out["children"] == [0, 0, 0, 0], "a child's captures or searches were wrong"
    assert out["parent"], "the parent's captures or searches were wrong while the children ran"
    assert out["after"], "the parent's connection did not survive its children"
