import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

# Each desktop test names the desktop it drives. A Wayland session the tests
# are run from would otherwise answer before the X servers they start (the
# module prefers a wlroots compositor): the Wayland tests give the module
# their own compositor's WAYLAND_DISPLAY instead.
os.environ.pop("WAYLAND_DISPLAY", None)
os.environ.pop("WAYLAND_SOCKET", None)

import melvora_core  # noqa: E402
from desktops import x11  # noqa: E402


@pytest.fixture
def core():
    return melvora_core


@pytest.fixture
def origin():
    """The virtual screen's top-left corner, which the searches add to what they
    report: (0, 0) without a screen."""
    monitors = melvora_core.get_monitors()
    if not monitors:
        return (0, 0)
    return (min(m["x"] for m in monitors), min(m["y"] for m in monitors))


# --- real X desktops (Linux) -------------------------------------------------


@pytest.fixture(scope="module")
def xvfb():
    """A 1024 x 768 Xvfb shared by a test module's tests."""
    with x11.start_xvfb(1024, 768) as server:
        yield server


@pytest.fixture
def module_on():
    """Starts melvora_core in a process of its own on a given display (an
    XServer) or environment (a dict); stopped after the test."""
    started = []

    def start(target):
        env = target.env if isinstance(target, x11.XServer) else target
        remote = x11.ModuleProcess(env)
        started.append(remote)
        return remote

    yield start
    for remote in started:
        remote.close()


@pytest.fixture
def clients():
    """X clients (processes, xev windows) stopped after the test."""
    running = []
    yield running
    for c in running:
        c.close() if isinstance(c, x11.XevWindow) else x11.stop_process(c)
