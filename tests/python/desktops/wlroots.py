"""Headless wlroots compositors for the Wayland tests (sway; labwc and
Wayfire below). What their clients report (grim, wev) is read in
wlroots_clients and re-exported here, so tests use it as `wlroots.NAME`.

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
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

from .base import Desktop, as_user, client_env, ensure_user, have, runtime_folder, stop_process
from .wlroots_clients import (  # noqa: F401  (re-exported)
    START_TIMEOUT,
    Wev,
    WevOnOutput,
    pattern,
    read_ppm,
    rgb_of,
    write_png,
)

USER = "melvora-wl"

# scripts/test sets MELVORA_REQUIRE_WAYLAND: there a missing compositor or
# client fails the tests instead of skipping them.
PROGRAMS = ("sway", "swaymsg", "grim", "wev", "foot")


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
    """The user the compositor runs as: made once when running as root;
    None when this process is not root (then it runs as this user)."""
    return ensure_user(USER) if os.geteuid() == 0 else None


class Compositor(Desktop):
    """A headless wlroots compositor with the given outputs, run as the test
    user; `env` is the environment a client needs (no DISPLAY: X11 must not
    answer for it). A subclass says how to configure, start and ask it."""

    name = "compositor"
    # Beyond the clients every one of them is checked with (grim, wev...).
    programs: tuple[str, ...] = ()

    def __init__(self, outputs: list[Output], extra_config: str = "", workdir: Path | None = None):
        self.outputs = outputs
        self.user = _test_user()
        self.runtime = runtime_folder(f"melvora-{self.name}-", self.user)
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
        argv = as_user(USER if self.user else None, own_env, self.command())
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
        self.env = client_env(self.runtime, sockets[0].name, **extra)
        # Ready once it answers with every output there.
        while len(self.outputs_json()) < len(self.outputs):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{self.name}'s outputs did not appear: {self.log_tail()}")
            time.sleep(0.02)
        self.settle()  # the backgrounds drawn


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


# --- labwc and Wayfire ------------------------------------------------------
#
# wlroots compositors besides sway, for the same tests: labwc and Wayfire,
# headless, run like sway (Compositor). Neither has sway's IPC: their
# outputs are read and set through the output-management protocol (wlr-randr),
# and wev is made to fill the output it opens on (the one holding the
# pointer) by a window rule of theirs: full screen on labwc, maximised on
# Wayfire (whose rules cannot make a window full screen; with no panel and no
# decorations a maximised window covers its output just the same).

# Set by scripts/test-desktops to the compositors that must be there (e.g.
# "labwc wayfire"): a missing one fails its tests there instead of skipping.
REQUIRED = os.environ.get("MELVORA_REQUIRE_WLROOTS", "").split()


class RandrOutputs:
    """Outputs read and set with wlr-randr, shown as sway shows them, and
    swaybg drawing a background that tells every pixel apart on each (so
    that a capture is checked on more than a plain colour)."""

    def start(self) -> None:
        super().start()
        background = self.runtime / "pattern.png"
        if not background.exists():
            write_png(background, pattern(1280, 1280))
        self.swaybg = self.spawn("swaybg", "-i", str(background), "-m", "center")
        self.configure(self.outputs)

    def stop(self) -> None:
        if getattr(self, "swaybg", None):
            stop_process(self.swaybg)
            self.swaybg = None
        super().stop()

    def outputs_json(self) -> list[dict]:
        try:
            listed = json.loads(self.run("wlr-randr", "--json", timeout=5))
        except (RuntimeError, json.JSONDecodeError, subprocess.TimeoutExpired):
            return []
        out = []
        for o in listed:
            if not o["enabled"]:
                continue
            mode = next(m for m in o["modes"] if m["current"])
            w, h = mode["width"], mode["height"]
            if re.search(r"90|270", o["transform"]):
                w, h = h, w
            # wlroots' effective resolution: the transformed mode divided by
            # the scale, truncated.
            out.append({"name": o["name"], "scale": o["scale"], "transform": o["transform"],
                        "rect": {"x": o["position"]["x"], "y": o["position"]["y"],
                                 "width": int(w / o["scale"]), "height": int(h / o["scale"])}})
        return sorted(out, key=lambda o: o["name"])

    def configure(self, outputs: list[Output]) -> None:
        """Sets every output at once (positions given for all: labwc places
        an output left without one itself), and waits until they read back."""
        argv = ["wlr-randr"]
        for o in outputs:
            argv += ["--output", o.name, "--custom-mode", o.mode, "--pos", "%d,%d" % o.position,
                     "--scale", str(o.scale), "--transform", o.transform]
        self.run(*argv)
        deadline = time.monotonic() + 10
        want = {o.name: (o.position, float(o.scale), o.transform) for o in outputs}
        while True:
            now = {o["name"]: ((o["rect"]["x"], o["rect"]["y"]), o["scale"], o["transform"])
                   for o in self.outputs_json()}
            if now == want:
                break
            assert time.monotonic() < deadline, f"the outputs stayed {now}, not {want}"
            time.sleep(0.05)
        self.settle()

    def focus(self, module, x: int, y: int) -> None:
        """Makes the output holding screen point (x, y) the one new windows
        open on: on labwc, the pointer's."""
        module.move_mouse_abs(x, y)


LABWC_RC = """<?xml version="1.0"?>
<labwc_config>
  <core><decoration>client</decoration><gap>0</gap></core>
  <focus><followMouse>no</followMouse></focus>
  <windowRules>
    <windowRule identifier="wev" serverDecoration="no"><action name="ToggleFullscreen"/></windowRule>
  </windowRules>
</labwc_config>
"""


class Labwc(RandrOutputs, Compositor):
    name = "labwc"
    programs = ("labwc", "wlr-randr", "swaybg")

    def write_config(self, extra_config: str) -> None:
        self.config_dir = self.runtime / "labwc"
        self.config_dir.mkdir()
        (self.config_dir / "rc.xml").write_text(LABWC_RC)
        for path in (self.config_dir, self.config_dir / "rc.xml"):
            if self.user:
                os.chown(path, *self.user)

    def command(self) -> list[str]:
        return ["labwc", "-C", str(self.config_dir)]


WAYFIRE_INI = """[core]
plugins = window-rules
xwayland = false

[window-rules]
wev_fills_its_output = on created if app_id is "wev" then maximize
"""


class Wayfire(RandrOutputs, Compositor):
    name = "wayfire"
    programs = ("wayfire", "wlr-randr", "swaybg")

    def write_config(self, extra_config: str) -> None:
        self.config_path = self.runtime / "wayfire.ini"
        self.config_path.write_text(WAYFIRE_INI + extra_config)
        if self.user:
            os.chown(self.config_path, *self.user)

    def command(self) -> list[str]:
        return ["wayfire", "-c", str(self.config_path)]

    def focus(self, module, x: int, y: int) -> None:
        # Wayfire's focused output follows clicks, not the pointer. The
        # point is on the output's background (no window, no menu there).
        module.move_mouse_abs(x, y)
        module.mouse_down(0)
        module.mouse_up(0)


COMPOSITORS = {"labwc": Labwc, "wayfire": Wayfire}


def needs(kind: type[Compositor]):
    """Skips unless the compositor and the clients are installed, or it is
    required."""
    return pytest.mark.skipif(
        kind.name not in REQUIRED and not have(*kind.programs, *PROGRAMS[2:]),
        reason=f"{kind.name} or its clients are not installed")
