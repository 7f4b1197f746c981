"""The X libraries are loaded at run time, all four or none: the installed
module links none of them, and a machine that lacks any one of them (hidden
from one child process by bind-mounting /dev/null over it) gets the empty
screen of a machine without a display, with a live display named."""

import json
import shutil
import subprocess
import sys
import textwrap

import pytest

import melvora_core
import xdesk

pytestmark = xdesk.needs_x11
hiding = pytest.mark.skipif(
    not xdesk.private_mounts_allowed(), reason="unshare -m and mount are not permitted here")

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
    out = subprocess.run([sys.executable, "-c", script, *SONAMES], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip(f"the X libraries are not installed: {out.stderr.strip().splitlines()[-1:]}")
    return json.loads(out.stdout)


CHECKS = textwrap.dedent(
    """
    import json, random
    import melvora_core as m
    hay = random.Random(7).randbytes(16 * 16 * 4)
    needle = hay[4 * 18 : 4 * 20]  # 2 x 1 at (2, 1)
    result = {
        "find_image": m.find_image(hay, 16, 16, needle, 2, 1, 1.0, 0, (0, 0, 16, 16)),
        "locate_all": m.locate_all(hay, 16, 16, needle, 2, 1, 1.0),
        "get_monitors": m.get_monitors(),
        "capture_all": len(m.capture_all()),
        "mouse_down": m.mouse_down(0),
        "mouse_up": m.mouse_up(0),
        "key_event": m.key_event(65, 0),
        "press_key": m.press_key(65),
    }
    try:
        m.move_mouse_abs(1, 1)
        result["move_mouse_abs"] = "moved"
    except OSError:
        result["move_mouse_abs"] = "OSError"
    print(json.dumps(result))
    """
)

HIDDEN = {
    "nothing hidden": [],
    **{f"{soname} hidden": [soname] for soname in SONAMES},
    "all four hidden": SONAMES,
}


@hiding
@pytest.mark.parametrize("hidden", HIDDEN.values(), ids=HIDDEN)
def test_a_missing_x_library_leaves_the_screen_empty(xvfb, library_files, hidden):
    mounts = "".join(f"mount --bind /dev/null '{library_files[s]}' && " for s in hidden)
    out = subprocess.run(
        ["unshare", "-m", "sh", "-c", f'{mounts}exec "$0" -c "$1"', sys.executable, CHECKS],
        env=xvfb.env, capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    searches = {"find_image": [2, 1], "locate_all": [[2, 1]]}
    quiet_input = {"mouse_down": None, "mouse_up": None, "key_event": None, "press_key": None}
    if hidden:
        screen = {"get_monitors": [], "capture_all": 0, "move_mouse_abs": "OSError"}
    else:
        screen = {
            "get_monitors": [{"x": 0, "y": 0, "width": 1024, "height": 768, "is_primary": 1}],
            "capture_all": 1024 * 768 * 4,
            "move_mouse_abs": "moved",
        }
    assert result == {**searches, **quiet_input, **screen}
