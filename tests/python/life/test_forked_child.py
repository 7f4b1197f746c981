"""A forked child on every backend that keeps a connection: it must not
touch the descriptors it inherited from its parent's connection, even when
it has reused their numbers for files of its own, and it makes a connection
of its own while the parent's goes on serving the parent."""

import json
import subprocess
import sys
import textwrap

import pytest

from desktops import wlroots, x11

FORK_REUSING = textwrap.dedent(
    """
    import json, os, sys
    import melvora_core as m

    monitors = int(sys.argv[2])
    size = len(m.capture_all())  # the parent is connected when it forks
    m.press_key(0x41)            # with its input devices
    pid = os.fork()
    if pid == 0:
        # Every inherited descriptor past stdio closed (the connection's
        # socket among them), then one file under every number the socket
        # could have had.
        os.closerange(3, 256)
        fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_TRUNC)
        for n in range(3, 256):
            if n != fd:
                os.dup2(fd, n, inheritable=False)
        inode = os.fstat(fd).st_ino

        def still_the_file():
            try:
                return all(os.fstat(n).st_ino == inode for n in range(3, 256))
            except OSError:
                return False

        report = {"first": len(m.capture_all()) == size, "files after first": still_the_file()}
        report["second"] = len(m.capture_all()) == size and len(m.get_monitors()) == monitors
        report["files after second"] = still_the_file()
        os.write(fd, b"written")
        print(json.dumps(report), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"child status": status, "parent": len(m.capture_all()) == size}))
    """
)


@pytest.fixture(scope="module")
def sway():
    with wlroots.Sway([wlroots.Output("HEADLESS-1", "1280x720", (0, 0)),
                       wlroots.Output("HEADLESS-2", "640x480", (1280, 0))]) as s:
        yield s


@pytest.mark.parametrize("desktop, monitors", [
    pytest.param("xvfb", 1, id="X11", marks=x11.needs_x11),
    pytest.param("sway", 2, id="Wayland", marks=wlroots.needs_sway),
])
def test_a_forked_child_leaves_alone_descriptors_it_reused(desktop, monitors, request, tmp_path):
    env = request.getfixturevalue(desktop).env
    path = tmp_path / "child-file"
    out = subprocess.run([sys.executable, "-c", FORK_REUSING, str(path), str(monitors)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    child, parent = (json.loads(line) for line in out.stdout.splitlines())
    assert child == {"first": True, "files after first": True, "second": True,
                     "files after second": True}
    assert parent == {"child status": 0, "parent": True}
    assert path.read_bytes() == b"written"
