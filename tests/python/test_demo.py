"""The README's demo command, on a display of its own."""

import os
import subprocess
import sys
from pathlib import Path

import xdesk

pytestmark = xdesk.needs_x11

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def test_demo_clicks_the_target_it_found_on_a_display_it_starts():
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    out = subprocess.run(
        [sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "starting a virtual one" in out.stdout
    assert "OK: the click landed on the centre of the square that was found" in out.stdout
