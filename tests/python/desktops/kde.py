"""KDE Plasma for the tests: a headless KWin (kwin_wayland --virtual) with a
session bus of its own, what it reports (kscreen-doctor's outputs, KWin's
own cursor position through its scripting interface, wev's events), and a
stand-in for its session-bus side (kwin_standin.py) for what this machine's
KWin cannot show: the pixels of a screenshot, which need OpenGL.

KWin runs as an unprivileged user, like a desktop session; the tests, the
module and the oracle clients run as this process's user against its
Wayland socket and bus. The stand-in runs with the system's python3, which
has PyGObject.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from . import base
from .base import BUS_CONFIG, Desktop, as_user, client_env, ensure_user, have, runtime_folder, stop_group

USER = "melvora-kde"
START_TIMEOUT = 30.0
SYSTEM_PYTHON = "/usr/bin/python3"

def _system_gi() -> bool:
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import gi"], capture_output=True).returncode == 0


# scripts/test-kde sets MELVORA_REQUIRE_KDE inside the roots, where KWin is;
# scripts/test sets MELVORA_REQUIRE_KDE_STANDIN on the host.
needs_kwin = pytest.mark.skipif(
    not os.environ.get("MELVORA_REQUIRE_KDE")
    and not (sys.platform.startswith("linux") and have("kwin_wayland", "kscreen-doctor", "wev", "dbus-daemon")
             and _system_gi() and os.geteuid() == 0),
    reason="KWin tests need Linux, root, kwin_wayland, kscreen-doctor, wev, dbus-daemon and python3-gi")

needs_standin = pytest.mark.skipif(
    not os.environ.get("MELVORA_REQUIRE_KDE_STANDIN") and not os.environ.get("MELVORA_REQUIRE_KDE")
    and not (sys.platform.startswith("linux") and have("dbus-daemon") and _system_gi()),
    reason="the KWin stand-in needs Linux, dbus-daemon and python3-gi")


class PrivateBus:
    """A session bus of its own in `folder`, owned by `user` (a name) or by
    this process's user."""

    def __init__(self, folder: Path, user: str | None = None):
        conf = folder / "bus.conf"
        conf.write_text(BUS_CONFIG)
        self.path = folder / "bus"
        self.address = f"unix:path={self.path}"
        argv = ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={conf}", f"--address={self.address}"]
        if user:
            argv = ["runuser", "-u", user, "--", *argv]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while not self.path.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("dbus-daemon did not start")
            time.sleep(0.01)

    def close(self) -> None:
        stop_group(self.proc)


class StandIn:
    """kwin_standin.py on a private bus; `configure(**settings)` sets what
    the next screenshots answer, `calls()` lists the calls it had."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.bus = PrivateBus(folder)
        self.config_path = folder / "standin.json"
        self.log_path = folder / "standin.log"
        self.configure()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        script = Path(__file__).with_name("kwin_standin.py")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, str(script), str(self.config_path), str(self.log_path)],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True)
        line = self.proc.stdout.readline()
        if b"ready" not in line:
            self.close()
            raise RuntimeError("the KWin stand-in did not start")

    def configure(self, **settings) -> None:
        self.config_path.write_text(json.dumps(settings))
        self.log_path.write_text("")

    def calls(self) -> list[dict]:
        return [json.loads(line) for line in self.log_path.read_text().splitlines() if line]

    def close(self) -> None:
        stop_group(self.proc)
        self.bus.close()


class KWin(Desktop):
    """A headless KWin with `outputs` virtual outputs of 1280 x 720 (the
    second right of the first), its own runtime folder and session bus.
    `env` is what a client needs."""

    SOCKET = "wayland-kde"

    def __init__(self, outputs: int = 2, kwinrc: str = "", kxkbrc: str = ""):
        self.outputs = outputs
        uid, gid = ensure_user(USER)
        self.runtime = runtime_folder("melvora-kwin-", (uid, gid))
        config = self.runtime / ".config"
        config.mkdir()
        (config / "kwinrc").write_text(kwinrc)
        (config / "kxkbrc").write_text(kxkbrc)  # the keyboard layouts
        for p in (config, config / "kwinrc", config / "kxkbrc"):
            os.chown(p, uid, gid)
        self.bus = PrivateBus(self.runtime, USER)
        self.log_path = self.runtime / "kwin.log"
        self.proc: subprocess.Popen | None = None
        self.env = client_env(self.runtime, self.SOCKET, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        try:
            self.start()
        except BaseException:
            self.close()  # nothing of a KWin that did not start is left running
            raise

    def start(self) -> None:
        (self.runtime / self.SOCKET).unlink(missing_ok=True)
        kwin_env = {
            "PATH": "/usr/bin:/bin",
            "HOME": str(self.runtime),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CONFIG_HOME": str(self.runtime / ".config"),
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "XDG_CURRENT_DESKTOP": "KDE",
            "QT_QUICK_BACKEND": "software",
        }
        argv = as_user(USER, kwin_env, [
            "kwin_wayland", "--virtual", "--no-lockscreen", "--socket", self.SOCKET,
            "--output-count", str(self.outputs), "--width", "1280", "--height", "720"])
        log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)
        finally:
            log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while not ((self.runtime / self.SOCKET).exists() and self.eis_ready()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"KWin did not start: {self.log_tail()}")
            time.sleep(0.05)
        while len(self.outputs_json()) < self.outputs:
            if time.monotonic() > deadline:
                raise RuntimeError(f"KWin's outputs did not appear: {self.log_tail()}")
            time.sleep(0.05)

    def eis_ready(self) -> bool:
        result = subprocess.run(
            ["gdbus", "introspect", "--session", "-d", "org.kde.KWin", "-o", "/org/kde/KWin/EIS/RemoteDesktop"],
            env=self.env, capture_output=True, timeout=10)
        return b"org.kde.KWin.EIS.RemoteDesktop" in result.stdout

    def close(self) -> None:
        self.stop()
        self.bus.close()
        super().close()

    # --- what KWin says -------------------------------------------------------

    def run(self, *argv: str, timeout: float = 30, check: bool = True) -> str:
        result = subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{argv} failed ({result.returncode}): {result.stderr.decode()}")
        return result.stdout.decode()

    def outputs_json(self) -> list[dict]:
        try:
            return json.loads(self.run("kscreen-doctor", "-j", timeout=10))["outputs"]
        except (RuntimeError, json.JSONDecodeError, subprocess.TimeoutExpired, KeyError):
            return []

    def listed_outputs(self) -> list[dict]:
        """KWin's outputs for an oracle: kscreen-doctor run while KWin is still
        applying a change can come back with none, which is no answer."""
        deadline = time.monotonic() + 10
        while not (outs := self.outputs_json()):
            if time.monotonic() > deadline:
                raise RuntimeError("kscreen-doctor listed no outputs for 10 s")
            time.sleep(0.1)
        return outs

    def kscreen(self, *settings: str) -> None:
        """kscreen-doctor settings (output.Virtual-1.scale.2 ...), applied;
        returns once KWin's outputs show them."""
        self.run("kscreen-doctor", *settings)
        time.sleep(0.3)

    def script(self, body: str) -> list[str]:
        """Runs JavaScript in KWin; what it passes to out(...) comes back, one
        string per call."""
        tag = f"melvora-{time.monotonic_ns()}"
        path = self.runtime / f"{tag}.js"
        path.write_text(f"function out() {{ print('{tag}', Array.prototype.slice.call(arguments).join(' ')); }}\n"
                        + body + f"\nprint('{tag}-end');\n")
        os.chmod(path, 0o644)
        before = self.log_path.stat().st_size
        reply = self.run("gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting",
                         "-m", "org.kde.kwin.Scripting.loadScript", str(path), tag)
        script_id = int(re.search(r"-?\d+", reply).group())
        try:
            self.run("gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", f"/Scripting/Script{script_id}",
                     "-m", "org.kde.kwin.Script.run")
            deadline = time.monotonic() + 10
            while True:
                with open(self.log_path, "rb") as f:
                    f.seek(before)
                    text = f.read().decode(errors="replace")
                if f"{tag}-end" in text:
                    return [line.split(tag, 1)[1].strip() for line in text.splitlines()
                            if tag + " " in line or line.endswith(tag)]
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the script did not run: {self.log_tail()}")
                time.sleep(0.02)
        finally:
            self.run("gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting",
                     "-m", "org.kde.kwin.Scripting.unloadScript", tag, check=False)

    def switch_layout(self, index: int) -> None:
        """Makes the `index`-th layout of kxkbrc's list the active one, as
        Plasma's layout switcher does, and checks that KWin took it."""
        def call(method: str, *args: str) -> str:
            return self.run("gdbus", "call", "--session", "-d", "org.kde.keyboard", "-o", "/Layouts",
                            "-m", f"org.kde.KeyboardLayouts.{method}", *args)
        call("setLayout", str(index))
        active = call("getLayout")
        if f"uint32 {index}," not in active:
            raise RuntimeError(f"KWin did not switch to layout {index}: {active}")

    def cursor(self) -> tuple[int, int]:
        """KWin's own pointer position, in its logical coordinates (rounded:
        the scripting interface gives whole numbers)."""
        x, y = self.script("out(workspace.cursorPos.x, workspace.cursorPos.y);")[0].split()
        return int(float(x)), int(float(y))


class Wev(base.Wev):
    """wev, its window placed by KWin over `rect` (logical) without a
    border; its events, parsed."""

    def __init__(self, kwin: KWin, rect: tuple[int, int, int, int]):
        self.kwin = kwin
        self.spawn(kwin.env, stderr=subprocess.STDOUT)
        try:
            self._place(rect)
        except BaseException:
            self.close()
            raise
    def _place(self, rect: tuple[int, int, int, int]) -> None:
        kwin = self.kwin
        x, y, w, h = rect
        deadline = time.monotonic() + 20
        while True:
            placed = kwin.script(f"""
                var ws = workspace.windowList();
                for (var i = 0; i < ws.length; i++) {{
                    var w = ws[i];
                    if (w.resourceClass == "wev" && w.pid == {self.proc.pid}) {{
                        w.noBorder = true;
                        w.frameGeometry = {{x: {x}, y: {y}, width: {w}, height: {h}}};
                        workspace.activeWindow = w;
                        out(w.frameGeometry.x, w.frameGeometry.y, w.frameGeometry.width, w.frameGeometry.height);
                    }}
                }}""")
            # KWin keeps fractional logical sizes (853.33 at scale 1.5).
            if placed and [int(float(v)) for v in placed[0].split()] == list(rect):
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"wev's window could not be placed: {placed}")
            time.sleep(0.1)
        self.origin = (x, y)
        time.sleep(0.2)
        self.skip()

    def skip(self) -> None:
        self.seen = self.mark()

    def events(self, count: int, pattern: str, timeout: float = 5, multiline: bool = False) -> list[re.Match]:
        """The matches of `pattern` since the last skip(), once there are
        `count` (or the timeout passed): per line, or over the whole text."""
        wait = self.wait_in_text if multiline else self.wait_for
        return wait(self.seen, re.compile(pattern), count, timeout)
