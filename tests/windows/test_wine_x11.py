"""The installed Windows module in a Windows CPython under Wine, judged by
the X server Wine draws on: the monitor is the X screen, a capture shows
what X clients drew (xwd's dump, to the pixel), and a move puts the X
pointer where xdotool finds it.

Each test runs twice: with the calling process left as python.exe starts it
(not DPI-aware), then made per-monitor aware as the README advises. Either
way the module works in physical pixels, the X server's, and gives the
caller's thread its own DPI awareness back after every call; on a scaled
desktop under Wine 10, which scales what an unaware process sees as Windows
does, the caller's own calls still see its scaled screen.

Run on Linux by scripts/test-windows, which names the Windows interpreter
(with the wheel installed) in MELVORA_WINPYTHON and a Wine prefix of its own
in MELVORA_WINEPREFIX; skipped without them. MELVORA_WINE_RUNNER is the
command that runs `wine` and `wineserver` of another Wine (scripts/wine10;
the machine's Wine 8 without it), MELVORA_WINE_DPI the LogPixels the prefix
was given (96 without it). Each Xvfb gets its own Wine session: Wine's
desktop belongs to the display its session started on.
"""

from __future__ import annotations

import os
import pickle
import random
import re
import shlex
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

from desktops import x11  # noqa: E402

RUNNER = shlex.split(os.environ.get("MELVORA_WINE_RUNNER", ""))
DPI = int(os.environ.get("MELVORA_WINE_DPI", "96"))

# An odd width: the normalised coordinates of most columns are not whole.
W, H = 1366, 768

# The caller: runs the module's functions and a few of its own (caller_*),
# on its one thread, and says with each reply whether that thread's DPI
# awareness is still the one it had before the call. argv[1]: "aware" to
# make the process per-monitor aware first, as the README advises.
_WORKER = textwrap.dedent(
    """
    import ctypes, pickle, sys, time
    from ctypes import wintypes
    import melvora_core

    user32 = ctypes.WinDLL("user32", use_last_error=True)
    gdi32 = ctypes.WinDLL("gdi32", use_last_error=True)
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    HANDLE = ctypes.c_void_p
    for name, res, args in [
            ("SetProcessDpiAwarenessContext", wintypes.BOOL, [HANDLE]),
            ("GetThreadDpiAwarenessContext", HANDLE, []),
            ("AreDpiAwarenessContextsEqual", wintypes.BOOL, [HANDLE, HANDLE]),
            ("CreateWindowExW", wintypes.HWND, [wintypes.DWORD, wintypes.LPCWSTR,
                wintypes.LPCWSTR, wintypes.DWORD, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                ctypes.c_int, wintypes.HWND, wintypes.HMENU, wintypes.HINSTANCE, HANDLE]),
            ("DestroyWindow", wintypes.BOOL, [wintypes.HWND]),
            ("GetWindowRect", wintypes.BOOL, [wintypes.HWND, ctypes.POINTER(wintypes.RECT)]),
            ("PeekMessageW", wintypes.BOOL, [ctypes.POINTER(wintypes.MSG), wintypes.HWND,
                wintypes.UINT, wintypes.UINT, wintypes.UINT]),
            ("DispatchMessageW", ctypes.c_ssize_t, [ctypes.POINTER(wintypes.MSG)]),
            ("GetSystemMetrics", ctypes.c_int, [ctypes.c_int])]:
        f = getattr(user32, name)
        f.restype, f.argtypes = res, args
    gdi32.CreateSolidBrush.restype = HANDLE
    kernel32.GetModuleHandleW.restype = wintypes.HMODULE
    kernel32.GetModuleHandleW.argtypes = [wintypes.LPCWSTR]

    class WNDCLASSW(ctypes.Structure):
        _fields_ = [("style", wintypes.UINT), ("lpfnWndProc", HANDLE),
                    ("cbClsExtra", ctypes.c_int), ("cbWndExtra", ctypes.c_int),
                    ("hInstance", wintypes.HINSTANCE), ("hIcon", HANDLE), ("hCursor", HANDLE),
                    ("hbrBackground", HANDLE), ("lpszMenuName", wintypes.LPCWSTR),
                    ("lpszClassName", wintypes.LPCWSTR)]

    if sys.argv[1] == "aware":  # PER_MONITOR_AWARE_V2, else V1
        user32.SetProcessDpiAwarenessContext(-4) or user32.SetProcessDpiAwarenessContext(-3)
    own = user32.GetThreadDpiAwarenessContext()

    def pump(seconds):
        msg = wintypes.MSG()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while user32.PeekMessageW(ctypes.byref(msg), None, 0, 0, 1):  # PM_REMOVE
                user32.DispatchMessageW(ctypes.byref(msg))
            time.sleep(0.01)

    def caller_screen():
        # The virtual screen's size as the caller's own calls see it.
        return user32.GetSystemMetrics(78), user32.GetSystemMetrics(79)

    def caller_window(x, y, width, height, rgb):
        # A top-most pop-up of one colour, at the caller's own coordinates;
        # its rectangle as the caller sees it.
        r, g, b = rgb
        wc = WNDCLASSW(lpfnWndProc=ctypes.cast(user32.DefWindowProcW, HANDLE),
                       hInstance=kernel32.GetModuleHandleW(None),
                       hbrBackground=gdi32.CreateSolidBrush(r | g << 8 | b << 16),
                       lpszClassName="melvora-caller-%d" % len(windows))
        assert user32.RegisterClassW(ctypes.byref(wc)), ctypes.get_last_error()
        hwnd = user32.CreateWindowExW(0x8 | 0x80, wc.lpszClassName, "melvora caller", 0x90000000,
                                      x, y, width, height, None, None, wc.hInstance, None)
        assert hwnd, ctypes.get_last_error()
        windows.append(hwnd)
        pump(0.5)
        rect = wintypes.RECT()
        user32.GetWindowRect(hwnd, ctypes.byref(rect))
        return rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top

    def caller_close_windows():
        while windows:
            user32.DestroyWindow(windows.pop())
        pump(0.1)

    def lookup(name):
        return globals()[name] if name.startswith("caller_") else getattr(melvora_core, name)

    def send(reply):
        kept = bool(user32.AreDpiAwarenessContextsEqual(user32.GetThreadDpiAwarenessContext(), own))
        pickle.dump(reply + (kept,), out, protocol=4)
        out.flush()

    windows = []
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    pickle.dump((True, melvora_core.__file__, True), out)
    out.flush()
    """
) + x11.SERVE


def wine_version() -> int:
    out = subprocess.run([*RUNNER, "wine", "--version"], capture_output=True, text=True,
                         check=True).stdout
    return int(re.match(r"wine-(\d+)", out).group(1))


def wine_env(server: x11.XServer) -> dict[str, str]:
    return {**server.env, "WINEPREFIX": WINEPREFIX, "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}


class WineModule:
    """melvora_core in the Windows interpreter under Wine; its functions are
    called as attributes, their arguments and results pickled over pipes."""

    def __init__(self, server: x11.XServer, caller: str):
        # Every standard stream a pipe: the interpreter cannot start under
        # Wine with a regular file as one (pytest's capture of stderr is).
        self.proc = subprocess.Popen([*RUNNER, "wine", WINPYTHON, "-c", _WORKER, caller],
                                     env=wine_env(server),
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
            ok, value, kept = pickle.load(self.proc.stdout)
        except EOFError:
            status = self.proc.wait()
            self._drain.join(10)
            raise AssertionError(f"the Windows interpreter died in {what}: exit status "
                                 f"{status}\n{self.stderr.decode(errors='replace')}") from None
        assert kept, f"{what} left the caller's thread in another DPI awareness"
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
    with x11.start_xvfb(W, H) as server:
        env = wine_env(server)
        # The session's services are started with every stream on /dev/null:
        # they would otherwise hold the worker's pipes open.
        subprocess.run([*RUNNER, "wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        subprocess.run([*RUNNER, "wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=120)
        try:
            yield server
        finally:
            subprocess.run([*RUNNER, "wineserver", "-k"], env=env, check=False)
            subprocess.run([*RUNNER, "wineserver", "-w"], env=env, check=False)


@pytest.fixture(scope="module", params=["unaware", "aware"])
def caller(request):
    return request.param


def scaled(v: int, caller: str, version: int) -> int:
    """A physical length as the caller's own calls see it: Wine 10 scales an
    unaware process's view by 96 / DPI, rounding as MulDiv does."""
    if caller == "aware" or version < 10:
        return v
    return (v * 96 * 2 + DPI) // (DPI * 2)


@pytest.fixture(scope="module")
def version():
    return wine_version()


@pytest.fixture(scope="module")
def core(screen, caller):
    module = WineModule(screen, caller)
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


def test_the_caller_sees_its_own_awareness(core, caller, version):
    # Where this is the physical size, nothing here would notice a module
    # working in the caller's awareness.
    assert core.caller_screen() == (scaled(W, caller, version), scaled(H, caller, version))


def test_the_monitor_is_the_x_screen(core):
    assert core.get_monitors() == [
        {"x": 0, "y": 0, "width": W, "height": H, "is_primary": True}]


def test_a_capture_shows_what_x_clients_drew(screen, core, tmp_path):
    proc, window = x11.start_xterm(screen, 437, 211, "melvora under wine")
    try:
        root = x11.stable_root(screen)
        capture = core.capture_all()
        # Every pixel as the X server has it (the capture's fourth byte is
        # padding).
        assert np.array_equal(x11.bgr_of(capture, W, H), root.bgr)
        needle = x11.needle_from_window(screen, window, x11.XTERM_BG)
        found = core.find_image(capture, W, H, needle.data, needle.width, needle.height, 1.0, 0,
                                (0, 0, W, H))
        assert found == needle.root_position
    finally:
        x11.stop_process(proc)


def test_a_window_the_caller_made_is_found_where_x_shows_it(screen, core, caller, version):
    rgb = (0x3A, 0xC5, 0x7E)
    x, y, w, h = 211, 147, 123, 77  # in the caller's own coordinates
    assert core.caller_window(x, y, w, h, rgb) == (x, y, w, h)
    try:
        root = x11.stable_root(screen)
        # Where X shows it: the box of its colour on the root window (an
        # unaware window is scaled up by Wine 10, its edges maybe blended).
        rows, cols = np.nonzero(np.all(root.bgr == np.array(rgb[::-1], np.uint8), axis=2))
        assert rows.size, "the caller's window is not on the screen"
        top, left = int(rows.min()), int(cols.min())
        bottom, right = int(rows.max()) + 1, int(cols.max()) + 1
        for got, want in [(left, x), (top, y), (right, x + w), (bottom, y + h)]:
            assert abs(scaled(got, caller, version) - want) <= 1, ((left, top, right, bottom),
                                                                   (x, y, w, h))
        capture = core.capture_all()
        assert np.array_equal(x11.bgr_of(capture, W, H), root.bgr)
        needle = np.zeros((bottom - top, right - left, 4), np.uint8)
        needle[..., :3] = root.bgr[top:bottom, left:right]
        found = core.find_image(capture, W, H, needle.tobytes(), right - left, bottom - top, 1.0,
                                0, (0, 0, W, H))
        assert found == (left, top)
        # And a click there would land on it.
        middle = (left + (right - left) // 2, top + (bottom - top) // 2)
        core.move_mouse_abs(*middle)
        assert x11.pointer_location(screen) == middle
    finally:
        core.caller_close_windows()


def sample_points():
    rng = random.Random(1366)
    corners = [(0, 0), (W - 1, 0), (0, H - 1), (W - 1, H - 1)]
    edges = [(1, 1), (W - 2, H - 2), (W // 2, 0), (0, H // 2), (683, 384), (682, 383)]
    return corners + edges + [(rng.randrange(W), rng.randrange(H)) for _ in range(30)]


def test_moves_land_where_x_puts_the_pointer(screen, core):
    for x, y in sample_points():
        core.move_mouse_abs(x, y)
        assert x11.pointer_location(screen) == (x, y)
    # Raw moves: offsets from the virtual screen's corner, normalised.
    for x, y in sample_points()[::5]:
        core.mouse_event_raw(0x0001, x, y)
        assert x11.pointer_location(screen) == (x, y)


@pytest.mark.parametrize("point,lands", [((-5, -7), (0, 0)), ((W + 40, H + 3), (W - 1, H - 1))])
def test_points_off_the_screen_stop_at_its_edge(screen, core, point, lands):
    core.move_mouse_abs(*point)
    assert x11.pointer_location(screen) == lands
