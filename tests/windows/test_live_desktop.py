"""The installed module on a real Windows desktop (a CI runner's).

A top-most window painted with a pattern of known colours is found in
capture_all() by find_image, at the position Windows gives the window; the
pointer moved onto it with move_mouse_abs is where GetCursorPos says it is,
over that window, to the pixel. The window and the pointer's position come
from user32 through ctypes, independently of the module.
"""

from __future__ import annotations

import sys
import time

import pytest

if sys.platform != "win32":
    pytest.skip("a Windows desktop", allow_module_level=True)

import ctypes
from ctypes import wintypes

import melvora_core

user32 = ctypes.WinDLL("user32", use_last_error=True)
gdi32 = ctypes.WinDLL("gdi32", use_last_error=True)
kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)

LRESULT = ctypes.c_ssize_t  # LONG_PTR: 64 bits on 64-bit Windows
WNDPROC = ctypes.WINFUNCTYPE(LRESULT, wintypes.HWND, wintypes.UINT, wintypes.WPARAM,
                             wintypes.LPARAM)


class WNDCLASSW(ctypes.Structure):
    _fields_ = [
        ("style", wintypes.UINT),
        ("lpfnWndProc", WNDPROC),
        ("cbClsExtra", ctypes.c_int),
        ("cbWndExtra", ctypes.c_int),
        ("hInstance", wintypes.HINSTANCE),
        ("hIcon", wintypes.HICON),
        ("hCursor", wintypes.HANDLE),
        ("hbrBackground", wintypes.HBRUSH),
        ("lpszMenuName", wintypes.LPCWSTR),
        ("lpszClassName", wintypes.LPCWSTR),
    ]


class PAINTSTRUCT(ctypes.Structure):
    _fields_ = [
        ("hdc", wintypes.HDC),
        ("fErase", wintypes.BOOL),
        ("rcPaint", wintypes.RECT),
        ("fRestore", wintypes.BOOL),
        ("fIncUpdate", wintypes.BOOL),
        ("rgbReserved", wintypes.BYTE * 32),
    ]


def declare(dll, name, restype, *argtypes):
    fn = getattr(dll, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


GetModuleHandleW = declare(kernel32, "GetModuleHandleW", wintypes.HMODULE, wintypes.LPCWSTR)
DefWindowProcW = declare(user32, "DefWindowProcW", LRESULT, wintypes.HWND, wintypes.UINT,
                         wintypes.WPARAM, wintypes.LPARAM)
RegisterClassW = declare(user32, "RegisterClassW", wintypes.ATOM, ctypes.POINTER(WNDCLASSW))
UnregisterClassW = declare(user32, "UnregisterClassW", wintypes.BOOL, wintypes.LPCWSTR,
                           wintypes.HINSTANCE)
CreateWindowExW = declare(user32, "CreateWindowExW", wintypes.HWND, wintypes.DWORD,
                          wintypes.LPCWSTR, wintypes.LPCWSTR, wintypes.DWORD, ctypes.c_int,
                          ctypes.c_int, ctypes.c_int, ctypes.c_int, wintypes.HWND, wintypes.HMENU,
                          wintypes.HINSTANCE, wintypes.LPVOID)
DestroyWindow = declare(user32, "DestroyWindow", wintypes.BOOL, wintypes.HWND)
UpdateWindow = declare(user32, "UpdateWindow", wintypes.BOOL, wintypes.HWND)
BeginPaint = declare(user32, "BeginPaint", wintypes.HDC, wintypes.HWND,
                     ctypes.POINTER(PAINTSTRUCT))
EndPaint = declare(user32, "EndPaint", wintypes.BOOL, wintypes.HWND, ctypes.POINTER(PAINTSTRUCT))
FillRect = declare(user32, "FillRect", ctypes.c_int, wintypes.HDC, ctypes.POINTER(wintypes.RECT),
                   wintypes.HBRUSH)
GetClientRect = declare(user32, "GetClientRect", wintypes.BOOL, wintypes.HWND,
                        ctypes.POINTER(wintypes.RECT))
ClientToScreen = declare(user32, "ClientToScreen", wintypes.BOOL, wintypes.HWND,
                         ctypes.POINTER(wintypes.POINT))
PeekMessageW = declare(user32, "PeekMessageW", wintypes.BOOL, ctypes.POINTER(wintypes.MSG),
                       wintypes.HWND, wintypes.UINT, wintypes.UINT, wintypes.UINT)
TranslateMessage = declare(user32, "TranslateMessage", wintypes.BOOL, ctypes.POINTER(wintypes.MSG))
DispatchMessageW = declare(user32, "DispatchMessageW", LRESULT, ctypes.POINTER(wintypes.MSG))
GetCursorPos = declare(user32, "GetCursorPos", wintypes.BOOL, ctypes.POINTER(wintypes.POINT))
WindowFromPoint = declare(user32, "WindowFromPoint", wintypes.HWND, wintypes.POINT)
GetAncestor = declare(user32, "GetAncestor", wintypes.HWND, wintypes.HWND, wintypes.UINT)
GetSystemMetrics = declare(user32, "GetSystemMetrics", ctypes.c_int, ctypes.c_int)
CreateSolidBrush = declare(gdi32, "CreateSolidBrush", wintypes.HBRUSH, wintypes.COLORREF)
DeleteObject = declare(gdi32, "DeleteObject", wintypes.BOOL, wintypes.HGDIOBJ)

WS_POPUP = 0x80000000
WS_VISIBLE = 0x10000000
WS_EX_TOPMOST = 0x00000008
WS_EX_TOOLWINDOW = 0x00000080
WM_PAINT = 0x000F
WM_KEYDOWN, WM_KEYUP = 0x0100, 0x0101
WM_LBUTTONDOWN, WM_LBUTTONUP = 0x0201, 0x0202
WM_RBUTTONDOWN, WM_RBUTTONUP = 0x0204, 0x0205
WM_MBUTTONDOWN, WM_MBUTTONUP = 0x0207, 0x0208
INPUT_MESSAGES = {WM_KEYDOWN, WM_KEYUP, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN,
                  WM_RBUTTONUP, WM_MBUTTONDOWN, WM_MBUTTONUP}
VK_SHIFT = 0x10
PM_REMOVE = 0x0001
GA_ROOT = 2
SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN = 76, 77, 78, 79

BLOCK = 8  # pixels per block of the pattern
BLOCKS = 8  # blocks per side
SIZE = BLOCK * BLOCKS


def block_rgb(i: int, j: int) -> tuple[int, int, int]:
    """The colour of block (column i, row j); no two blocks alike."""
    return ((37 * i + 11 * j + 40) % 256, (59 * j + 7 * i + 90) % 256, (97 * (i + j) + 150) % 256)


def pattern_bgra() -> bytes:
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            r, g, b = block_rgb(x // BLOCK, y // BLOCK)
            row += bytes((b, g, r, 0))
        rows.append(bytes(row))
    return b"".join(rows)


def pump(seconds: float) -> None:
    msg = wintypes.MSG()
    deadline = time.monotonic() + seconds
    while True:
        while PeekMessageW(ctypes.byref(msg), None, 0, 0, PM_REMOVE):
            TranslateMessage(ctypes.byref(msg))
            DispatchMessageW(ctypes.byref(msg))
        if time.monotonic() >= deadline:
            return
        time.sleep(0.01)


def cursor() -> tuple[int, int]:
    point = wintypes.POINT()
    assert GetCursorPos(ctypes.byref(point)), ctypes.get_last_error()
    return point.x, point.y


def virtual_screen() -> tuple[int, int, int, int]:
    """left, top, width, height from the module's monitor list."""
    monitors = melvora_core.get_monitors()
    assert monitors, "the runner's desktop has no monitor"
    left = min(m["x"] for m in monitors)
    top = min(m["y"] for m in monitors)
    right = max(m["x"] + m["width"] for m in monitors)
    bottom = max(m["y"] + m["height"] for m in monitors)
    return left, top, right - left, bottom - top


@pytest.fixture(scope="module", autouse=True)
def per_monitor_aware():
    # As the README advises: without it a scaled desktop shows this process
    # scaled metrics and a clipped capture. -4 is PER_MONITOR_AWARE_V2.
    set_context = getattr(user32, "SetProcessDpiAwarenessContext", None)
    if set_context is not None:
        set_context.restype = wintypes.BOOL
        set_context.argtypes = [wintypes.HANDLE]
        set_context(wintypes.HANDLE(-4))


# The input messages the pattern window has received.
received: list[tuple[int, int, int, int]] = []


@pytest.fixture(scope="module")
def pattern_window():
    """A top-most borderless window painted with the pattern; yields its handle
    and its client area's top-left corner on the screen."""
    brushes = {}
    for j in range(BLOCKS):
        for i in range(BLOCKS):
            r, g, b = block_rgb(i, j)
            brushes[i, j] = CreateSolidBrush(r | g << 8 | b << 16)

    def on_message(hwnd, message, wparam, lparam):
        if message in INPUT_MESSAGES:
            # (message, key code or button state, client x, client y)
            received.append((message, wparam, ctypes.c_short(lparam & 0xFFFF).value,
                             ctypes.c_short((lparam >> 16) & 0xFFFF).value))
        if message == WM_PAINT:
            ps = PAINTSTRUCT()
            hdc = BeginPaint(hwnd, ctypes.byref(ps))
            for (i, j), brush in brushes.items():
                rect = wintypes.RECT(i * BLOCK, j * BLOCK, (i + 1) * BLOCK, (j + 1) * BLOCK)
                FillRect(hdc, ctypes.byref(rect), brush)
            EndPaint(hwnd, ctypes.byref(ps))
            return 0
        return DefWindowProcW(hwnd, message, wparam, lparam)

    proc = WNDPROC(on_message)  # kept alive until the window is gone
    instance = GetModuleHandleW(None)
    cls = WNDCLASSW(lpfnWndProc=proc, hInstance=instance, lpszClassName="melvora-live-test")
    assert RegisterClassW(ctypes.byref(cls)), ctypes.get_last_error()
    left, top, width, height = virtual_screen()
    x, y = left + width // 3, top + height // 3  # away from the taskbar and the corners
    hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "melvora-live-test", "melvora",
                           WS_POPUP | WS_VISIBLE, x, y, SIZE, SIZE, None, None, instance, None)
    assert hwnd, ctypes.get_last_error()
    try:
        UpdateWindow(hwnd)
        pump(1.0)  # the first paint, and any fade-in
        client = wintypes.RECT()
        assert GetClientRect(hwnd, ctypes.byref(client))
        assert (client.right, client.bottom) == (SIZE, SIZE)
        corner = wintypes.POINT(0, 0)
        assert ClientToScreen(hwnd, ctypes.byref(corner))
        yield hwnd, (corner.x, corner.y)
    finally:
        DestroyWindow(hwnd)
        pump(0.1)
        UnregisterClassW("melvora-live-test", instance)
        for brush in brushes.values():
            DeleteObject(brush)


def test_virtual_screen_is_the_monitors_bounding_box_and_the_capture_covers_it():
    left, top, width, height = virtual_screen()
    assert (left, top, width, height) == tuple(
        GetSystemMetrics(m) for m in (SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN,
                                      SM_CYVIRTUALSCREEN))
    assert len(melvora_core.capture_all()) == width * height * 4
    assert sum(m["is_primary"] for m in melvora_core.get_monitors()) == 1


def test_window_is_found_where_windows_put_it_and_the_pointer_lands_on_it(pattern_window):
    hwnd, (wx, wy) = pattern_window
    left, top, width, height = virtual_screen()
    needle = pattern_bgra()
    found = None
    for _ in range(20):  # a composited desktop may show the window a frame late
        found = melvora_core.find_image(melvora_core.capture_all(), width, height, needle, SIZE,
                                        SIZE, 1.0, 0, (0, 0, width, height))
        if found is not None:
            break
        pump(0.1)
    assert found == (wx, wy)
    assert melvora_core.locate_all(melvora_core.capture_all(), width, height, needle, SIZE, SIZE,
                                   1.0) == [(wx, wy)]

    # Every block's first pixel, and the window's last one: exactly there, over the window.
    targets = [(wx + i * BLOCK, wy + j * BLOCK) for i in range(BLOCKS) for j in range(BLOCKS)]
    targets.append((wx + SIZE - 1, wy + SIZE - 1))
    for x, y in targets:
        melvora_core.move_mouse_abs(x, y)
        assert cursor() == (x, y)
        assert GetAncestor(WindowFromPoint(wintypes.POINT(x, y)), GA_ROOT) == hwnd


def test_pointer_reaches_the_virtual_screens_edges_exactly():
    left, top, width, height = virtual_screen()
    for monitor in melvora_core.get_monitors():
        x0, y0 = monitor["x"], monitor["y"]
        x1, y1 = x0 + monitor["width"] - 1, y0 + monitor["height"] - 1
        for x, y in [(x0, y0), (x1, y0), (x0, y1), (x1, y1), ((x0 + x1) // 2, (y0 + y1) // 2)]:
            melvora_core.move_mouse_abs(x, y)
            assert cursor() == (x, y), (monitor, x, y)
    # Through mouse_event_raw: offsets from the virtual screen's corner.
    for dx, dy in [(0, 0), (width - 1, height - 1), (width // 2 + 1, height // 3)]:
        melvora_core.mouse_event_raw(0x0001, dx, dy)  # MOUSEEVENTF_MOVE
        assert cursor() == (left + dx, top + dy)


def test_buttons_and_keys_arrive_as_the_window_s_messages(pattern_window):
    hwnd, (wx, wy) = pattern_window
    melvora_core.move_mouse_abs(wx + 20, wy + 30)
    pump(0.2)
    received.clear()
    melvora_core.mouse_down(0)
    melvora_core.mouse_up(0)
    melvora_core.mouse_down(1)
    melvora_core.mouse_up(1)
    melvora_core.mouse_event_raw(0x0020, 0, 0)  # MOUSEEVENTF_MIDDLEDOWN
    melvora_core.mouse_event_raw(0x0040, 0, 0)  # MOUSEEVENTF_MIDDLEUP
    pump(0.5)
    buttons = [(m, x, y) for m, _, x, y in received if m not in (WM_KEYDOWN, WM_KEYUP)]
    assert buttons == [(m, 20, 30) for m in (WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN,
                                             WM_RBUTTONUP, WM_MBUTTONDOWN, WM_MBUTTONUP)]

    # The click made the window the active one: the keys go to it.
    received.clear()
    melvora_core.press_key(ord("A"))
    melvora_core.key_event(VK_SHIFT, 0)
    melvora_core.press_key(ord("Q"))
    melvora_core.key_event(VK_SHIFT, 2)  # KEYEVENTF_KEYUP
    pump(0.5)
    keys = [(m, code) for m, code, _, _ in received if m in (WM_KEYDOWN, WM_KEYUP)]
    assert keys == [(WM_KEYDOWN, ord("A")), (WM_KEYUP, ord("A")), (WM_KEYDOWN, VK_SHIFT),
                    (WM_KEYDOWN, ord("Q")), (WM_KEYUP, ord("Q")), (WM_KEYUP, VK_SHIFT)]
