"""The X11 connection in the failures no ordinary test meets, each made
deterministic: a display whose connections fail slowly (a socket that takes
them and hangs up later), a server killed while the connection is being set
up (a stand-in extension library, found first on the library path, that kills
it inside one query), a shared-memory segment refused for a moment (a
preloaded stand-in for shmget); and programs the process runs, which inherit
no connection. (A forked child that reuses the X socket's descriptor number:
life/test_forked_child.py.)"""

import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from desktops import x11

pytestmark = x11.needs_x11


# --- a display whose connections fail slowly ---------------------------------


class SlowRefusal:
    """A local display (":N" on a free number) whose every connection is
    accepted, held `delay` seconds without an answer, then closed: what a
    stale or unreachable $DISPLAY does to XOpenDisplay. `attempts` holds
    (accepted, closed) monotonic times: the first no earlier than the
    client's connect, the second no later than the end of its attempt."""

    def __init__(self, delay: float):
        self.delay = delay
        self.attempts: list[tuple[float, float]] = []
        self.listening = x11.claim_display()
        self.display, self.sock = self.listening.display, self.listening.sock
        self.sock.settimeout(0.1)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            accepted = time.monotonic()
            time.sleep(self.delay)
            # Read before the hang-up: the client's attempt ends after it.
            closing = time.monotonic()
            conn.close()
            self.attempts.append((accepted, closing))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join()
        self.listening.close()


def test_a_display_failing_slowly_is_retried_after_waits_counted_from_each_failure():
    # Calls back to back for 5.5 s. Each failed attempt takes 0.25 s; the next
    # may start 1 s, then 2 s after the previous one ended (4 s after the
    # third, past the end): three attempts. Counting from the start of an
    # attempt would give one every second, each blocking its call.
    loop = "import time, melvora_core as m\nend = time.monotonic() + 5.5\n" \
           "while time.monotonic() < end:\n    assert m.get_monitors() == []\n"
    with SlowRefusal(0.25) as display:
        out = subprocess.run([sys.executable, "-c", loop], env={**os.environ, "DISPLAY": display.display},
                             capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    attempts = display.attempts
    assert len(attempts) == 3, attempts
    gaps = [attempts[i + 1][0] - attempts[i][1] for i in range(2)]
    for gap, wait in zip(gaps, [1.0, 2.0]):
        assert wait <= gap < wait + 1.0, gaps


# --- a server killed while the connection is set up -------------------------

STAND_IN = textwrap.dedent(
    r"""
    /* Stands in for an X extension library: found first (LD_LIBRARY_PATH) under
       its soname, it forwards every function to the real library at
       $MELVORA_STANDIN_REAL. The function named $MELVORA_STANDIN_KILL_AT first
       kills the X server ($MELVORA_STANDIN_KILL_PID) and waits until it is gone;
       once: it creates $MELVORA_STANDIN_ONCE then. */
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <fcntl.h>
    #include <signal.h>
    #include <stdio.h>
    #include <stdlib.h>
    #include <string.h>
    #include <unistd.h>

    static void *real(const char *name) {
        static void *library;
        if (!library) library = dlopen(getenv("MELVORA_STANDIN_REAL"), RTLD_NOW | RTLD_LOCAL);
        void *f = library ? dlsym(library, name) : NULL;
        if (!f) abort();
        return f;
    }

    static void maybe_kill(const char *name) {
        const char *at = getenv("MELVORA_STANDIN_KILL_AT"), *once = getenv("MELVORA_STANDIN_ONCE");
        if (!at || !once || strcmp(at, name) != 0 || access(once, F_OK) == 0) return;
        close(open(once, O_CREAT | O_WRONLY, 0600));
        int pid = atoi(getenv("MELVORA_STANDIN_KILL_PID"));
        kill(pid, SIGKILL);
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        for (;;) { /* gone once a zombie (its sockets closed) or reaped */
            FILE *f = fopen(path, "r");
            if (!f) break;
            char state = 0;
            int n = fscanf(f, "%*d %*s %c", &state);
            fclose(f);
            if (n == 1 && (state == 'Z' || state == 'X')) break;
            usleep(1000);
        }
    }

    #define FORWARD(ret, name, params, args) \
        ret name params { maybe_kill(#name); return ((ret(*) params) real(#name)) args; }

    FORWARD(int, XRRQueryExtension, (void *d, int *a, int *b), (d, a, b))
    FORWARD(int, XRRQueryVersion, (void *d, int *a, int *b), (d, a, b))
    FORWARD(void *, XRRGetMonitors, (void *d, unsigned long w, int active, int *n), (d, w, active, n))
    void XRRFreeMonitors(void *m) { ((void (*)(void *)) real("XRRFreeMonitors"))(m); }
    void XRRSelectInput(void *d, unsigned long w, int mask) {
        ((void (*)(void *, unsigned long, int)) real("XRRSelectInput"))(d, w, mask);
    }
    FORWARD(int, XRRUpdateConfiguration, (void *e), (e))
    FORWARD(int, XTestQueryExtension, (void *d, int *a, int *b, int *c, int *e), (d, a, b, c, e))
    FORWARD(int, XTestFakeMotionEvent, (void *d, int s, int x, int y, unsigned long t), (d, s, x, y, t))
    FORWARD(int, XTestFakeButtonEvent, (void *d, unsigned b, int p, unsigned long t), (d, b, p, t))
    FORWARD(int, XTestFakeKeyEvent, (void *d, unsigned k, int p, unsigned long t), (d, k, p, t))
    """
)


@pytest.fixture(scope="module")
def stand_in(tmp_path_factory):
    return x11.build_shared_library(STAND_IN, tmp_path_factory.mktemp("stand-in") / "stand-in.so")


# The query the server dies in, and the library that has it. (libXext's
# MIT-SHM query cannot be reached this way: libXtst and libXrandr load
# libXext themselves, and would bind the stand-in too.)
KILL_POINTS = {"XRRQueryVersion": "libXrandr.so.2", "XTestQueryExtension": "libXtst.so.6"}


@pytest.mark.parametrize("kill_at", KILL_POINTS)
def test_a_server_killed_during_the_extension_queries_leaves_no_screen_for_that_call(
        module_on, tmp_path, stand_in, kill_at):
    soname = KILL_POINTS[kill_at]
    real = x11.library_files(soname)[soname]
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(stand_in, libdir / soname)
    once = tmp_path / "killed"
    server = x11.start_xvfb(640, 480)
    try:
        core = module_on({
            **server.env,
            "LD_LIBRARY_PATH": x11.env_with("LD_LIBRARY_PATH", str(libdir)),
            "MELVORA_STANDIN_REAL": real,
            "MELVORA_STANDIN_KILL_AT": kill_at,
            "MELVORA_STANDIN_KILL_PID": str(server.proc.pid),
            "MELVORA_STANDIN_ONCE": str(once),
        })
        assert core.get_monitors() == []
        assert once.exists(), f"the server was not killed in {kill_at}"
        assert core.capture_all() == b""
        assert core.alive()
    finally:
        server.stop()
    # A server started later on the same display is found once the wait after
    # the failure (1 s) has passed.
    with x11.start_xvfb(320, 200, display=server.display):
        time.sleep(1.1)
        assert core.get_monitors() == [{"x": 0, "y": 0, "width": 320, "height": 200, "is_primary": 1}]
        assert len(core.capture_all()) == 320 * 200 * 4


# --- a shared-memory segment refused for a moment ---------------------------

SHMGET_STAND_IN = textwrap.dedent(
    r"""
    /* Stands in for shmget (preloaded): the first call fails with ENOSPC, as
       when the system's segments are used up for a moment; later calls are the
       real one. Each call appends its outcome to $MELVORA_SHMGET_LOG. */
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <errno.h>
    #include <stdio.h>
    #include <stdlib.h>
    #include <sys/shm.h>

    int shmget(key_t key, size_t size, int flags) {
        static int calls;
        int id, saved;
        const char *outcome;
        if (calls++ == 0) {
            id = -1;
            saved = ENOSPC;
            outcome = "ENOSPC";
        } else {
            int (*real)(key_t, size_t, int) = (int (*)(key_t, size_t, int)) dlsym(RTLD_NEXT, "shmget");
            id = real(key, size, flags);
            saved = errno;
            outcome = id >= 0 ? "ok" : "failed";
        }
        FILE *log = fopen(getenv("MELVORA_SHMGET_LOG"), "a");
        if (log) {
            fprintf(log, "%s\n", outcome);
            fclose(log);
        }
        errno = saved;
        return id;
    }
    """
)


def test_a_segment_refused_for_a_moment_is_tried_again_on_the_next_capture(module_on, tmp_path, clients):
    shim = x11.build_shared_library(SHMGET_STAND_IN, tmp_path / "shmget.so")
    log = tmp_path / "shmget.log"
    with x11.start_xvfb(640, 480) as server:
        clients.append(x11.start_xterm(server, 60, 40, "shared memory")[0])
        root = x11.stable_root(server)
        core = module_on({**server.env, "LD_PRELOAD": x11.env_with("LD_PRELOAD", str(shim)),
                          "MELVORA_SHMGET_LOG": str(log)})
        outcomes = []
        for _ in range(3):
            capture = core.capture_all()
            assert np.array_equal(x11.bgr_of(capture, 640, 480), root.bgr)
            outcomes.append(log.read_text().split())
        # The first capture falls back to XGetImage; the second makes a
        # segment, which the third keeps.
        assert outcomes == [["ENOSPC"], ["ENOSPC", "ok"], ["ENOSPC", "ok"]]


# --- programs the process runs -------------------------------------------------


def test_programs_the_process_runs_do_not_inherit_the_connection(xvfb):
    # A program started with every inheritable descriptor passed on lists
    # what it holds: no socket.
    script = textwrap.dedent(
        """
        import subprocess, melvora_core as m
        assert m.get_monitors()
        listing = subprocess.run(["sh", "-c", "ls -l /proc/$$/fd"], close_fds=False,
                                 capture_output=True, text=True, check=True).stdout
        print(listing)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], env=xvfb.env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "socket:" not in out.stdout, out.stdout
