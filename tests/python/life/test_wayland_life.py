"""The Wayland backend's connection over a process's life: a compositor
restarted, killed or stopped (SIGSTOP) between two calls, a forked child
(one that reuses the socket's number too: test_forked_child.py), keys and buttons held when the
process exits, and the fallbacks when the Wayland backend cannot answer
(libwayland-client missing or too old, a compositor without the wlroots
protocols): X11 on $DISPLAY then, or the empty screen without one."""

from __future__ import annotations

import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from desktops import stalled, wlroots, x11

pytestmark = wlroots.needs_sway

ONE = [wlroots.Output("HEADLESS-1", "1280x720", (0, 0)), wlroots.Output("HEADLESS-2", "640x480", (1280, 0))]
XVFB_MONITOR = [{"x": 0, "y": 0, "width": 1024, "height": 768, "is_primary": 1}]


@pytest.fixture(scope="module")
def sway():
    with wlroots.Sway(ONE) as s:
        yield s


def grim_digest(sway: wlroots.Sway) -> str:
    return hashlib.sha256(np.ascontiguousarray(sway.grim()).tobytes()).hexdigest()


def capture_digest(capture: bytes, width: int, height: int) -> str:
    return hashlib.sha256(np.ascontiguousarray(wlroots.rgb_of(capture, width, height)).tobytes()).hexdigest()


def test_a_restarted_compositor_answers_the_first_call_after(sway):
    module = x11.ModuleProcess(sway.env)
    try:
        assert len(module.get_monitors()) == 2
        module.press_key(0x41)  # the virtual devices exist on the first compositor
        old_socket = sway.env["WAYLAND_DISPLAY"]
        # Another layout, so that the answer shows which compositor gave it.
        sway.config_path.write_text(sway.config_path.read_text().replace("640x480", "800x600"))
        sway.restart()
        assert sway.env["WAYLAND_DISPLAY"] == old_socket
        assert sorted(m["width"] for m in module.get_monitors()) == [800, 1280]
        capture = module.capture_all()
        assert capture_digest(capture, 2080, 720) == grim_digest(sway)
        # New devices, and clients given time to bind them: the first event lands.
        sway.msg("focus output HEADLESS-1")
        wev = wlroots.Wev(sway)
        try:
            mark = wev.mark()
            module.press_key(0x42)
            assert wev.keys(mark, 2) == [("pressed", "b", "b"), ("released", "b", "")]
        finally:
            wev.close()

        # Stopped: the call answers empty (no DISPLAY here), without a crash;
        # started again, the compositor is asked again within a second.
        sway.stop()
        assert module.get_monitors() == []
        assert module.capture_all() == b""
        module.press_key(0x41)
        stopped = time.monotonic()
        sway.start()
        time.sleep(max(0.0, 1.1 - (time.monotonic() - stopped)))
        assert len(module.get_monitors()) == 2
    finally:
        module.close()
        sway.config_path.write_text(sway.config_path.read_text().replace("800x600", "640x480"))
        sway.restart()


FORK = textwrap.dedent(
    """
    import json, os, sys, time
    import melvora_core as m
    out = sys.argv[1]
    m.get_monitors()
    m.move_mouse_abs(5, 5)  # the parent's connection and devices
    time.sleep(0.3)  # the cursor, drawn into the outputs, hides after 100 ms
    pid = os.fork()
    if pid == 0:
        try:
            open(out + ".child", "wb").write(m.capture_all())
            m.move_mouse_abs(100, 200)
            m.press_key(0x43)  # c
            code = 0
        except BaseException:
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    m.move_mouse_abs(300, 400)
    m.press_key(0x44)  # d
    time.sleep(0.3)
    open(out + ".parent", "wb").write(m.capture_all())
    print(json.dumps({"child": status, "monitors": m.get_monitors()}))
    """
)


def test_a_forked_child_captures_and_moves_on_a_connection_of_its_own(sway):
    sway.msg("focus output HEADLESS-1")
    wev = wlroots.Wev(sway)
    try:
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "capture")
            mark = wev.mark()
            result = subprocess.run([sys.executable, "-c", FORK, out], env=sway.env,
                                    capture_output=True, text=True, timeout=60)
            assert result.returncode == 0, result.stderr
            report = json.loads(result.stdout)
            assert report["child"] == 0
            assert len(report["monitors"]) == 2
            expected = grim_digest(sway)
            for who in ("child", "parent"):
                data = Path(f"{out}.{who}").read_bytes()
                assert capture_digest(data, 1920, 720) == expected, who
            wev.last(mark, wev.POINTER_AT)  # all of them logged
            moves = [tuple(int(float(v)) for v in m.groups())
                     for m in wev.wait_for(mark, wev.POINTER_AT)]
            assert [p for p in [(5, 5), (100, 200), (300, 400)] if p in moves] == [
                (5, 5), (100, 200), (300, 400)], moves
            syms = [sym for state, sym, _ in wev.keys(mark, 4) if state == "pressed"]
            assert syms == ["c", "d"]
    finally:
        wev.close()


REPORT = textwrap.dedent(
    """
    import json
    import melvora_core as m
    try:
        m.move_mouse_abs(3, 3)
    except OSError:  # no screen: no position to move to
        pass
    m.press_key(0x41)
    print(json.dumps({"monitors": m.get_monitors(), "capture": len(m.capture_all())}))
    """
)


def report(env: dict[str, str], prefix: list[str] = ()) -> dict:
    result = subprocess.run([*prefix, sys.executable, "-c", REPORT], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def without_display(env: dict[str, str]) -> dict[str, str]:
    return {k: v for k, v in env.items() if k != "DISPLAY"}


def library_file(soname: str) -> str:
    ctypes.CDLL(soname)
    stem = soname.split(".so")[0] + ".so"
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    return next(p for p in paths if os.path.basename(p).startswith(stem))


hiding = pytest.mark.skipif(not x11.private_mounts_allowed(),
                            reason="unshare -m and mount are not permitted here")


@hiding
def test_without_libwayland_client_x11_answers_or_nothing(sway, xvfb):
    hidden = library_file("libwayland-client.so.0")
    prefix = ["unshare", "-m", "sh", "-c", f'mount --bind /dev/null "{hidden}" && exec "$0" "$@"']
    env = {**sway.env, "DISPLAY": xvfb.display}
    assert report(env, prefix)["monitors"] == XVFB_MONITOR
    assert report(without_display(env), prefix) == {"monitors": [], "capture": 0}
    # Here, with the library, the compositor answers.
    assert len(report(env)["monitors"]) == 2


STAND_IN = """
#include <stdlib.h>
/* libwayland-client before 1.20: everything but wl_proxy_marshal_flags.
   The module must not call any of it. */
#define STUB(name) void name(void) { abort(); }
STUB(wl_display_connect_to_fd) STUB(wl_display_disconnect) STUB(wl_display_get_fd)
STUB(wl_display_roundtrip) STUB(wl_display_dispatch_pending) STUB(wl_display_prepare_read)
STUB(wl_display_read_events) STUB(wl_display_cancel_read) STUB(wl_display_flush)
STUB(wl_display_get_error) STUB(wl_proxy_add_listener) STUB(wl_proxy_destroy)
STUB(wl_proxy_get_version) STUB(wl_proxy_marshal_constructor)
"""


def test_an_old_libwayland_client_is_no_wayland_backend(sway, xvfb, tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the stand-in library")
    (tmp_path / "old.c").write_text(STAND_IN)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(tmp_path / "libwayland-client.so.0"),
                    str(tmp_path / "old.c")], check=True)
    env = {**sway.env, "DISPLAY": xvfb.display, "LD_LIBRARY_PATH": str(tmp_path)}
    assert report(env)["monitors"] == XVFB_MONITOR
    assert report(without_display(env)) == {"monitors": [], "capture": 0}


@pytest.fixture(scope="module")
def weston(sway):
    """weston's headless backend, which offers none of the wlroots
    protocols, as the same unprivileged user in a runtime folder of its own."""
    if not shutil.which("weston") and not os.environ.get("MELVORA_REQUIRE_WAYLAND"):
        pytest.skip("weston is not installed")
    runtime = Path(tempfile.mkdtemp(prefix="melvora-weston-"))
    if sway.user:
        os.chown(runtime, *sway.user)
    os.chmod(runtime, 0o700)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": str(runtime),
           "HOME": str(runtime)}
    argv = ["weston", "--backend=headless-backend.so", "--socket=wayland-w", "--idle-time=0"]
    if sway.user:
        argv = ["runuser", "-u", wlroots.USER, "--", "env", "-i", *(f"{k}={v}" for k, v in env.items()),
                *argv]
    log = open(runtime / "weston.log", "wb")
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    log.close()
    try:
        deadline = time.monotonic() + wlroots.START_TIMEOUT
        while not (runtime / "wayland-w").exists():
            assert proc.poll() is None and time.monotonic() < deadline, \
                (runtime / "weston.log").read_text()[-2000:]
            time.sleep(0.02)
        client_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_SOCKET")}
        client_env.update(XDG_RUNTIME_DIR=str(runtime), WAYLAND_DISPLAY="wayland-w")
        yield client_env
    finally:
        try:
            os.killpg(proc.pid, 15)
        except ProcessLookupError:
            pass
        proc.wait(10)
        shutil.rmtree(runtime, ignore_errors=True)


def test_a_compositor_without_the_wlroots_protocols_leaves_it_to_x11(weston, xvfb):
    assert report({**weston, "DISPLAY": xvfb.display})["monitors"] == XVFB_MONITOR
    assert report(weston) == {"monitors": [], "capture": 0}
    # Forced to the Wayland backend, which cannot answer there: nothing.
    forced = {**weston, "DISPLAY": xvfb.display, "MELVORA_CORE_BACKEND": "wlroots"}
    assert report(forced) == {"monitors": [], "capture": 0}


def test_the_backend_can_be_forced(sway, xvfb):
    env = {**sway.env, "DISPLAY": xvfb.display}
    assert len(report(env)["monitors"]) == 2
    assert report({**env, "MELVORA_CORE_BACKEND": "x11"})["monitors"] == XVFB_MONITOR
    assert len(report({**env, "MELVORA_CORE_BACKEND": "wlroots"})["monitors"]) == 2


BUTTON_EVENT = re.compile(r"wl_pointer\] button: serial: (\d+);.* button: (\d+) \(\w+\), state: \d+ \((\w+)\)")


def buttons_by_serial(wev: wlroots.Wev, mark: int) -> list[tuple[str, str]]:
    seen: dict[str, tuple[str, str]] = {}
    for line in wev.since(mark):
        if m := BUTTON_EVENT.search(line):
            seen.setdefault(m.group(1), (m.group(2), m.group(3)))
    return list(seen.values())


def test_a_stopped_compositor_costs_each_call_a_bounded_wait(sway):
    # sway stopped (SIGSTOP) with a button held: every function answers as
    # with no screen within the bound; the first call after sway goes on
    # answers from it, and releases the button held on the connection it gave
    # up (sway keeps a virtual pointer's buttons pressed after it has gone).
    sway.msg("focus output HEADLESS-1")
    wev = wlroots.Wev(sway)
    module = x11.ModuleProcess(sway.env)
    try:
        assert len(module.get_monitors()) == 2
        module.move_mouse_abs(640, 360)
        mark = wev.mark()
        module.mouse_down(0)
        assert wev.buttons(mark, 1) == [("272", "pressed")]
        os.killpg(sway.proc.pid, signal.SIGSTOP)
        try:
            stalled.each_call_is_bounded(module)
            assert module.get_monitors() == []
            assert module.capture_all() == b""
        finally:
            os.killpg(sway.proc.pid, signal.SIGCONT)
        assert len(module.get_monitors()) == 2
        # On any of wev's pointer objects (the seat lost its only pointer with
        # the old connection, and wev bound the new one afresh), each event
        # once: wev logs it on every pointer object it holds.
        wev.wait_for(mark, wev.BUTTON, 2 * 2)
        assert buttons_by_serial(wev, mark) == [("272", "pressed"), ("272", "released")]
        sway.settle()  # the cursor, shown by the release, hidden again
        assert capture_digest(module.capture_all(), 1920, 720) == grim_digest(sway)
    finally:
        os.killpg(sway.proc.pid, signal.SIGCONT)
        module.close()
        wev.close()


HOLD_AND_EXIT = textwrap.dedent(
    """
    import melvora_core as m
    m.move_mouse_abs(640, 360)
    m.key_event(0x10, 0)  # Shift
    m.mouse_down(0)
    m.mouse_down(1)
    """
)


def test_keys_and_buttons_held_at_exit_are_released(sway):
    sway.msg("focus output HEADLESS-1")
    wev = wlroots.Wev(sway)
    try:
        mark = wev.mark()
        result = subprocess.run([sys.executable, "-c", HOLD_AND_EXIT], env=sway.env,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert sorted(wev.buttons(mark, 4)) == [("272", "pressed"), ("272", "released"),
                                                ("273", "pressed"), ("273", "released")]
        assert [(state, sym) for state, sym, _ in wev.keys(mark, 2)] == [
            ("pressed", "Shift_L"), ("released", "Shift_L")]
    finally:
        wev.close()
