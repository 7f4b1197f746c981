"""The installed Windows module in a Windows CPython under Wine, judged by
the X server Wine draws on: the monitor is the X screen, a capture shows
what X clients drew (xwd's dump, to the pixel), and a move puts the X
pointer where xdotool finds it.

Run on Linux by scripts/test-windows, which names the Windows interpreter
(with the wheel installed) in MELVORA_WINPYTHON and a Wine prefix of its own
in MELVORA_WINEPREFIX; skipped without them. Each Xvfb gets its own Wine
session: Wine's desktop belongs to the display its session started on.
"""

from __future__ import annotations

import os
import pickle
import random
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

WINPYTHON = os.environ.get("MELVORA_WINPYTHON")
WINEPREFIX = os.environ.get("MELVORA_WINEPREFIX")
if not (WINPYTHON and WINEPREFIX):
    pytest.skip("MELVORA_WINPYTHON and MELVORA_WINEPREFIX not set (scripts/test-windows sets them)",
                allow_module_level=True)

import numpy as np  # noqa: E402

import xdesk  # noqa: E402

# An odd width: the normalised coordinates of most columns are not whole.
W, H = 1366, 768

_WORKER = textwrap.dedent(
    """
    import pickle, sys
    import melvora_core
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    pickle.dump((True, melvora_core.__file__), out)
    out.flush()
    while True:
        try:
            name, args = pickle.load(inp)
        except EOFError:
            break
        try:
            reply = (True, getattr(melvora_core, name)(*args))
        except Exception as e:
            reply = (False, e)
        pickle.dump(reply, out, protocol=4)
        out.flush()
    """
)


def wine_env(server: xdesk.XServer) -> dict[str, str]:
    return {**server.env, "WINEPREFIX": WINEPREFIX, "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}


class WineModule:
    """melvora_core in the Windows interpreter under Wine; its functions are
    called as attributes, their arguments and results pickled over pipes."""

    def __init__(self, server: xdesk.XServer):
        # Every standard stream a pipe: the interpreter cannot start under
        # Wine with a regular file as one (pytest's capture of stderr is).
        self.proc = subprocess.Popen(["wine", WINPYTHON, "-c", _WORKER], env=wine_env(server),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.stderr = bytearray()
        self._drain = threading.Thread(target=self._read_stderr, daemon=True)
        self._drain.start()
        self.file = self._reply("import")

    def _read_stderr(self) -> None:
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            self.stderr += chunk

    def _reply(self, what: str):
        try:
            ok, value = pickle.load(self.proc.stdout)
        except EOFError:
            status = self.proc.wait()
            self._drain.join(10)
            raise AssertionError(f"the Windows interpreter died in {what}: exit status "
                                 f"{status}\n{self.stderr.decode(errors='replace')}") from None
        if not ok:
            raise value
        return value

    def call(self, name: str, *args):
        pickle.dump((name, args), self.proc.stdin, protocol=4)
        self.proc.stdin.flush()
        return self._reply(f"{name}{args}")

    def __getattr__(self, name: str):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args: self.call(name, *args)

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def screen():
    with xdesk.start_xvfb(W, H) as server:
        env = wine_env(server)
        # The session's services are started with every stream on /dev/null:
        # they would otherwise hold the worker's pipes open.
        subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=120)
        try:
            yield server
        finally:
            subprocess.run(["wineserver", "-k"], env=env, check=False)
            subprocess.run(["wineserver", "-w"], env=env, check=False)


@pytest.fixture(scope="module")
def core(screen):
    module = WineModule(screen)
    # Wine's own idea of the pointer starts at (0, 0) wherever X's is, and a
    # move to where Wine thinks the pointer already is never reaches X: one
    # move elsewhere puts the two in step.
    module.move_mouse_abs(W // 2 + 1, H // 2 + 1)
    yield module
    module.close()


def test_the_module_is_the_installed_msvc_build(core):
    # A Windows path into the environment's site-packages, and a .pyd.
    assert core.file.lower().endswith(".cp313-win_amd64.pyd"), core.file
    assert "\\site-packages\\" in core.file.lower(), core.file


def test_the_monitor_is_the_x_screen(core):
    assert core.get_monitors() == [
        {"x": 0, "y": 0, "width": W, "height": H, "is_primary": True}]


def test_a_capture_shows_what_x_clients_drew(screen, core, tmp_path):
    proc, window = xdesk.start_xterm(screen, 437, 211, "melvora under wine")
    try:
        root = xdesk.stable_root(screen)
        capture = core.capture_all()
        # Every pixel as the X server has it (the capture's fourth byte is
        # padding).
        assert np.array_equal(xdesk.bgr_of(capture, W, H), root.bgr)
        needle = xdesk.needle_from_window(screen, window, xdesk.XTERM_BG)
        found = core.find_image(capture, W, H, needle.data, needle.width, needle.height, 1.0, 0,
                                (0, 0, W, H))
        assert found == needle.root_position
    finally:
        xdesk.stop_process(proc)


def sample_points():
    rng = random.Random(1366)
    corners = [(0, 0), (W - 1, 0), (0, H - 1), (W - 1, H - 1)]
    edges = [(1, 1), (W - 2, H - 2), (W // 2, 0), (0, H // 2), (683, 384), (682, 383)]
    return corners + edges + [(rng.randrange(W), rng.randrange(H)) for _ in range(30)]


def test_moves_land_where_x_puts_the_pointer(screen, core):
    for x, y in sample_points():
        core.move_mouse_abs(x, y)
        assert xdesk.pointer_location(screen) == (x, y)
    # Raw moves: offsets from the virtual screen's corner, normalised.
    for x, y in sample_points()[::5]:
        core.mouse_event_raw(0x0001, x, y)
        assert xdesk.pointer_location(screen) == (x, y)


@pytest.mark.parametrize("point,lands", [((-5, -7), (0, 0)), ((W + 40, H + 3), (W - 1, H - 1))])
def test_points_off_the_screen_stop_at_its_edge(screen, core, point, lands):
    core.move_mouse_abs(*point)
    assert xdesk.pointer_location(screen) == lands
