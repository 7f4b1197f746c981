"""A Linux build never loses its desktop silently: without the X11 headers
(hidden from one configure run by an empty directory mounted over
/usr/include/X11) the configuration stops and names the packages, unless
the desktop-less backend is asked for by name."""

import shutil
import subprocess
from pathlib import Path

import pytest

from desktops import x11

pytestmark = [
    x11.needs_x11,
    pytest.mark.skipif(
        not x11.private_mounts_allowed(), reason="unshare -m and mount are not permitted here"),
]

SOURCE = Path(__file__).resolve().parents[3]
PACKAGES = "libx11-dev libxext-dev libxtst-dev libxrandr-dev"

# (extra cmake arguments, whether the headers are hidden, configure succeeds,
# text the output must contain)
CASES = {
    "headers present": ([], False, True, "desktop backend: linux"),
    "headers missing": ([], True, False, PACKAGES),
    "headers missing, linux asked for": (["-DMELVORA_BACKEND=linux"], True, False, PACKAGES),
    "headers missing, x11 (the old name) asked for": (["-DMELVORA_BACKEND=x11"], True, False, PACKAGES),
    "headers missing, none asked for": (["-DMELVORA_BACKEND=none"], True, True, "desktop backend: none"),
}


@pytest.mark.parametrize("args,hide,succeeds,says", CASES.values(), ids=CASES)
def test_configure_without_x11_headers(tmp_path, args, hide, succeeds, says):
    if not (SOURCE / "CMakeLists.txt").exists() or not shutil.which("cmake"):
        pytest.skip("needs the source tree and cmake")
    configure = " ".join(
        ["cmake", "-S", f"'{SOURCE}'", "-B", f"'{tmp_path}'", "-DMELVORA_BUILD_MODULE=OFF", *args])
    hiding = "mount -t tmpfs none /usr/include/X11 && " if hide else ""
    out = subprocess.run(["unshare", "-m", "sh", "-c", hiding + configure],
                         capture_output=True, text=True, timeout=300)
    assert (out.returncode == 0) == succeeds, out.stdout + out.stderr
    assert says in " ".join((out.stdout + out.stderr).split())
