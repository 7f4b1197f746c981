"""The KDE backend's EIS connection through its life: set up against owners
of org.kde.KWin that misbehave (the stand-in, kwin_standin.py: a socket
that ends at once, one that never answers, a blocking one that carries half
a message; a real KWin stopped or killed at a chosen step of the set-up),
let go by a forked child that reuses its numbers, and ended by the exits
the interpreter runs while a modifier is held (KWin 6.7 crashes when a
client goes holding one).

The stand-in cases run wherever the stand-in does (on a host without libei
they only show that nothing is sent); scripts/test-kde runs them in the
Debian 13 root (libei 1.3.901, KWin 6.3) and the unstable one (libei 1.5.0,
KWin 6.7), with the real-KWin cases."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from desktops import kde

VK_SHIFT, VK_A = 0x10, 0x41


@pytest.fixture(scope="module")
def standin():
    s = kde.StandIn(Path(tempfile.mkdtemp(prefix="melvora-kwin-standin-")))
    yield s
    s.close()


def standin_env(standin) -> dict[str, str]:
    # No compositor: the KDE backend needs $WAYLAND_DISPLAY set, input
    # needs no output.
    return dict(os.environ, DBUS_SESSION_BUS_ADDRESS=standin.bus.address, MELVORA_CORE_BACKEND="kde",
                WAYLAND_DISPLAY="melvora-no-compositor")


CALLS = [("press_key", VK_A), ("key_event", VK_SHIFT, 0), ("mouse_down", 0), ("press_key", VK_A),
         ("key_event", VK_SHIFT, 2)]

# Each call timed, and the process's descriptors counted after it; past the
# backend's once-a-second retry between calls, so every call sets up anew.
TIMED_CALLS = textwrap.dedent(f"""
    import os, time, melvora_core
    for name, *args in {CALLS!r}:
        started = time.monotonic()
        getattr(melvora_core, name)(*args)
        print(name, time.monotonic() - started, len(os.listdir("/proc/self/fd")), flush=True)
        time.sleep(1.1)
""")


@kde.needs_standin
@pytest.mark.parametrize("eis", ["closed", "silent", "half"])
def test_a_bad_eis_socket_costs_calls_a_bounded_wait_and_never_the_process(standin, eis):
    standin.configure(eis=eis)
    # A call that never returns ends the process here, and fails the test.
    result = subprocess.run([sys.executable, "-c", TIMED_CALLS], env=standin_env(standin), capture_output=True,
                            text=True, timeout=8 * len(CALLS))
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    lines = [line.split() for line in result.stdout.splitlines()]
    assert [name for name, _, _ in lines] == [c[0] for c in CALLS]
    assert all(float(seconds) < 6 for _, seconds, _ in lines), lines
    # What each failed set-up opened is closed again.
    assert lines[-1][2] == lines[0][2], lines


# --- a real KWin -----------------------------------------------------------------


@pytest.fixture(scope="module")
def kwin():
    with kde.KWin(outputs=1) as k:
        yield k


@pytest.fixture
def live_kwin(kwin):
    """The module's KWin, started again if a test ended it."""
    if kwin.proc.poll() is not None or not kwin.eis_ready():
        kwin.restart()
    yield kwin


def kwin_pid(kwin) -> int:
    """kwin_wayland's own process id (runuser's child)."""
    out = subprocess.run(["pgrep", "-x", "-s", str(kwin.proc.pid), "kwin_wayland"], capture_output=True, text=True)
    return int(out.stdout.split()[0])


@kde.needs_kwin
@pytest.mark.parametrize("how,tries", [("SIGSTOP", 50), ("SIGKILL", 8)])
def test_kwin_stopped_during_a_new_process_set_up(live_kwin, standin, how, tries):
    kwin = live_kwin
    code = textwrap.dedent(f"""
        import time, melvora_core
        started = time.monotonic()
        melvora_core.press_key({VK_A})
        print(round(time.monotonic() - started, 3))
    """)
    for i in range(tries):
        if kwin.proc.poll() is not None or how == "SIGKILL":
            kwin.restart()
        # From at once to well into the set-up (KWin answers it in about
        # 20 ms).
        standin.configure(eis="relay", relay_bus=kwin.bus.address, relay_pid=kwin_pid(kwin),
                          relay_signal=how, relay_delay=(i % 10) * 0.002)
        result = subprocess.run([sys.executable, "-c", code], env=standin_env(standin), capture_output=True,
                                text=True, timeout=30)
        time.sleep(0.05)  # past the stand-in's signal, for a set-up that finished before it
        os.killpg(kwin.proc.pid, signal.SIGCONT)
        assert result.returncode == 0, (i, result.returncode, result.stderr[-2000:])
        assert float(result.stdout) < 6, (i, result.stdout)


@kde.needs_kwin
def test_a_forked_child_keeps_its_files_under_the_backends_numbers(live_kwin, tmp_path):
    kwin = live_kwin
    code = textwrap.dedent(f"""
        import json, os, melvora_core
        def numbers():
            listing = os.open("/proc/self/fd", os.O_RDONLY)
            try:
                return set(int(n) for n in os.listdir(listing)) - {{listing}}
            finally:
                os.close(listing)
        before = numbers()
        melvora_core.move_mouse_abs(100, 100)
        melvora_core.press_key({VK_A})
        theirs = sorted(numbers() - before)
        pid = os.fork()
        if pid == 0:
            # The child takes every number the backend had for files of its
            # own, then uses the module.
            for n in theirs:
                fd = os.open(f"{tmp_path}/file-{{n}}", os.O_RDWR | os.O_CREAT)
                os.dup2(fd, n)  # closes what n was
                os.close(fd)
            melvora_core.move_mouse_abs(200, 150)
            melvora_core.press_key({VK_A})
            kept = []
            for n in theirs:
                try:
                    kept.append(os.write(n, b"x") == 1
                                and os.fstat(n).st_ino == os.stat(f"{tmp_path}/file-{{n}}").st_ino)
                except OSError:
                    kept.append(False)
            print(json.dumps({{"theirs": theirs, "kept": kept}}), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        melvora_core.move_mouse_abs(400, 300)
        print("parent", flush=True)
    """)
    result = subprocess.run([sys.executable, "-c", code], env=dict(kwin.env, MELVORA_CORE_BACKEND="kde"),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert len(lines) == 2, (result.stdout, result.stderr[-3000:])
    child, parent = lines
    child = json.loads(child)
    # The bus socket, the EIS socket, libei's epoll and its keymap at least.
    assert len(child["theirs"]) >= 3, child
    assert all(child["kept"]), child
    assert parent == "parent"
    assert kwin.cursor() == (401, 301)


# A process that holds Shift down across calls, then ends as told.
HOLDER = textwrap.dedent(f"""
    import signal, sys, time, melvora_core
    how = sys.argv[1]
    # As from a terminal, whatever the test runner was started with (a
    # shell's background job ignores SIGINT, and so would this process).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if how == "sigterm-handled":
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    melvora_core.move_mouse_abs(300, 200)
    melvora_core.key_event({VK_SHIFT}, 0)
    print("held", flush=True)
    if how == "sys.exit":
        sys.exit(2)
    if how == "exception":
        raise RuntimeError("uncaught")
    if how == "normal":
        sys.exit(0)
    time.sleep(60)  # until a signal ends it
""")

EXITS = {
    "normal": (None, 0),
    "sys.exit": (None, 2),
    "exception": (None, 1),
    "ctrl-c": (signal.SIGINT, -signal.SIGINT),  # an uncaught KeyboardInterrupt
    "sigterm-handled": (signal.SIGTERM, 1),
}


@kde.needs_kwin
@pytest.mark.parametrize("how", list(EXITS))
def test_exits_with_shift_held_leave_kwin_running_and_shift_released(live_kwin, how):
    kwin = live_kwin
    wev = kde.Wev(kwin, (0, 0, 1280, 720))
    try:
        sig, status = EXITS[how]
        proc = subprocess.Popen([sys.executable, "-c", HOLDER, how], env=dict(kwin.env, MELVORA_CORE_BACKEND="kde"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline().strip() == "held", proc.stderr.read()
            if sig is not None:
                proc.send_signal(sig)
            assert proc.wait(30) == status, proc.stderr.read()
        finally:
            proc.kill()
            proc.wait()
        time.sleep(0.5)
        assert kwin.proc.poll() is None, f"KWin ended: {kwin.log_tail()}"
        # Shift let go: the next process's key is lower case.
        wev.skip()
        subprocess.run([sys.executable, "-c", f"import melvora_core; melvora_core.press_key({VK_A})"],
                       env=dict(kwin.env, MELVORA_CORE_BACKEND="kde"), check=True, timeout=30)
        found = wev.events(1, r"state: 1 \(pressed\)\s*\n\s*sym: (\S+)", multiline=True)
        assert {m.group(1) for m in found} == {"a"}, wev.text()[-2000:]
    finally:
        wev.close()
