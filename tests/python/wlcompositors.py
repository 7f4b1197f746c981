"""wlroots compositors besides sway, for the same tests: labwc and Wayfire,
headless, run like sway (wldesk.Compositor). Neither has sway's IPC: their
outputs are read and set through the output-management protocol (wlr-randr),
and wev is made to fill the output it opens on (the one holding the
pointer) by a window rule of theirs: full screen on labwc, maximised on
Wayfire (whose rules cannot make a window full screen; with no panel and no
decorations a maximised window covers its output just the same).
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import time

import pytest

import wldesk
import xdesk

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
            wldesk.write_png(background, wldesk.pattern(1280, 1280))
        self.swaybg = self.spawn("swaybg", "-i", str(background), "-m", "center")
        self.configure(self.outputs)

    def stop(self) -> None:
        if getattr(self, "swaybg", None):
            xdesk.stop_process(self.swaybg)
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

    def configure(self, outputs: list[wldesk.Output]) -> None:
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


class Labwc(RandrOutputs, wldesk.Compositor):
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


class Wayfire(RandrOutputs, wldesk.Compositor):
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


def needs(kind: type[wldesk.Compositor]):
    """Skips unless the compositor and the clients are installed, or it is
    required."""
    return pytest.mark.skipif(
        kind.name not in REQUIRED and not wldesk.have(*kind.programs, *wldesk.PROGRAMS[2:]),
        reason=f"{kind.name} or its clients are not installed")


class WevOnOutput(wldesk.Wev):
    """wev opened on the output holding the pointer, made to fill it by the
    compositor's window rule: ready once told the output's logical size and
    having answered."""

    def __init__(self, desk: RandrOutputs, output: dict):
        self.desk = desk
        self.spawn(desk.env)
        r = output["rect"]
        self.view = {"rect": r}
        deadline = time.monotonic() + wldesk.START_TIMEOUT
        while True:
            text = "".join(self.since(0))
            size = text.rfind(f"configure: width: {r['width']}; height: {r['height']}")
            if 0 <= size < text.rfind("xdg_surface] configure"):
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"wev did not fill {output['name']}: {text[-2000:]}")
            time.sleep(0.02)
        time.sleep(0.1)
