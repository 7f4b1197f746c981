"""The GNOME backend on a headless mutter, when its desktop fails it: a
library missing, mutter refusing the session (as on a locked screen), a
backend forced by name, and the session closed under the module.

A mutter of its own, with the two monitors of test_gnome_desktop, whose
fixtures and helpers these tests share.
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
from desktops.gnome import LAYOUT, VS
from test_gnome_desktop import VK_A, desk, expected_screen, module, moved_to  # noqa: F401  (fixtures)

pytestmark = gnome.needs_gnome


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
