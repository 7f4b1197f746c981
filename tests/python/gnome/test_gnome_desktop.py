"""The GNOME backend on a headless mutter with two monitors side by side.

The module runs in processes of its own with mutter's environment and no
$DISPLAY: whatever answers is the GNOME backend (where a test puts an X
server on $DISPLAY, it is there to tell an empty GNOME desktop from X11's). The oracle's windows fill
the monitors with a pattern known per pixel and log the input they get.
"""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from desktops import gnome, x11
from desktops.gnome import LAYOUT, MONITORS, VS

pytestmark = gnome.needs_gnome

VK_SHIFT, VK_RETURN, VK_LEFT, VK_A, VK_B, VK_1, VK_OEM_2 = 0x10, 0x0D, 0x25, 0x41, 0x42, 0x31, 0xBF


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    with gnome.Mutter(*MONITORS) as m:
        oracle = gnome.Oracle(m, tmp_path_factory.mktemp("oracle") / "events.log")
        yield m, oracle
        oracle.close()


@pytest.fixture
def module(desk):
    """A new process with the module, on the desktop."""
    m, _ = desk
    started = []

    def start():
        remote = x11.ModuleProcess(m.env)
        started.append(remote)
        return remote

    yield start
    for remote in started:
        remote.close()


def expected_screen(layout=LAYOUT, vs=VS):
    """The virtual screen as the oracle draws it: the pattern on each
    monitor, black elsewhere."""
    left, top, width, height = vs
    out = np.zeros((height, width, 3), np.uint8)
    for m in layout:
        x, y = m["x"] - left, m["y"] - top
        out[y:y + m["height"], x:x + m["width"]] = gnome.pattern(m["width"], m["height"])
    return out


def landing(point, layout=LAYOUT):
    """The oracle's name for the monitor under a screen point, and the point
    on it."""
    for m in layout:
        if m["x"] <= point[0] < m["x"] + m["width"] and m["y"] <= point[1] < m["y"] + m["height"]:
            return [m["width"], m["height"]], [point[0] - m["x"], point[1] - m["y"]]
    raise AssertionError(f"{point} is on no monitor")


def moved_to(oracle, point, layout=LAYOUT):
    """Waits until the oracle's latest motion is at `point` (a screen point)."""
    monitor, at = landing(point, layout)
    oracle.wait_for(lambda evs: [(e["monitor"], e["at"]) for e in evs if e["kind"] == "motion"][-1:]
                    == [(monitor, at)])
    oracle.skip_all()


def test_monitors_and_capture(module):
    core = module()
    assert core.get_monitors() == LAYOUT
    shot = x11.bgr_of(core.capture_all(), VS[2], VS[3])
    want = expected_screen()
    bad = np.argwhere(np.any(shot != want, axis=2))
    assert bad.size == 0, f"{len(bad)} pixels differ, first at (x, y) {tuple(bad[0][::-1])}"
    # Below the shorter monitor nothing is shown: black, and so is byte 3
    # everywhere.
    raw = np.frombuffer(core.capture_all(), np.uint8).reshape(VS[3], VS[2], 4)
    assert not raw[720:, :1280].any() and not raw[..., 3].any()


def test_found_point_is_where_the_pointer_lands(desk, module):
    _, oracle = desk
    core = module()
    shot = core.capture_all()
    # A 6 x 6 cut of the second monitor's pattern from rows the first
    # monitor does not have: unique on the screen.
    x, y = 1280 + 700, 740
    rows = np.frombuffer(shot, np.uint8).reshape(VS[3], VS[2], 4)
    needle = rows[y:y + 6, x:x + 6].copy()
    found = core.find_image(shot, VS[2], VS[3], needle.tobytes(), 6, 6, 1.0, 0, (0, 0, VS[2], VS[3]))
    assert found == (x, y)
    core.move_mouse_abs(*found)
    moved_to(oracle, found)


def test_moves_to_every_corner(desk, module):
    _, oracle = desk
    core = module()
    for m in LAYOUT:
        for cx in (m["x"], m["x"] + m["width"] - 1):
            for cy in (m["y"], m["y"] + m["height"] - 1):
                core.move_mouse_abs(cx, cy)
                moved_to(oracle, (cx, cy))
    # Raw events take offsets from the virtual screen's corner, and land
    # where moves do.
    core.mouse_event_raw(0x0001, 1300, 10)
    moved_to(oracle, (1300, 10))


def test_both_buttons(desk, module):
    _, oracle = desk
    core = module()
    point = (1500, 300)
    core.move_mouse_abs(*point)
    moved_to(oracle, point)
    for button, number in ((0, 1), (1, 3)):
        core.mouse_down(button)
        core.mouse_up(button)
        monitor, at = landing(point)
        assert [(e["kind"], e["button"], e["monitor"], e["at"]) for e in oracle.take(2)] == [
            ("press", number, monitor, at), ("release", number, monitor, at)]


# Calls, one at a time, and the keys the oracle must log for them.
KEY_CASES = {
    "shift held across calls": (
        [("key_event", VK_SHIFT, 0), ("press_key", VK_A), ("press_key", VK_1), ("key_event", VK_SHIFT, 2),
         ("press_key", VK_A)],
        [("key", "Shift_L"), ("key", "A"), ("keyup", "A"), ("key", "exclam"), ("keyup", "exclam"),
         ("keyup", "Shift_L"), ("key", "a"), ("keyup", "a")]),
    "keys that are not characters": (
        [("press_key", VK_RETURN), ("press_key", VK_LEFT)],
        [("key", "Return"), ("keyup", "Return"), ("key", "Left"), ("keyup", "Left")]),
    "US punctuation": ([("press_key", VK_OEM_2)], [("key", "slash"), ("keyup", "slash")]),
}


@pytest.mark.parametrize("calls, keys", KEY_CASES.values(), ids=KEY_CASES.keys())
def test_keys(desk, module, calls, keys):
    _, oracle = desk
    core = module()
    core.move_mouse_abs(640, 360)  # focus follows the click below
    core.mouse_down(0)
    core.mouse_up(0)
    oracle.take(2)
    for name, *args in calls:
        getattr(core, name)(*args)
    assert [(e["kind"], e["keyval"]) for e in oracle.take(len(keys))] == keys


FIRST_CALLS = {
    "a move": (lambda core: core.move_mouse_abs(1700, 600), ("motion",), [([1024, 768], [420, 600])]),
    "a key": (lambda core: core.press_key(VK_B), ("key", "keyup"), ["b", "b"]),
}


@pytest.mark.parametrize("call, kinds, want", FIRST_CALLS.values(), ids=FIRST_CALLS.keys())
def test_first_event_of_a_new_process_arrives(desk, module, call, kinds, want):
    _, oracle = desk
    oracle.skip_all()
    core = module()
    call(core)
    got = oracle.take(len(want), kinds=kinds)
    if kinds == ("motion",):
        assert [(e["monitor"], e["at"]) for e in got] == want
    else:
        assert [e["keyval"] for e in got] == want


FORK_SCRIPT = textwrap.dedent(
    """
    import os, sys
    import melvora_core as core
    out = sys.argv[1]
    open(out + ".parent-before", "wb").write(core.capture_all())
    core.move_mouse_abs(100, 100)
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            open(out + ".child", "wb").write(core.capture_all())
            core.move_mouse_abs(1290, 700)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    core.move_mouse_abs(1300, 710)
    open(out + ".parent-after", "wb").write(core.capture_all())
    sys.exit(os.waitstatus_to_exitcode(status))
    """
)


def test_forked_child_makes_its_own_session(desk, tmp_path):
    m, oracle = desk
    out = tmp_path / "capture"
    subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(out)], env=m.env, check=True, timeout=60)
    want = expected_screen()
    for name in ("parent-before", "child", "parent-after"):
        shot = (out.parent / f"{out.name}.{name}").read_bytes()
        assert np.array_equal(x11.bgr_of(shot, VS[2], VS[3]), want), name
    motions = [(e["monitor"], e["at"]) for e in oracle.input_events() if e["kind"] == "motion"]
    child, parent = landing((1290, 700)), landing((1300, 710))
    assert tuple(child) in [tuple(x) for x in motions], motions[-5:]
    assert tuple(parent) == tuple(motions[-1]), motions[-5:]
    oracle.skip_all()


@pytest.fixture(scope="module")
def xvfb():
    """An X server beside mutter, as GNOME's XWayland would be: a result it
    gives is told apart from mutter's by its one 1024 x 768 monitor."""
    with x11.start_xvfb(1024, 768) as server:
        yield server


XVFB_LAYOUT = [{"x": 0, "y": 0, "width": 1024, "height": 768, "is_primary": 1}]

HIDDEN_LIBRARY_SCRIPT = textwrap.dedent(
    """
    import json
    import melvora_core as core
    result = {"monitors": core.get_monitors(), "capture": len(core.capture_all())}
    try:
        core.move_mouse_abs(10, 10)
        result["move"] = "moved"
    except OSError:
        result["move"] = "OSError"  # no position to move to
    core.press_key(0x41)
    print(json.dumps(result))
    """
)
NO_SCREEN = {"monitors": [], "capture": 0, "move": "OSError"}
X11_SCREEN = {"monitors": XVFB_LAYOUT, "capture": 1024 * 768 * 4, "move": "moved"}


@pytest.mark.skipif(not x11.private_mounts_allowed(), reason="needs a private mount namespace")
@pytest.mark.parametrize("soname, want", [
    # mutter is there, but without PipeWire neither frames nor absolute moves
    # work: the GNOME backend answers, with no screen, rather than XWayland.
    ("libpipewire-0.3.so.0", NO_SCREEN),
    # Without sd-bus the session bus cannot be asked whether this is GNOME:
    # the choice goes on to X11.
    ("libsystemd.so.0", X11_SCREEN),
])
def test_missing_library(desk, xvfb, soname, want):
    """A library hidden from one process, on a running mutter with an X
    server on $DISPLAY; nothing crashes."""
    m, _ = desk
    found = [p for p in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib")
             if (Path(p) / soname).exists()]
    assert found, f"{soname} is not installed"
    library = Path(found[0]) / soname
    out = subprocess.run(
        ["unshare", "-m", "sh", "-c", f'mount --bind /dev/null "{library}" && exec "$0" -c "$1"',
         sys.executable, HIDDEN_LIBRARY_SCRIPT],
        env={**m.env, "DISPLAY": xvfb.display}, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == want


# sd-bus as the module loads it, forwarding every call to the real library,
# except that while the file named by $REFUSE_FLAG exists every call to
# mutter's RemoteDesktop fails, as on a locked screen: new sessions are
# refused, and a running one refuses its events as one that was ended.
REFUSING_SDBUS = r"""
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void bus_t, message_t, slot_t, err_t;
typedef int (*handler_t)(message_t*, void*, err_t*);

static void* real(const char* name) {
    static void* library;
    if (!library) {
        /* Global, so that whatever else loads libsystemd.so.0 by its name
           (and finds this file) still finds the rest of it. */
        library = dlopen(REAL_PATH, RTLD_NOW | RTLD_GLOBAL);
        if (!library) abort();
    }
    void* f = dlsym(library, name);
    if (!f) abort();
    return f;
}

#define FORWARD(ret, name, params, args)     ret name params { return ((ret(*) params)real(#name)) args; }
#define FORWARD_VOID(name, params, args)     void name params { ((void(*) params)real(#name)) args; }

FORWARD(int, sd_bus_open_user, (bus_t** b), (b))
FORWARD(int, sd_bus_get_fd, (bus_t* b), (b))
FORWARD_VOID(sd_bus_close, (bus_t* b), (b))
FORWARD(bus_t*, sd_bus_unref, (bus_t* b), (b))
FORWARD(int, sd_bus_message_new_method_call, (bus_t* b, message_t** m, const char* d, const char* p,
        const char* i, const char* n), (b, m, d, p, i, n))
FORWARD(int, sd_bus_message_appendv, (message_t* m, const char* t, va_list ap), (m, t, ap))
FORWARD(int, sd_bus_add_match, (bus_t* b, slot_t** s, const char* match, handler_t h, void* u),
        (b, s, match, h, u))
FORWARD(slot_t*, sd_bus_slot_unref, (slot_t* s), (s))
FORWARD(int, sd_bus_process, (bus_t* b, message_t** m), (b, m))
FORWARD(int, sd_bus_wait, (bus_t* b, uint64_t t), (b, t))
FORWARD(int, sd_bus_message_enter_container, (message_t* m, char t, const char* c), (m, t, c))
FORWARD(int, sd_bus_message_exit_container, (message_t* m), (m))
FORWARD(int, sd_bus_message_skip, (message_t* m, const char* t), (m, t))
FORWARD(message_t*, sd_bus_message_unref, (message_t* m), (m))
FORWARD_VOID(sd_bus_error_free, (err_t* e), (e))
/* The rest of the sd-bus table the module loads, which the KDE backend
   shares: a library without one of them gives no table at all. */
FORWARD(int, sd_bus_get_events, (bus_t* b), (b))
FORWARD(int, sd_bus_message_open_container, (message_t* m, char t, const char* c), (m, t, c))
FORWARD(int, sd_bus_message_close_container, (message_t* m), (m))
FORWARD(int, sd_bus_call_async, (bus_t* b, slot_t** s, message_t* m, handler_t h, void* u, uint64_t t),
        (b, s, m, h, u, t))
FORWARD(int, sd_bus_message_peek_type, (message_t* m, char* t, const char** c), (m, t, c))
FORWARD(const err_t*, sd_bus_message_get_error, (message_t* m), (m))
FORWARD(message_t*, sd_bus_message_ref, (message_t* m), (m))
FORWARD(int, sd_bus_new, (bus_t** b), (b))
FORWARD(int, sd_bus_set_address, (bus_t* b, const char* a), (b, a))
FORWARD(int, sd_bus_set_bus_client, (bus_t* b, int c), (b, c))
FORWARD(int, sd_bus_start, (bus_t* b), (b))
FORWARD(int, sd_bus_is_open, (bus_t* b), (b))
FORWARD(int, sd_bus_is_ready, (bus_t* b), (b))

int sd_bus_message_append(message_t* m, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    int r = ((int (*)(message_t*, const char*, va_list))real("sd_bus_message_appendv"))(m, types, ap);
    va_end(ap);
    return r;
}

int sd_bus_message_read(message_t* m, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    int r = ((int (*)(message_t*, const char*, va_list))real("sd_bus_message_readv"))(m, types, ap);
    va_end(ap);
    return r;
}

int sd_bus_call(bus_t* b, message_t* m, uint64_t usec, err_t* e, message_t** reply) {
    const char* flag = getenv("REFUSE_FLAG");
    const char* d = ((const char* (*)(message_t*))real("sd_bus_message_get_destination"))(m);
    if (flag && access(flag, F_OK) == 0 && d && strcmp(d, "org.gnome.Mutter.RemoteDesktop") == 0) {
        return -EACCES;
    }
    return ((int (*)(bus_t*, message_t*, uint64_t, err_t*, message_t**))real("sd_bus_call"))(b, m, usec, e, reply);
}
"""


def library_file(soname):
    """The file this machine loads for `soname`."""
    ctypes.CDLL(soname)
    stem = soname.split(".so")[0] + ".so"
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    return next(p for p in paths if os.path.basename(p).startswith(stem))


def test_refused_session_means_no_screen_until_accepted(desk, xvfb, module, tmp_path):
    """A locked screen refuses new sessions and ends running ones: the module
    then answers as for no screen (not with XWayland's), and a second after
    sessions are accepted again, it is served again."""
    m, oracle = desk
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the stand-in library")
    real = library_file("libsystemd.so.0")
    (tmp_path / "sdbus.c").write_text(REFUSING_SDBUS)
    subprocess.run([compiler, "-shared", "-fPIC", f'-DREAL_PATH="{real}"', "-o",
                    str(tmp_path / "libsystemd.so.0"), str(tmp_path / "sdbus.c"), "-ldl"], check=True)
    flag = tmp_path / "locked"
    flag.touch()
    core = x11.ModuleProcess({**m.env, "DISPLAY": xvfb.display, "LD_LIBRARY_PATH": str(tmp_path),
                                "REFUSE_FLAG": str(flag)})
    try:
        def no_screen():
            assert core.get_monitors() == []
            assert core.capture_all() == b""
            with pytest.raises(OSError):
                core.move_mouse_abs(10, 10)
            core.press_key(VK_A)  # dropped

        def served():
            assert core.get_monitors() == LAYOUT
            assert np.array_equal(x11.bgr_of(core.capture_all(), VS[2], VS[3]), expected_screen())
            core.move_mouse_abs(1400, 500)
            moved_to(oracle, (1400, 500))

        no_screen()
        flag.unlink()
        time.sleep(1.1)  # a new session is asked for at most once a second
        served()
        # Locked while the session runs: its next event is refused, and so
        # is the new session the module asks for.
        flag.touch()
        core.move_mouse_abs(1500, 400)
        no_screen()
        flag.unlink()
        time.sleep(1.1)
        served()
    finally:
        core.close()


@pytest.mark.parametrize("backend, monitors", [("gnome", LAYOUT), ("wlroots", []), ("x11", [])])
def test_forced_backend(desk, backend, monitors):
    """MELVORA_CORE_BACKEND names the one backend that answers: on mutter
    (no wlroots protocols, no $DISPLAY here) only the GNOME one has a screen."""
    m, _ = desk
    core = x11.ModuleProcess({**m.env, "MELVORA_CORE_BACKEND": backend})
    try:
        assert core.get_monitors() == monitors
    finally:
        core.close()


# Last: it leaves mutter restarted with one monitor.
def test_session_closed_under_the_module(desk, module, tmp_path):
    """mutter goes and comes back (as after a crash): its sessions end without
    a word to their owners; the module makes a new one."""
    m, oracle = desk
    core = module()
    core.move_mouse_abs(10, 10)
    assert core.get_monitors() == LAYOUT
    oracle.close()
    m.stop_mutter()
    # Without mutter, and without $DISPLAY: no screen at all.
    assert core.get_monitors() == []
    assert core.capture_all() == b""
    m.start_mutter("1024x768")
    # The backend looks for a missing desktop again once a second.
    time.sleep(1.1)
    one = [{"x": 0, "y": 0, "width": 1024, "height": 768, "is_primary": 1}]
    assert core.get_monitors() == one
    new_oracle = gnome.Oracle(m, tmp_path / "events.log")
    try:
        shot = x11.bgr_of(core.capture_all(), 1024, 768)
        assert np.array_equal(shot, gnome.pattern(1024, 768))
        core.move_mouse_abs(1000, 700)
        moved_to(new_oracle, (1000, 700), one)
    finally:
        new_oracle.close()
