"""The X libraries are loaded at run time, one by one: the installed module
links none of them; without libX11 (hidden from one child process by
bind-mounting /dev/null over it) the screen is empty, as on a machine without
a display, with a live display named; without an extension library only what
it brings is missing: libXext's shared memory (captures use XGetImage, same
pixels), libXtst's input (dropped), libXrandr's monitors (the root window is
the one monitor). libXtst and libXrandr need libXext, so hiding libXext
takes them too."""

import json
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import melvora_core
from desktops import x11

pytestmark = x11.needs_x11
hiding = pytest.mark.skipif(
    not x11.private_mounts_allowed(), reason="unshare -m and mount are not permitted here")

SONAMES = ["libX11.so.6", "libXext.so.6", "libXtst.so.6", "libXrandr.so.2"]


def test_the_module_links_no_x_library():
    if not shutil.which("readelf"):
        pytest.skip("readelf (binutils) is not installed")
    out = subprocess.run(
        ["readelf", "--wide", "--dynamic", "--dyn-syms", melvora_core.__file__],
        capture_output=True, text=True, check=True,
    ).stdout
    needed = [line for line in out.splitlines() if "(NEEDED)" in line]
    assert needed and not [line for line in needed if "libX" in line], needed
    undefined = [line.split()[-1] for line in out.splitlines() if " UND " in line]
    assert not [name for name in undefined if name.lstrip("_").startswith("X")], undefined


@pytest.fixture(scope="module")
def library_files():
    """The file the loader maps for each soname, as this machine resolves it."""
    return x11.library_files(*SONAMES)


CHECKS = textwrap.dedent(
    """
    import json, random, sys
    import melvora_core as m
    hay = random.Random(7).randbytes(16 * 16 * 4)
    needle = hay[4 * 18 : 4 * 20]  # 2 x 1 at (2, 1)
    screen = m.capture_all()
    with open(sys.argv[1], "wb") as f:
        f.write(screen)
    result = {
        "find_image": m.find_image(hay, 16, 16, needle, 2, 1, 1.0, 0, (0, 0, 16, 16)),
        "locate_all": m.locate_all(hay, 16, 16, needle, 2, 1, 1.0),
        "get_monitors": m.get_monitors(),
        "capture_all": len(screen),
        "mouse_down": m.mouse_down(0),
        "mouse_up": m.mouse_up(0),
        "key_event": m.key_event(65, 0),
        "press_key": m.press_key(65),
    }
    try:
        m.move_mouse_abs(7, 9)
        result["move_mouse_abs"] = "returned"
    except OSError:
        result["move_mouse_abs"] = "OSError"
    print(json.dumps(result))
    """
)

# What a process still has without the hidden libraries: a screen, and input.
HIDDEN = {
    "nothing hidden": ([], True, True),
    "libX11.so.6 hidden": (["libX11.so.6"], False, False),
    "libXext.so.6 hidden": (["libXext.so.6"], True, False),
    "libXtst.so.6 hidden": (["libXtst.so.6"], True, False),
    "libXrandr.so.2 hidden": (["libXrandr.so.2"], True, True),
    "all four hidden": (SONAMES, False, False),
}


@hiding
@pytest.mark.parametrize("hidden,screen,input", HIDDEN.values(), ids=HIDDEN)
def test_each_missing_x_library_takes_only_what_it_brings(
        xvfb, library_files, tmp_path, hidden, screen, input):
    xvfb.run("xdotool", "mousemove", "100", "100")
    mounts = "".join(f"mount --bind /dev/null '{library_files[s]}' && " for s in hidden)
    captured = tmp_path / "capture"
    out = subprocess.run(
        ["unshare", "-m", "sh", "-c", f'{mounts}exec "$0" -c "$1" "$2"', sys.executable, CHECKS,
         str(captured)],
        env=xvfb.env, capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    searches = {"find_image": [2, 1], "locate_all": [[2, 1]]}
    quiet_input = {"mouse_down": None, "mouse_up": None, "key_event": None, "press_key": None}
    if screen:
        expected_screen = {
            "get_monitors": [{"x": 0, "y": 0, "width": 1024, "height": 768, "is_primary": 1}],
            "capture_all": 1024 * 768 * 4,
            "move_mouse_abs": "returned",
        }
    else:
        expected_screen = {"get_monitors": [], "capture_all": 0, "move_mouse_abs": "OSError"}
    assert result == {**searches, **quiet_input, **expected_screen}
    if screen:
        root = x11.stable_root(xvfb)
        assert np.array_equal(x11.bgr_of(captured.read_bytes(), 1024, 768), root.bgr)
    assert x11.pointer_location(xvfb) == ((7, 9) if input else (100, 100))
