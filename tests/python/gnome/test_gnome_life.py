"""The GNOME backend over a process's life, against a mutter that misbehaves:
stopped (SIGSTOP) under a running session, a forked child that reuses the
number of the module's D-Bus socket, and a process that ends with a button
and keys held down."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from desktops import gnome, x11
from desktops.gnome import LAYOUT, MONITORS, VS
from test_gnome_desktop import expected_screen, landing, moved_to

pytestmark = gnome.needs_gnome

VK_SHIFT, VK_A = 0x10, 0x41
# Each call against a stopped mutter must return within this; a call still
# running this much later is taken as hung (the process is killed).
CALL_LIMIT = 6.0
HUNG = CALL_LIMIT + 20


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    with gnome.Mutter(*MONITORS) as m:
        oracle = gnome.Oracle(m, tmp_path_factory.mktemp("oracle") / "events.log")
        try:
            # The first virtual pointer of a new mutter has been seen to miss
            # its first move: the tests below start on a settled desktop.
            warm = x11.ModuleProcess(m.env)
            try:
                warm.move_mouse_abs(300, 300)
                time.sleep(0.5)
                warm.move_mouse_abs(300, 300)
                moved_to(oracle, (300, 300))
            finally:
                warm.close()
            yield m, oracle
        finally:
            oracle.close()


def timed_call(core, name, *args):
    """(seconds, outcome) of one call: ("value", v) or ("error", class name).
    A call that does not return in HUNG seconds fails the test."""
    timer = threading.Timer(HUNG, core.proc.kill)
    timer.start()
    start = time.monotonic()
    try:
        outcome = ("value", core.call(name, *args))
    except AssertionError:
        if timer.finished.is_set():
            pytest.fail(f"{name}{args} did not return in {HUNG} s")
        raise
    except Exception as e:  # the module's own answer, e.g. OSError: no position
        outcome = ("error", type(e).__name__)
    finally:
        timer.cancel()
    return time.monotonic() - start, outcome


NEEDLE = bytes([1, 2, 3, 0])
HAYSTACK = bytes(4 * 3) + NEEDLE
# The module's ten functions, each as a program would call it.
TEN_CALLS = [
    ("get_monitors",),
    ("capture_all",),
    ("find_image", HAYSTACK, 4, 1, NEEDLE, 1, 1, 1.0, 0, (0, 0, 4, 1)),
    ("locate_all", HAYSTACK, 4, 1, NEEDLE, 1, 1, 1.0),
    ("key_event", VK_A, 0),
    ("press_key", VK_A),
    ("move_mouse_abs", 100, 100),
    ("mouse_event_raw", 0x0001, 5, 5),
    ("mouse_down", 0),
    ("mouse_up", 0),
]


# Unforced, the backend choice must not wait in a Wayland round trip with
# the stopped mutter either.
@pytest.mark.parametrize("backend", ["gnome", None], ids=["gnome forced", "chosen"])
def test_stopped_mutter_costs_each_call_one_bounded_wait(desk, backend):
    """With mutter stopped under a running session, every function returns
    within a few seconds, answering as a desktop with no screen (one D-Bus
    timeout, no second attempt, nothing more sent on the stuck connection);
    the first call after mutter resumes answers from it, with a new
    session."""
    m, oracle = desk
    env = dict(m.env)
    if backend:
        env["MELVORA_CORE_BACKEND"] = backend
    core = x11.ModuleProcess(env)
    try:
        assert core.get_monitors() == LAYOUT
        core.move_mouse_abs(200, 200)
        moved_to(oracle, (200, 200))
        results = {}
        os.killpg(m.proc.pid, signal.SIGSTOP)
        try:
            for name, *args in TEN_CALLS:
                results[name] = timed_call(core, name, *args)
        finally:
            os.killpg(m.proc.pid, signal.SIGCONT)
        slow = {name: round(t, 1) for name, (t, _) in results.items() if t >= CALL_LIMIT}
        assert not slow, f"calls that took {CALL_LIMIT} s or more: {slow}"
        assert results["get_monitors"][1] == ("value", [])
        assert results["capture_all"][1] == ("value", b"")
        assert results["move_mouse_abs"][1] == ("error", "OSError")  # no position to move to

        assert core.get_monitors() == LAYOUT
        shot = x11.bgr_of(core.capture_all(), VS[2], VS[3])
        assert np.array_equal(shot, expected_screen())
        core.move_mouse_abs(1500, 300)
        moved_to(oracle, (1500, 300))
    finally:
        core.close()


FORK_SCRIPT = textwrap.dedent(
    """
    import json, os, stat, sys
    import melvora_core as core

    def sockets():
        fds = [int(n) for n in os.listdir("/proc/self/fd")]
        out = set()
        for fd in fds:
            try:
                if stat.S_ISSOCK(os.fstat(fd).st_mode):
                    out.add(fd)
            except OSError:
                pass  # listdir's own descriptor, gone by now
        return out

    before = sockets()
    parent_monitors = core.get_monitors()
    held = sorted(sockets() - before)
    assert len(held) == 1, f"the module holds sockets {held}, expected its D-Bus connection alone"
    number = held[0]
    # With the capture session and its PipeWire streams kept as well.
    core.capture_all()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read)
            # The child drops its copy of the socket and opens a file that
            # gets the same number; the module's first call must leave it be.
            os.close(number)
            f = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
            if f != number:
                os.dup2(f, number)
                os.close(f)
            opened = os.fstat(number)
            monitors = core.get_monitors()
            try:
                now = os.fstat(number)
                kept = (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino)
            except OSError:
                kept = False
            if kept:
                os.write(number, b"written after the call")
            os.write(write, json.dumps({"monitors": monitors, "kept": kept}).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    child = json.loads(os.read(read, 65536) or b"{}")
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"parent": parent_monitors, "child": child, "status": status,
                      "parent_after": core.get_monitors()}))
    """
)


def test_forked_child_leaves_a_reused_socket_number_alone(desk, tmp_path):
    m, _ = desk
    target = tmp_path / "child-file"
    out = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(target)],
                         env={**m.env, "MELVORA_CORE_BACKEND": "gnome"},
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["status"] == 0
    assert report["child"]["kept"], "the child's first call closed the file that reused the socket's number"
    assert target.read_bytes() == b"written after the call"
    assert report["child"]["monitors"] == LAYOUT
    assert report["parent"] == report["parent_after"] == LAYOUT


@pytest.mark.parametrize("ending", ["exit", "kill"])
def test_held_button_and_keys_are_released_when_the_process_ends(desk, ending):
    """mutter ends the sessions of a connection that closes and releases what
    they held; the module relies on that (it has no exit hook)."""
    m, oracle = desk
    point = (640, 360)
    core = x11.ModuleProcess(m.env)
    try:
        core.move_mouse_abs(*point)
        moved_to(oracle, point)
        core.mouse_down(0)
        core.mouse_up(0)
        oracle.take(2)
        core.mouse_down(0)
        core.key_event(VK_SHIFT, 0)
        core.key_event(VK_A, 0)
        assert [(e["kind"], e.get("button") or e.get("keyval")) for e in oracle.take(3)] == [
            ("press", 1), ("key", "Shift_L"), ("key", "A")]
    finally:
        if ending == "kill":
            core.proc.kill()
            core.proc.wait()
        core.close()
    released = oracle.take(3)
    monitor, at = landing(point)
    assert sorted((e["kind"], e.get("button") or e.get("keyval")) for e in released) == [
        ("keyup", "A"), ("keyup", "Shift_L"), ("release", 1)]
    assert all(e["monitor"] == monitor for e in released)
    assert [e["at"] for e in released if e["kind"] == "release"] == [at]
