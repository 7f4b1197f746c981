"""Headless sway for the Wayland tests, and what its clients report.

sway refuses to run as root, so it runs as an unprivileged user made for the
tests, with a runtime folder of its own; the tests, the module and the
oracle clients (grim, wev, foot, swaymsg) run as this process's user against
its socket. sway's headless backend draws with pixman; its outputs are
configured by name (HEADLESS-1, HEADLESS-2, ...).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

START_TIMEOUT = 20.0
USER = "melvora-wl"

# scripts/test sets MELVORA_REQUIRE_WAYLAND: there a missing compositor or
# client fails the tests instead of skipping them.
PROGRAMS = ("sway", "swaymsg", "grim", "wev", "foot")


def have(*programs: str) -> bool:
    return all(shutil.which(p) for p in programs)


needs_sway = pytest.mark.skipif(
    not os.environ.get("MELVORA_REQUIRE_WAYLAND")
    and not (sys.platform.startswith("linux") and have(*PROGRAMS)),
    reason="Wayland desktop tests need Linux with " + ", ".join(PROGRAMS),
)

# The software cursor is drawn into the outputs (and so into every capture,
# grim's too) until it has rested for hide_cursor milliseconds.
BASE_CONFIG = """\
xwayland disable
default_border none
default_floating_border none
focus_follows_mouse no
mouse_warping none
seat seat0 hide_cursor 100
"""


@dataclass
class Output:
    name: str  # HEADLESS-n
    mode: str = "1280x720"
    position: tuple[int, int] = (0, 0)
    scale: float = 1
    transform: str = "normal"
    colour: str = "#204060"

    def config(self) -> str:
        x, y = self.position
        return (f"output {self.name} mode {self.mode} position {x} {y} scale {self.scale} "
                f"transform {self.transform} bg {self.colour} solid_color\n")


def _test_user() -> tuple[int, int] | None:
    """The user sway runs as: made once when running as root; None when
    this process is not root (then sway runs as this user)."""
    import pwd  # POSIX only; this module is also imported on Windows

    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "-M", "-s", "/bin/sh", USER], check=True, capture_output=True)
        entry = pwd.getpwnam(USER)
    return entry.pw_uid, entry.pw_gid


class Compositor:
    """A headless wlroots compositor with the given outputs, run as the test
    user; `env` is the environment a client needs (no DISPLAY: X11 must not
    answer for it). A subclass says how to configure, start and ask it."""

    name = "compositor"
    # Beyond the clients every one of them is checked with (grim, wev...).
    programs: tuple[str, ...] = ()

    def __init__(self, outputs: list[Output], extra_config: str = "", workdir: Path | None = None):
        self.outputs = outputs
        self.user = _test_user()
        self.runtime = Path(tempfile.mkdtemp(prefix=f"melvora-{self.name}-"))
        if self.user:
            os.chown(self.runtime, *self.user)
        os.chmod(self.runtime, 0o700)
        self.write_config(extra_config)
        self.log_path = self.runtime / f"{self.name}.log"
        self.proc: subprocess.Popen | None = None
        self.start()

    # --- what a subclass says ------------------------------------------------

    def write_config(self, extra_config: str) -> None:
        """Writes the compositor's configuration into the runtime folder."""
        raise NotImplementedError

    def command(self) -> list[str]:
        raise NotImplementedError

    def own_env(self) -> dict[str, str]:
        """Variables the compositor itself needs besides the common ones."""
        return {}

    def client_env(self) -> dict[str, str] | None:
        """What clients need besides the Wayland socket (an IPC socket), or
        None while that is not there yet."""
        return {}

    def outputs_json(self) -> list[dict]:
        """The outputs as sway's get_outputs gives them (name, rect in
        logical pixels, scale, transform), or [] while it cannot answer."""
        raise NotImplementedError

    # --- the common part -----------------------------------------------------

    def start(self) -> None:
        for old in self.runtime.glob("wayland-*"):
            old.unlink(missing_ok=True)
        own_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.runtime),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
            "WLR_HEADLESS_OUTPUTS": str(len(self.outputs)),
            **self.own_env(),
        }
        argv = self.command()
        if self.user:
            argv = ["runuser", "-u", USER, "--", "env", "-i",
                    *(f"{k}={v}" for k, v in own_env.items()), *argv]
        log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(argv, env=own_env, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, start_new_session=True)
        finally:
            log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            sockets = [p for p in self.runtime.glob("wayland-*") if not p.name.endswith(".lock")]
            extra = self.client_env()
            if sockets and extra is not None:
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} did not start: {self.log_tail()}")
            time.sleep(0.02)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_SOCKET")}
        self.env.update(XDG_RUNTIME_DIR=str(self.runtime), WAYLAND_DISPLAY=sockets[0].name, **extra)
        # Ready once it answers with every output there.
        while len(self.outputs_json()) < len(self.outputs):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{self.name}'s outputs did not appear: {self.log_tail()}")
            time.sleep(0.02)
        self.settle()  # the backgrounds drawn

    def log_tail(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")[-3000:]
        except OSError:
            return ""

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def restart(self) -> None:
        self.stop()
        self.start()

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- clients -------------------------------------------------------------

    def run(self, *argv: str, timeout: float = 30, check: bool = True) -> bytes:
        result = subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{argv} failed ({result.returncode}): {result.stderr.decode()}")
        return result.stdout

    def grim(self, *args: str) -> np.ndarray:
        """grim's picture (of the layout, or of what `args` ask for) as
        height x width x 3 RGB."""
        return read_ppm(self.run("grim", "-t", "ppm", *args, "-"))

    def spawn(self, *argv: str, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL):
        return subprocess.Popen(argv, env=self.env, stdin=stdin, stdout=stdout,
                                stderr=subprocess.DEVNULL)

    def settle(self, timeout: float = 10) -> None:
        """Waits until the picture stops changing (swaybg redrawing, the
        cursor hiding): two pictures from grim a little apart agree."""
        deadline = time.monotonic() + timeout
        last = self.grim()
        while True:
            time.sleep(0.15)
            now = self.grim()
            if now.shape == last.shape and np.array_equal(now, last):
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the picture never settled")
            last = now


class Sway(Compositor):
    """sway, configured by its config file and swaymsg; its outputs are
    HEADLESS-1, HEADLESS-2, ... in the order of the config."""

    name = "sway"
    programs = ("sway", "swaymsg")

    def write_config(self, extra_config: str) -> None:
        self.config_path = self.runtime / "config"
        self.config_path.write_text(
            BASE_CONFIG + "".join(o.config() for o in self.outputs) + extra_config)

    def command(self) -> list[str]:
        return ["sway", "-c", str(self.config_path)]

    def client_env(self) -> dict[str, str] | None:
        ipc = list(self.runtime.glob("sway-ipc.*"))
        return {"SWAYSOCK": str(ipc[0])} if ipc else None

    def start(self) -> None:
        for old in self.runtime.glob("sway-ipc.*"):
            old.unlink(missing_ok=True)
        super().start()

    def msg(self, *command: str) -> None:
        out = json.loads(self.run("swaymsg", "-r", "--", *command))
        assert all(r.get("success") for r in out), (command, out)

    def outputs_json(self) -> list[dict]:
        try:
            return json.loads(self.run("swaymsg", "-r", "-t", "get_outputs", timeout=5))
        except (RuntimeError, json.JSONDecodeError, subprocess.TimeoutExpired):
            return []

    def tree(self) -> dict:
        return json.loads(self.run("swaymsg", "-r", "-t", "get_tree"))

    def views(self) -> list[dict]:
        found = []

        def walk(node):
            if node.get("pid") and node.get("type") in ("con", "floating_con"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.tree())
        return found

    def wait_for_view(self, pid: int, timeout: float = 10) -> dict:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for v in self.views():
                if v["pid"] == pid and v["rect"]["width"] > 0:
                    return v
            time.sleep(0.05)
        raise RuntimeError(f"no window of process {pid} appeared: {self.log_tail()}")


def read_ppm(data: bytes) -> np.ndarray:
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    assert m, data[:40]
    w, h, top = (int(v) for v in m.groups())
    assert top == 255
    return np.frombuffer(data, np.uint8, w * h * 3, m.end()).reshape(h, w, 3)


def bgr_of(capture: bytes, width: int, height: int) -> np.ndarray:
    """A capture's pixels as height x width x 3 RGB, for comparing with grim."""
    pixels = np.frombuffer(capture, np.uint8).reshape(height, width, 4)
    return pixels[:, :, 2::-1]


class Wev:
    """wev's window, filling the focused output (fullscreen), logging every
    pointer motion (surface coordinates), button and key (with its symbol)."""

    # Object ids come as "[15: wl_pointer]" (wev 1.0) or right-aligned,
    # "[        15: wl_pointer]" (wev 1.1).
    MOTION = re.compile(r"\[\s*\d+:\s*wl_pointer\] motion: time: \d+; x, y: (-?[\d.]+), (-?[\d.]+)")
    # Where the pointer is in the window: told when it enters, then by motions.
    POINTER_AT = re.compile(r"wl_pointer\] (?:motion|enter):.* x, y: (-?[\d.]+), (-?[\d.]+)")
    BUTTON = re.compile(r"\[\s*(\d+):\s*wl_pointer\] button: .*button: (\d+) \(\w+\), state: \d+ \((\w+)\)")
    KEY = re.compile(r"\[\s*\d+:\s*wl_keyboard\] key: .*state: \d+ \((\w+)\)")
    SYM = re.compile(r"sym:\s+(\S+)\s+\(\d+\), utf8: '(.*)'")

    def __init__(self, sway: Sway):
        self.sway = sway
        self.spawn(sway.env)
        self.view = sway.wait_for_view(self.proc.pid)
        sway.msg(f"[pid={self.proc.pid}] fullscreen enable")
        # Ready once wev has been told its fullscreen size and has answered
        # (it acknowledges each xdg_surface configure, then draws).
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            self.view = sway.wait_for_view(self.proc.pid)
            r = self.view["rect"]
            text = "".join(self.since(0))
            size = text.rfind(f"configure: width: {r['width']}; height: {r['height']}")
            if self.view.get("fullscreen_mode") == 1 and 0 <= size < text.rfind("xdg_surface] configure"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"wev did not go fullscreen: {self.view}")
            time.sleep(0.02)
        time.sleep(0.05)

    def spawn(self, env: dict[str, str]) -> None:
        self.proc = subprocess.Popen(["stdbuf", "-oL", "wev"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines: list[str] = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line)

    def mark(self) -> int:
        with self._lock:
            return len(self.lines)

    def since(self, mark: int) -> list[str]:
        with self._lock:
            return self.lines[mark:]

    def wait_for(self, mark: int, pattern: re.Pattern, count: int = 1, timeout: float = 5):
        """The matches of `pattern` logged since `mark`, once there are `count`."""
        deadline = time.monotonic() + timeout
        while True:
            found = [m for line in self.since(mark) if (m := pattern.search(line))]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def last(self, mark: int, pattern: re.Pattern, quiet: float = 0.1, timeout: float = 5):
        """The last match of `pattern` logged since `mark`, once one has come
        and `quiet` seconds passed with nothing more (a pointer entering a
        window is told where the cursor was before it is told of the motion)."""
        deadline = time.monotonic() + timeout
        seen, since = -1, time.monotonic()
        while True:
            found = [m for line in self.since(mark) if (m := pattern.search(line))]
            now = time.monotonic()
            if len(found) != seen:
                seen, since = len(found), now
            elif found and now - since >= quiet:
                return found[-1]
            if now > deadline:
                return found[-1] if found else None
            time.sleep(0.02)

    def buttons(self, mark: int, count: int, timeout: float = 5) -> list[tuple[str, str]]:
        """(button code, state) of each button logged since mark, once
        `count` are. wev may bind the seat's pointer more than once: only
        the first pointer object's events count."""
        deadline = time.monotonic() + timeout
        while True:
            found = [m.groups() for line in self.since(mark) if (m := self.BUTTON.search(line))]
            first = [(code, state) for obj, code, state in found if obj == found[0][0]] if found else []
            if len(first) >= count or time.monotonic() > deadline:
                return first
            time.sleep(0.02)

    def keys(self, mark: int, count: int, timeout: float = 5) -> list[tuple[str, str, str]]:
        """(state, sym, utf8) of each key logged since mark, once `count` are."""
        deadline = time.monotonic() + timeout
        while True:
            text = "".join(self.since(mark))
            out = []
            for block in text.split("\n["):
                k = self.KEY.search("[" + block if not block.startswith("[") else block)
                s = self.SYM.search(block)
                if k and s:
                    out.append((k.group(1), s.group(1), s.group(2)))
            if len(out) >= count or time.monotonic() > deadline:
                return out
            time.sleep(0.02)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def write_png(path: Path, rgb: np.ndarray) -> None:
    """An 8-bit RGB PNG of `rgb` (height x width x 3): a background that
    tells every pixel apart, for swaybg."""
    import struct
    import zlib

    h, w, _ = rgb.shape
    raw = b"".join(b"\0" + rgb[y].tobytes() for y in range(h))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def pattern(width: int, height: int, seed: int = 0) -> np.ndarray:
    """A picture whose neighbouring pixels all differ, and that differs
    from itself turned or mirrored."""
    y, x = np.mgrid[0:height, 0:width]
    return np.stack([(x + seed) & 255, (y * 3) & 255, ((x >> 8) * 64 + (y >> 8) * 16 + x * 7 + seed) & 255],
                    axis=-1).astype(np.uint8)
