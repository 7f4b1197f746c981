"""Real X desktops for the end-to-end tests.

X servers (Xvfb, and Xorg with the dummy driver for several RandR monitors)
started on display numbers they pick themselves (-displayfd); the module
driven in a process of its own, because it opens $DISPLAY once, on first use;
real clients (xterm, xev) and readers for what xwd, xev and xdotool report.
"""

from __future__ import annotations

import json
import os
import pickle
import re
import select
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import pytest

from .base import Closing, Desktop, have, stop_process

START_TIMEOUT = 20.0


def private_mounts_allowed() -> bool:
    """Whether a child may get a mount namespace of its own (unshare -m) and
    mount in it: how a test hides files (libraries, headers) from it alone."""
    if not have("unshare"):
        return False
    probe = subprocess.run(
        ["unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/null"], capture_output=True)
    return probe.returncode == 0


# The servers and clients the end-to-end tests drive. Where they are missing
# (Windows, a wheel-building container) the tests skip; scripts/test sets
# MELVORA_REQUIRE_X11 so that there a missing program fails them instead.
X11_PROGRAMS = ("Xvfb", "Xorg", "xrandr", "xterm", "xev", "xwd", "xdotool")
needs_x11 = pytest.mark.skipif(
    not os.environ.get("MELVORA_REQUIRE_X11")
    and not (sys.platform.startswith("linux") and have(*X11_PROGRAMS)),
    reason="X11 desktop tests need Linux with " + ", ".join(X11_PROGRAMS),
)


class XServer(Desktop):
    """An X server process; `display` is ":N" once it accepts connections."""

    def __init__(self, argv: list[str], log: Path | None = None):
        read_end, write_end = os.pipe()
        out = open(log, "wb") if log else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(
                [argv[0], "-displayfd", str(write_end), *argv[1:]],
                pass_fds=(write_end,),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
            )
        finally:
            os.close(write_end)
            if log:
                out.close()
        try:
            number = self._read_display_number(read_end)
        except Exception:
            stop_process(self.proc)
            raise
        finally:
            os.close(read_end)
        self.display = f":{number}"
        self.env = {**os.environ, "DISPLAY": self.display}
        self.env.pop("XAUTHORITY", None)

    def _read_display_number(self, fd: int) -> int:
        # The server writes its display number once it is ready for clients.
        data = b""
        deadline = time.monotonic() + START_TIMEOUT
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError(f"{self.proc.args[0]} did not start in {START_TIMEOUT} s")
            chunk = os.read(fd, 64)
            if not chunk:
                raise RuntimeError(f"{self.proc.args[0]} exited with {self.proc.wait()}")
            data += chunk
        return int(data)

    def run(self, *argv: str, check: bool = True, timeout: float = 30) -> str:
        """Runs an X client to completion and returns its standard output."""
        result = subprocess.run(
            argv, env=self.env, capture_output=True, timeout=timeout, check=False
        )
        if check and result.returncode != 0:
            raise RuntimeError(f"{argv} failed ({result.returncode}): {result.stderr.decode()}")
        return result.stdout.decode(errors="replace")

    def spawn(self, *argv: str, stdout=subprocess.DEVNULL) -> subprocess.Popen:
        return subprocess.Popen(
            argv, env=self.env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL
        )

    def stop(self) -> None:
        stop_process(self.proc)

    close = stop


def start_xvfb(width: int, height: int, depth: int = 24, *extra: str, display: str = "") -> XServer:
    """Xvfb on a display number of its own choosing, or on `display` (":N")."""
    # -noreset: without it the server starts afresh (pointer back in the
    # middle) whenever its last client leaves, e.g. between two checks.
    return XServer(
        ["Xvfb", *([display] if display else []), "-screen", "0", f"{width}x{height}x{depth}",
         "-nolisten", "tcp", "-noreset", *extra]
    )


XORG_DUMMY_CONFIG = """\
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
  Option "BlankTime" "0"
  Option "StandbyTime" "0"
  Option "SuspendTime" "0"
  Option "OffTime" "0"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2048
  EndSubSection
EndSection
Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
EndSection
"""


def start_xorg_dummy(workdir: Path) -> XServer:
    """Xorg on the dummy driver, reading only its own config.

    No input devices are probed (the core and XTest devices are always
    there); -sharevts with -novtswitch keeps it off the console's VTs, and
    -keeptty keeps it in our session so it never outlives the tests.
    """
    workdir.mkdir(parents=True, exist_ok=True)
    config = workdir / "xorg.conf"
    config.write_text(XORG_DUMMY_CONFIG)
    (workdir / "xorg.conf.d").mkdir(exist_ok=True)
    return XServer(
        [
            "Xorg", "-config", str(config), "-configdir", str(workdir / "xorg.conf.d"),
            "-logfile", str(workdir / "Xorg.log"), "-noreset", "-nolisten", "tcp",
            "-sharevts", "-novtswitch", "-keeptty",
        ],
        log=workdir / "Xorg.out",
    )


# --- displays of our own ----------------------------------------------------


@dataclass
class DisplaySocket:
    """A local display name (":N") held by a listening socket of ours."""

    display: str
    sock: socket.socket
    lock: Path
    path: Path

    def close(self) -> None:
        self.sock.close()
        self.path.unlink(missing_ok=True)
        self.lock.unlink(missing_ok=True)


def extension_opcode(server: XServer, name: str) -> int:
    """The major opcode the server gave the extension `name`."""
    out = server.run("xdpyinfo", "-queryExtensions")
    return int(re.search(rf"^\s*{re.escape(name)}\s+\(opcode: (\d+)", out, re.M).group(1))


def claim_display(first: int = 700, last: int = 799) -> DisplaySocket:
    """A free display number in first..last, its lock file (which keeps X
    servers started meanwhile off it) and its listening socket."""
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    for number in range(first, last + 1):
        lock = Path(f"/tmp/.X{number}-lock")
        path = Path(f"/tmp/.X11-unix/X{number}")
        if lock.exists() or path.exists():
            continue
        try:
            with open(lock, "x") as f:
                f.write(f"{os.getpid():10d}\n")
        except FileExistsError:
            continue
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(str(path))
        sock.listen(8)
        return DisplaySocket(f":{number}", sock, lock, path)
    raise RuntimeError(f"no free display number in {first}-{last}")


class RequestCounter:
    """A display that passes every connection on to `server` and counts the
    requests clients send it (`requests`), each counted before it is passed
    on: when a call that waits for its answer returns, its requests are in.
    `before(opcode, minor)`, when given, runs before each request is passed
    on: the server meanwhile serves other clients."""

    def __init__(self, server: XServer, before=None):
        self.target = f"/tmp/.X11-unix/X{server.display[1:]}"
        self.before = before
        self.requests = 0
        self.listening = claim_display()
        self.env = {**server.env, "DISPLAY": self.listening.display}
        self.listening.sock.settimeout(0.1)
        self.stopping = False
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listening.sock.accept()
            except (socket.timeout, OSError):
                continue
            client.settimeout(None)
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.target)
            for run in (lambda: self._requests(client, upstream), lambda: self._pass(upstream, client)):
                thread = threading.Thread(target=run, daemon=True)
                thread.start()
                self.threads.append(thread)

    @staticmethod
    def _read(sock: socket.socket, size: int) -> bytes:
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _requests(self, client: socket.socket, upstream: socket.socket):
        # The set-up block (byte order, version, the lengths of the
        # authorisation's name and data, padded to 4), then requests: opcode,
        # a byte, the length in 4-byte units, or 0 and a 32-bit length (BIG-REQUESTS).
        try:
            setup = self._read(client, 12)
            order = "<" if setup[:1] == b"l" else ">"
            name, data = struct.unpack(order + "HH", setup[6:10])
            setup += self._read(client, -name % 4 + name + -data % 4 + data)
            upstream.sendall(setup)
            while True:
                head = self._read(client, 4)
                (units,) = struct.unpack(order + "H", head[2:])
                if units == 0:
                    head += self._read(client, 4)
                    (units,) = struct.unpack(order + "I", head[4:])
                request = head + self._read(client, units * 4 - len(head))
                self.requests += 1
                if self.before:
                    self.before(head[0], head[1])
                upstream.sendall(request)
        except (EOFError, OSError):
            pass
        finally:
            upstream.close()

    @staticmethod
    def _pass(source: socket.socket, sink: socket.socket):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            sink.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.threads[0].join()
        self.listening.close()


# --- stand-ins for libraries, built by the tests ----------------------------


def build_shared_library(source: str, out: Path) -> Path:
    """Compiles C `source` into the shared library `out` (the system's cc)."""
    if not have("cc"):
        pytest.skip("no C compiler (cc) to build a stand-in library")
    src = out.with_suffix(".c")
    src.write_text(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(out), str(src), "-ldl"], check=True,
                   capture_output=True)
    return out


def library_files(*sonames: str) -> dict[str, str]:
    """The file the dynamic loader maps for each soname on this machine."""
    script = textwrap.dedent(
        """
        import ctypes, json, os, sys
        found = {}
        for soname in sys.argv[1:]:
            ctypes.CDLL(soname)
            stem = soname.split(".so")[0] + ".so"
            with open("/proc/self/maps") as maps:
                paths = {line.split()[-1] for line in maps if "/" in line}
            found[soname] = next(p for p in paths if os.path.basename(p).startswith(stem))
        print(json.dumps(found))
        """
    )
    out = subprocess.run([sys.executable, "-c", script, *sonames], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip(f"the X libraries are not installed: {out.stderr.strip().splitlines()[-1:]}")
    return json.loads(out.stdout)


def env_with(variable: str, value: str) -> str:
    """This process's `variable` (a list of paths) with `value` added: first
    on a search path; in LD_PRELOAD after what is there, because the sanitizer
    run preloads its runtime, which must come first."""
    current = os.environ.get(variable)
    if not current:
        return value
    return f"{current}:{value}" if variable == "LD_PRELOAD" else f"{value}:{current}"


# --- the module in a process of its own ------------------------------------

# A worker's loop: calls (name, args) read as pickles from `inp` until it
# ends, each answered through send() with (True, result) or (False, the
# exception); lookup(name) says what a name calls. The worker defines both.
SERVE = textwrap.dedent(
    """
    while True:
        try:
            name, args = pickle.load(inp)
        except EOFError:
            break
        try:
            reply = (True, lookup(name)(*args))
        except Exception as e:
            reply = (False, e)
        send(reply)
    """
)

_WORKER = textwrap.dedent(
    """
    import os, pickle, sys
    import melvora_core
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    # Besides the module's functions: changes to the process's environment.
    helpers = {"set_env": os.environ.__setitem__}

    def lookup(name):
        return helpers.get(name) or getattr(melvora_core, name)

    def send(reply):
        pickle.dump(reply, out)
        out.flush()
    """
) + SERVE


class ModuleProcess(Closing):
    """melvora_core in a child process with the given environment; its
    functions are called as attributes: `remote.capture_all()`, and
    `remote.set_env(name, value)` changes the child's environment."""

    def __init__(self, env: dict[str, str]):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _WORKER], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )

    def call(self, name: str, *args):
        try:
            pickle.dump((name, args), self.proc.stdin)
            self.proc.stdin.flush()
            ok, value = pickle.load(self.proc.stdout)
        except (EOFError, BrokenPipeError):
            raise AssertionError(
                f"the module's process died in {name}{args}: exit status {self.proc.wait()}"
            ) from None
        if not ok:
            raise value
        return value

    def __getattr__(self, name: str):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args: self.call(name, *args)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def close(self) -> None:
        end_by_stdin(self.proc)


def end_by_stdin(proc: subprocess.Popen) -> None:
    """Ends a child that quits at the end of its input, killing it if it
    has not within 10 s."""
    proc.stdin.close()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --- what the X clients report ----------------------------------------------


def pointer_location(server: XServer) -> tuple[int, int]:
    """The pointer's root-window position, as xdotool reads it."""
    out = server.run("xdotool", "getmouselocation")
    m = re.match(r"x:(-?\d+) y:(-?\d+)", out)
    assert m, out
    return int(m.group(1)), int(m.group(2))


@dataclass
class XwdImage:
    width: int
    height: int
    bgr: np.ndarray  # height x width x 3, uint8


def _scale(values: np.ndarray, mask: int) -> np.ndarray:
    """A field's 8-bit value as X servers compute it for TrueColor."""
    shift = (mask & -mask).bit_length() - 1
    top = mask >> shift
    v = ((values & mask) >> shift).astype(np.uint64)
    return ((v * 65535 // top) >> 8).astype(np.uint8)


def read_xwd(data: bytes) -> XwdImage:
    """Decodes an xwd dump (ZPixmap; through the colormap it carries, field
    by field for TrueColor and DirectColor; TrueColor without one through its
    masks) into 8-bit B, G, R."""
    header = np.frombuffer(data, ">u4", 25)
    (header_size, version, pixmap_format, depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, visual_class, red_mask,
     green_mask, blue_mask, _bits_per_rgb, _entries, ncolors) = (int(v) for v in header[:20])
    assert version == 7 and pixmap_format == 2, (version, pixmap_format)
    colors = np.frombuffer(
        data, np.dtype([("pixel", ">u4"), ("r", ">u2"), ("g", ">u2"), ("b", ">u2"),
                        ("flags", "u1"), ("pad", "u1")]),
        ncolors, header_size)
    start = header_size + 12 * ncolors
    raw = np.frombuffer(data, np.uint8, bytes_per_line * height, start).reshape(height, bytes_per_line)
    nbytes = bits_per_pixel // 8
    assert bits_per_pixel in (8, 16, 24, 32), bits_per_pixel  # 24: packed, as with a Wine window
    rows = raw[:, : width * nbytes].reshape(height, width, nbytes).astype(np.uint32)
    order = range(nbytes) if byte_order == 1 else reversed(range(nbytes))  # 1: MSBFirst
    pixels = np.zeros((height, width), np.uint32)
    for i in order:
        pixels = (pixels << 8) | rows[:, :, i]
    bgr = np.empty((height, width, 3), np.uint8)
    if visual_class == 4 and not ncolors:  # TrueColor without its map
        bgr[..., 0] = _scale(pixels, blue_mask)
        bgr[..., 1] = _scale(pixels, green_mask)
        bgr[..., 2] = _scale(pixels, red_mask)
    elif visual_class in (4, 5):
        # TrueColor and DirectColor: each field indexes the map on its own. A
        # TrueColor map holds the server's own value of every field, which is
        # what a screenshot shows (5-bit 3 is 24, not 3 * 255 / 31 rounded).
        for k, (mask, channel) in enumerate([(blue_mask, "b"), (green_mask, "g"), (red_mask, "r")]):
            shift = (mask & -mask).bit_length() - 1
            table = np.zeros((mask >> shift) + 1, np.uint8)
            table[(colors["pixel"] & mask) >> shift] = colors[channel] >> 8
            bgr[..., k] = table[(pixels & mask) >> shift]
    else:
        table = np.zeros((1 << depth, 3), np.uint8)
        table[colors["pixel"], 0] = colors["b"] >> 8
        table[colors["pixel"], 1] = colors["g"] >> 8
        table[colors["pixel"], 2] = colors["r"] >> 8
        bgr[:] = table[pixels]
    return XwdImage(width, height, bgr)


def xwd(server: XServer, *target: str) -> XwdImage:
    """An independent screenshot: `xwd -root` or `xwd -id WINDOW`."""
    out = subprocess.run(
        ["xwd", "-silent", *(target or ("-root",))], env=server.env, capture_output=True,
        timeout=30, check=True,
    ).stdout
    return read_xwd(out)


def stable_root(server: XServer, timeout: float = 10.0) -> XwdImage:
    """`xwd -root` once two dumps in a row agree: clients have drawn."""
    last = xwd(server)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = xwd(server)
        if np.array_equal(now.bgr, last.bgr):
            return now
        last = now
    raise AssertionError("the screen kept changing")


def bgr_of(capture: bytes, width: int, height: int) -> np.ndarray:
    """A capture's pixels as height x width x 3 B, G, R, as read_xwd gives them."""
    assert len(capture) == width * height * 4
    return np.frombuffer(capture, np.uint8).reshape(height, width, 4)[..., :3]


def wait_for_window(server: XServer, name: str, timeout: float = 15.0) -> str:
    """The id of the first visible window whose name matches."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = server.run("xdotool", "search", "--onlyvisible", "--name", name, check=False)
        if out.split():
            return out.split()[0]
        time.sleep(0.05)
    raise AssertionError(f"no window named {name!r} appeared")


def window_geometry(server: XServer, window: str) -> tuple[int, int, int, int]:
    """Where a window's inside (without its border) is on the root window,
    and its size, per xwininfo (whose corner is the border's)."""
    out = server.run("xwininfo", "-id", window)
    get = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))  # noqa: E731
    border = get("Border width")
    return (get("Absolute upper-left X") + border, get("Absolute upper-left Y") + border,
            get("Width"), get("Height"))


@dataclass
class XevEvent:
    kind: str
    root: tuple[int, int] | None = None
    button: int | None = None
    keysym: str | None = None
    lines: list[str] = field(default_factory=list)


class XevWindow:
    """An xev window; its log read back as events."""

    def __init__(self, server: XServer, log: Path, x: int, y: int, w: int = 200, h: int = 150):
        self.log = log
        self.geometry = (x, y, w, h)
        self._out = open(log, "wb")
        self.proc = server.spawn(
            "xev", "-name", "melvora-xev", "-geometry", f"{w}x{h}+{x}+{y}",
            "-event", "keyboard", "-event", "button", "-event", "structure",
            stdout=self._out,
        )
        self._taken = 0
        self.window = wait_for_window(server, "melvora-xev")
        # The window is mapped; wait until xev has logged it (its MapNotify).
        self.wait_for(lambda evs: any(e.kind == "MapNotify" for e in evs))

    def events(self) -> list[XevEvent]:
        events: list[XevEvent] = []
        for line in self.log.read_text(errors="replace").splitlines():
            if line and not line[0].isspace():
                events.append(XevEvent(line.split(" ", 1)[0], lines=[line]))
                continue
            if not events:
                continue
            e = events[-1]
            e.lines.append(line)
            if m := re.search(r"root:\((-?\d+),(-?\d+)\)", line):
                e.root = (int(m.group(1)), int(m.group(2)))
            if m := re.search(r"\bbutton (\d+)", line):
                e.button = int(m.group(1))
            if m := re.search(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)", line):
                e.keysym = m.group(1)
        return events

    def input_events(self) -> list[XevEvent]:
        kinds = {"ButtonPress", "ButtonRelease", "KeyPress", "KeyRelease"}
        return [e for e in self.events() if e.kind in kinds]

    def wait_for(self, done, timeout: float = 10.0) -> list[XevEvent]:
        deadline = time.monotonic() + timeout
        while True:
            events = self.events()
            if done(events):
                return events
            if time.monotonic() > deadline:
                raise AssertionError(
                    "xev did not log what was expected:\n"
                    + "\n".join(e.lines[0] for e in events)
                )
            time.sleep(0.02)

    def take_input(self, count: int, timeout: float = 10.0) -> list[XevEvent]:
        """The next `count` input events (buttons, keys) xev logs."""
        start = self._taken
        events = self.wait_for(lambda _: len(self.input_events()) >= start + count, timeout)
        self._taken += count
        return self.input_events()[start : start + count]

    def close(self) -> None:
        stop_process(self.proc)
        self._out.close()


XTERM_BG = (0x12, 0x34, 0x56)  # r, g, b


def start_xterm(server: XServer, x: int, y: int, text: str, title: str = "melvora-xterm"):
    """An xterm showing `text` at (x, y) of the root window (there is no
    window manager to move it); returns the process and its window id."""
    proc = server.spawn(
        "xterm", "-T", title, "-geometry", f"40x8+{x}+{y}", "-bg", "#%02x%02x%02x" % XTERM_BG,
        "-fg", "#f0e68c", "-e", "sh", "-c", f"printf '{text}'; exec sleep 600",
    )
    return proc, wait_for_window(server, title)


@dataclass
class Needle:
    data: bytes  # B, G, R, X
    width: int
    height: int
    root_position: tuple[int, int]  # where its top-left pixel is on the root window


def needle_from_window(server: XServer, window: str, background: tuple[int, int, int]) -> Needle:
    """Cuts, from an xwd dump of the window, the box around everything not
    in the background colour (an xterm's text and cursor)."""
    stable_root(server)
    image = xwd(server, "-nobdrs", "-id", window)
    bgr_background = np.array(background[::-1], np.uint8)
    ink = np.any(image.bgr != bgr_background, axis=2)
    rows, cols = np.nonzero(ink)
    assert rows.size, "the window shows nothing but its background"
    top, bottom, left, right = rows.min(), rows.max() + 1, cols.min(), cols.max() + 1
    cut = image.bgr[top:bottom, left:right]
    bgra = np.zeros(cut.shape[:2] + (4,), np.uint8)
    bgra[..., :3] = cut
    wx, wy, _, _ = window_geometry(server, window)
    return Needle(bgra.tobytes(), int(right - left), int(bottom - top), (wx + int(left), wy + int(top)))
