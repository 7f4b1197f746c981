"""The README's demo command, on a display (or a compositor) of its own."""

import os
import subprocess
import sys
from pathlib import Path

from desktops import wlroots, x11

DEMO = Path(__file__).resolve().parents[3] / "scripts" / "demo.py"


@x11.needs_x11
def test_demo_clicks_the_target_it_found_on_a_display_it_starts():
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    out = subprocess.run(
        [sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "starting a virtual one" in out.stdout
    assert "OK: the click landed on the centre of the square that was found" in out.stdout


@wlroots.needs_sway
def test_wayland_demo_clicks_the_window_it_found_on_a_sway_it_starts():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    out = subprocess.run(
        [sys.executable, str(DEMO), "--wayland"], env=env, capture_output=True, text=True,
        timeout=120
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "starting a headless sway" in out.stdout
    assert "OK: the click landed on the point (100, 60) of the window that was found" in out.stdout
