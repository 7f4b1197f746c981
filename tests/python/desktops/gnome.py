"""A headless GNOME compositor (mutter) for the end-to-end tests.

mutter runs as an unprivileged user in a process group of its own, under a
private session bus whose policy lets root clients in, with PipeWire and
WirePlumber for the screen-cast frames. The module and the oracle clients run
as root with that user's runtime folder, Wayland socket and bus address.

The oracle (gnome_oracle.py) is a GTK window per monitor, run by the system
python3 (it needs python3-gi): full screen on its monitor, it draws a pattern
known per device pixel and logs pointer, button and key events.
"""

from __future__ import annotations

import ast
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from . import x11
from .base import (BUS_CONFIG, Closing, Desktop, as_user, client_env, ensure_user, have, runtime_folder, stop_group,
                   stop_process)

USER = "melvora-gnome"
PROGRAMS = ("mutter", "pipewire", "wireplumber", "dbus-daemon", "gdbus", "runuser")
SYSTEM_PYTHON = "/usr/bin/python3"
ORACLE = Path(__file__).with_name("gnome_oracle.py")


def _oracle_runs() -> bool:
    if not Path(SYSTEM_PYTHON).exists():
        return False
    probe = subprocess.run(
        [SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"],
        capture_output=True, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    return probe.returncode == 0


def available() -> bool:
    return (sys.platform.startswith("linux") and os.geteuid() == 0
            and have(*PROGRAMS) and _oracle_runs())


# scripts/test sets MELVORA_REQUIRE_GNOME, so that there a missing program
# fails these tests instead of skipping them.
needs_gnome = pytest.mark.skipif(
    not os.environ.get("MELVORA_REQUIRE_GNOME") and not available(),
    reason="GNOME tests need Linux, root, python3-gi with GTK 3 and " + ", ".join(PROGRAMS),
)

# The desktop most tests drive: two monitors side by side, the first primary.
MONITORS = ("1280x720", "1024x768")
LAYOUT = [  # x, y, width, height, is_primary, as the module must report them
    {"x": 0, "y": 0, "width": 1280, "height": 720, "is_primary": 1},
    {"x": 1280, "y": 0, "width": 1024, "height": 768, "is_primary": 0},
]
VS = (0, 0, 2304, 768)

SERVICES_SCRIPT = r"""
dbus-daemon --nofork --config-file="$WORK/bus.conf" --address="unix:path=$XDG_RUNTIME_DIR/bus" &
# gnome-shell wants a system bus too; an empty one of our own serves.
dbus-daemon --nofork --config-file="$WORK/bus.conf" --address="unix:path=$XDG_RUNTIME_DIR/system_bus" &
for i in $(seq 200); do [ -S "$XDG_RUNTIME_DIR/bus" ] && [ -S "$XDG_RUNTIME_DIR/system_bus" ] && break; sleep 0.02; done
pipewire &
for i in $(seq 200); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.02; done
wireplumber &
wait
"""


# gnome-shell answers Eval only in its unsafe mode, which nothing turns on by
# default (its looking glass can, interactively): this extension of the
# tests' own turns it on. gnome-shell 45 and later load extensions as
# modules, earlier ones as scripts with init().
EVAL_EXTENSION = "melvora-eval@tests"
EVAL_MODULE = "export default class { enable() { global.context.unsafe_mode = true; } disable() {} }\n"
EVAL_SCRIPT = "function init() { return { enable() { global.context.unsafe_mode = true; }, disable() {} }; }\n"


def _install_eval_extension(home: Path, user: tuple[int, int]) -> None:
    version = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]
    major = version.split(".")[0]
    folder = home / ".local" / "share" / "gnome-shell" / "extensions" / EVAL_EXTENSION
    folder.mkdir(parents=True)
    (folder / "metadata.json").write_text(json.dumps({
        "uuid": EVAL_EXTENSION, "name": "Eval for the tests", "description": "unsafe mode on",
        "shell-version": [major]}))
    (folder / "extension.js").write_text(EVAL_MODULE if int(major) >= 45 else EVAL_SCRIPT)
    for path in (folder / "metadata.json", folder / "extension.js", folder, *folder.parents):
        if path == home:
            break
        os.chown(path, *user)


@dataclass
class Monitor:
    connector: str
    x: int
    y: int
    width: int  # in layout pixels
    height: int
    scale: float
    primary: bool


class Mutter(Desktop):
    """A headless mutter with the given virtual monitors ("WxH")."""

    def __init__(self, *monitors: str, log: Path | None = None, settings: str = "",
                 shell: bool = False):
        """`settings`: a GSettings keyfile for mutter (e.g. its experimental
        features); none by default. `shell`: gnome-shell (mutter with the
        shell's panel, input sources and sharing indicator) instead of
        mutter alone, with its Eval open to the tests (shell_eval())."""
        self.compositor = "gnome-shell" if shell else "mutter"
        user = ensure_user(USER)
        if shell:
            settings = f"[org/gnome/shell]\nenabled-extensions=['{EVAL_EXTENSION}']\n" + settings
        self.runtime = runtime_folder("melvora-gnome-", user)
        (self.runtime / "bus.conf").write_text(BUS_CONFIG)
        self.home = self.runtime / "home"
        self.home.mkdir()
        os.chown(self.home, *user)
        if shell:
            _install_eval_extension(self.home, user)
        if settings:
            folder = self.home / ".config" / "glib-2.0" / "settings"
            folder.mkdir(parents=True)
            (folder / "keyfile").write_text(settings)
            for path in (folder, *folder.parents):
                if path == self.home:
                    break
                os.chown(path, *user)
            os.chown(folder / "keyfile", *user)
        self.env = client_env(self.runtime, "wayland-0", DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.runtime}/bus")
        inner = {
            "PATH": "/usr/bin:/bin", "HOME": str(self.home), "USER": USER,
            "XDG_RUNTIME_DIR": str(self.runtime), "WORK": str(self.runtime),
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.runtime}/bus",
            "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.runtime}/system_bus",
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "keyfile" if settings else "memory", "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        self.inner = inner
        self.log_path = log or (self.runtime / "mutter.log")
        self.services = self._spawn(["bash", "-c", SERVICES_SCRIPT], self.runtime / "services.log")
        self.proc = None
        try:
            deadline = time.monotonic() + 20
            while not all((self.runtime / name).exists() for name in ("bus", "system_bus", "pipewire-0")):
                if time.monotonic() > deadline or self.services.poll() is not None:
                    raise RuntimeError("the session bus or PipeWire did not start:\n"
                                       + (self.runtime / "services.log").read_text(errors="replace"))
                time.sleep(0.02)
            self.start_mutter(*monitors)
        except BaseException:
            self.stop()
            raise

    def _spawn(self, argv: list[str], log: Path, extra: dict | None = None) -> subprocess.Popen:
        # Each in a process group of its own, stopped as a whole.
        env = {**self.inner, **(extra or {})}
        with open(log, "ab") as out:
            return subprocess.Popen(
                as_user(USER, env, argv), stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)

    def start_mutter(self, *monitors: str) -> None:
        """Starts mutter (again) on the running bus and PipeWire."""
        args = [a for m in monitors for a in ("--virtual-monitor", m)]
        self.proc = self._spawn([self.compositor, "--wayland", "--headless", "--no-x11",
                                 "--wayland-display=wayland-0", *args], self.log_path)
        self._wait_ready()

    def stop_mutter(self, kill: bool = False) -> None:
        """Ends mutter alone, and with it every session it had: SIGTERM
        (SIGKILL after 5 s, as mutter 43 does not end on SIGTERM while screen
        casts are open), or SIGKILL at once."""
        stop_group(self.proc, (signal.SIGKILL,) if kill else (signal.SIGTERM, signal.SIGKILL))
        deadline = time.monotonic() + 10
        while self.has_owner("org.gnome.Mutter.RemoteDesktop") and time.monotonic() < deadline:
            time.sleep(0.05)
        wayland = self.runtime / "wayland-0"
        wayland.unlink(missing_ok=True)
        (self.runtime / "wayland-0.lock").unlink(missing_ok=True)

    def _wait_ready(self, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("mutter exited:\n" + self.log_path.read_text(errors="replace"))
            if (self.runtime / "wayland-0").exists() and self.has_owner("org.gnome.Mutter.ScreenCast") \
                    and self.has_owner("org.gnome.Mutter.RemoteDesktop"):
                return
            time.sleep(0.05)
        raise RuntimeError("mutter did not start:\n" + self.log_path.read_text(errors="replace"))

    def gdbus(self, *args: str, timeout: float = 20) -> str:
        result = subprocess.run(["gdbus", "call", "--session", *args], env=self.env,
                                capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"gdbus {args}: {result.stderr}")
        return result.stdout

    def compositor_pid(self) -> int:
        """mutter's (or gnome-shell's) own process, under runuser and env."""
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            pgid = int(stat[stat.rindex(")") + 2:].split()[2])
            if pgid == self.proc.pid and comm == self.compositor[:15]:
                return int(entry.name)
        raise AssertionError(f"no {self.compositor} process in group {self.proc.pid}")

    def cpu_seconds(self) -> float:
        """The compositor's CPU time so far (user and system, all its
        threads), from /proc."""
        fields = Path(f"/proc/{self.compositor_pid()}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_load(self, seconds: float) -> float:
        """The compositor's CPU time over the next `seconds`, in cores."""
        start, t0 = self.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        return (self.cpu_seconds() - start) / (time.monotonic() - t0)

    def sessions(self) -> dict[str, list[str]]:
        """The screen-cast and remote-desktop sessions mutter lists on its bus
        now, by object path."""
        out = {}
        for kind in ("ScreenCast", "RemoteDesktop"):
            path = f"/org/gnome/Mutter/{kind}/Session"
            listing = subprocess.run(["gdbus", "introspect", "--session", "--dest", f"org.gnome.Mutter.{kind}",
                                      "--object-path", path], env=self.env, capture_output=True, text=True,
                                     timeout=20)
            assert listing.returncode == 0, listing.stderr
            out[kind] = [f"{path}/{line.split()[1]}" for line in listing.stdout.splitlines()[1:]
                         if line.strip().startswith("node ")]
        return out

    def shell_eval(self, code: str):
        """Runs JavaScript inside gnome-shell (Shell.Eval) and returns its
        result, decoded from JSON."""
        out = self.gdbus("--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell",
                         "--method", "org.gnome.Shell.Eval", code)
        ok, _, value = out.strip().removeprefix("(").removesuffix(")").partition(", ")
        value = ast.literal_eval(value)
        assert ok == "true", f"gnome-shell's Eval of {code!r} failed: {value}"
        return json.loads(value) if value else None

    def has_owner(self, name: str) -> bool:
        try:
            out = self.gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                             "--method", "org.freedesktop.DBus.NameHasOwner", name, timeout=5)
        except (RuntimeError, subprocess.TimeoutExpired):
            return False
        return "true" in out

    # --- monitors, through DisplayConfig (a helper run by the system python3)

    def _display_config(self, command: dict) -> dict:
        out = subprocess.run([SYSTEM_PYTHON, str(ORACLE), "--display-config", json.dumps(command)],
                             env=self.env, capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError(f"DisplayConfig {command}: {out.stderr}")
        return json.loads(out.stdout)

    def monitors(self) -> list[Monitor]:
        return [Monitor(**m) for m in self._display_config({"op": "state"})["monitors"]]

    def logical_layout(self) -> bool:
        """Whether mutter is in its logical layout mode (mutter 51 starts in
        it; earlier ones with fractional scaling enabled)."""
        return self._display_config({"op": "state"})["logical"]

    def apply(self, layout: list[dict], layout_mode: int | None = None) -> None:
        """Applies a temporary layout: [{connector, x, y, scale, primary, mode?}];
        `layout_mode` 1 is "logical", 2 "physical"."""
        request = {"op": "apply", "layout": layout}
        if layout_mode is not None:
            request["layout-mode"] = layout_mode
        self._display_config(request)
        deadline = time.monotonic() + 10
        want = {(m["connector"], m["x"], m["y"]) for m in layout}
        while time.monotonic() < deadline:
            if {(m.connector, m.x, m.y) for m in self.monitors()} == want:
                return
            time.sleep(0.05)
        raise AssertionError(f"the layout {layout} did not take")

    def stop(self) -> None:
        for proc in (self.proc, self.services):
            if proc is not None:
                stop_group(proc)
        shutil.rmtree(self.runtime, ignore_errors=True)

    close = stop


class Oracle(Closing):
    """One GTK window per monitor, full screen, logging input as JSON lines.
    Each window is opened with the pointer on its monitor, put there by the
    module (in a process of its own, for this alone): mutter 48 and later
    size a window by the scale of the monitor it first appears on, and take
    the monitor it last saw the pointer on, which under load may lag the
    move: a window drawn at another scale than its monitor's is opened
    again. GDK's monitors and the module's are paired by their order
    in the layout, the same in both."""

    def __init__(self, desk: Mutter, log: Path):
        self.log = log
        self._out = open(log.with_suffix(".err"), "wb")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, str(ORACLE), "--log", str(log), "--one-by-one"],
                                     env={**desk.env, "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1"},
                                     stdin=subprocess.PIPE, stdout=self._out, stderr=self._out)
        self.taken = 0
        events = self.wait_for(lambda evs: any(e["kind"] == "monitors" for e in evs), 30)
        gdk = next(e for e in events if e["kind"] == "monitors")
        core = x11.ModuleProcess(desk.env)
        try:
            ours = sorted(core.get_monitors(), key=lambda m: (m["x"], m["y"]))
            places = gdk["geometry"]
            theirs = sorted(range(len(places)), key=lambda i: (places[i][0], places[i][1]))
            assert len(ours) == len(theirs), (ours, gdk)
            for m, index in zip(ours, theirs):
                want = {"monitor": [m["width"], m["height"]], "scale": gdk["scales"][index]}
                for _ in range(3):
                    core.move_mouse_abs(m["x"] + m["width"] // 2, m["y"] + m["height"] // 2)
                    time.sleep(0.2)
                    if self._open(str(index), want):
                        break
                    self._open("close")
                else:
                    raise AssertionError(f"the oracle's window on {want} took another monitor's scale")
            time.sleep(0.5)  # the last frame shown
        finally:
            core.close()

    def _open(self, line: str, want: dict | None = None) -> bool:
        """Sends the oracle a line; for a window, whether it settles full
        screen at the size wanted (no new size for half a second)."""
        mark = len(self.events())
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        if want is None:
            return True
        deadline = time.monotonic() + 30
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            drawn = [e for e in self.events()[mark:] if e["kind"] == "drawn"]
            if drawn and drawn[-1] != last:
                last, since = drawn[-1], time.monotonic()
            elif last and time.monotonic() - since > 0.5:
                break
            time.sleep(0.05)
        return last is not None and {k: last[k] for k in want} == want

    def events(self) -> list[dict]:
        if not self.log.exists():
            return []
        lines = self.log.read_text().splitlines()
        return [json.loads(line) for line in lines if line.endswith("}")]

    def wait_for(self, done, timeout: float = 10.0) -> list[dict]:
        deadline = time.monotonic() + timeout
        while True:
            events = self.events()
            if done(events):
                return events
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self.log.with_suffix(".err").read_text(errors="replace")
                raise AssertionError(f"the oracle did not log what was expected:\n{events[-20:]}\n{err}")
            time.sleep(0.02)

    def input_events(self) -> list[dict]:
        return [e for e in self.events() if e["kind"] in ("motion", "press", "release", "key", "keyup")]

    def take(self, count: int, kinds=("press", "release", "key", "keyup"), timeout: float = 10.0):
        """The next `count` events of the given kinds since the last take."""
        def new():
            events = self.input_events()
            return [(i, e) for i, e in enumerate(events) if i >= self.taken and e["kind"] in kinds]
        self.wait_for(lambda _: len(new()) >= count, timeout)
        got = new()[:count]
        self.taken = got[-1][0] + 1
        return [e for _, e in got]

    def skip_all(self) -> None:
        self.taken = len(self.input_events())

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            stop_process(self.proc)
        self._out.close()


def pattern(width: int, height: int):
    """The oracle's picture of a monitor of width x height device pixels, as
    B, G, R per pixel (numpy): R = x & 255, G = y & 255,
    B = (x >> 8) << 4 | y >> 8."""
    import numpy as np

    x = np.arange(width, dtype=np.uint32)[None, :]
    y = np.arange(height, dtype=np.uint32)[:, None]
    out = np.empty((height, width, 3), np.uint8)
    out[..., 2] = x & 255
    out[..., 1] = y & 255
    out[..., 0] = ((x >> 8) << 4) | (y >> 8)
    return out
