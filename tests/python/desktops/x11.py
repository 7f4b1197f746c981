"""Real X desktops for the end-to-end tests.

X servers (Xvfb, and Xorg with the dummy driver for several RandR monitors)
started on display numbers they pick themselves (-displayfd); stand-in
libraries the tests build; the module driven in a process of its own, because
it opens $DISPLAY once, on first use. Displays of our own (x11_displays) and
the clients and readers for what xwd, xev and xdotool report (x11_clients)
are re-exported here, so tests use them all as `x11.NAME`.
"""

from __future__ import annotations

import json
import os
import pickle
import select
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from .base import Closing, Desktop, have, stop_process
from .x11_clients import (  # noqa: F401  (re-exported)
    XTERM_BG,
    Needle,
    XevEvent,
    XevWindow,
    XwdImage,
    bgr_of,
    needle_from_window,
    pointer_location,
    read_xwd,
    stable_root,
    start_xterm,
    wait_for_window,
    window_geometry,
    xwd,
)
from .x11_displays import (  # noqa: F401  (re-exported)
    DisplaySocket,
    RequestCounter,
    claim_display,
    extension_opcode,
)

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
