"""The session bus that does not answer, as the GNOME and KDE backends meet
it when they open their connection to it: a bus daemon stopped (SIGSTOP), a
socket that is listening but never accepts, and one whose queue of
connections is full. Each of the module's ten functions must return within
stalled.BOUND, again when the backends look for their desktop a second
later, and the first call once the bus answers again (and a re-check is due)
answers from it: from mutter, under the default choice of backend, and from
a stand-in for KWin's session-bus side with the KDE backend named."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from desktops import gnome, kde, stalled, wlroots, x11
from desktops.gnome import LAYOUT, MONITORS

RECHECK = 1.1  # both backends look for their desktop again after a second


def stalled_module(bus_address: str, runtime: Path, backend: str | None) -> x11.ModuleProcess:
    """The module in a process whose session bus is at `bus_address`, with a
    $WAYLAND_DISPLAY that names no compositor (so that the GNOME and KDE
    backends are asked) and no X display."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MELVORA_CORE_BACKEND")}
    env.update(XDG_RUNTIME_DIR=str(runtime), WAYLAND_DISPLAY="wayland-none",
               DBUS_SESSION_BUS_ADDRESS=bus_address)
    if backend:
        env["MELVORA_CORE_BACKEND"] = backend
    return x11.ModuleProcess(env)


class StoppedDaemon:
    """A real dbus-daemon, stopped before anyone connects."""

    def __init__(self, folder: Path):
        self.bus = kde.PrivateBus(folder)
        self.address = self.bus.address
        os.kill(self.bus.proc.pid, signal.SIGSTOP)

    def close(self):
        os.kill(self.bus.proc.pid, signal.SIGCONT)
        self.bus.close()


class Listener:
    """A listening socket that never accepts; `full` fills its queue first,
    so that a connect fails at once rather than being queued."""

    def __init__(self, folder: Path, full: bool):
        path = folder / "bus"
        self.address = f"unix:path={path}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(path))
        self.fillers = []
        if full:
            self.sock.listen(0)  # one connection queued makes it full
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            filler.connect(str(path))
            self.fillers.append(filler)
        else:
            self.sock.listen(16)

    def close(self):
        for s in (*self.fillers, self.sock):
            s.close()


STALLS = {
    "stopped-daemon": StoppedDaemon,
    "never-accepts": lambda folder: Listener(folder, full=False),
    "queue-full": lambda folder: Listener(folder, full=True),
}


@kde.needs_standin  # a dbus-daemon, as for the stand-in
@pytest.mark.parametrize("backend", [None, "gnome", "kde"], ids=["default", "gnome", "kde"])
@pytest.mark.parametrize("stall", STALLS.values(), ids=STALLS.keys())
def test_a_bus_that_does_not_answer_costs_each_call_a_bounded_wait(stall, backend):
    folder = Path(tempfile.mkdtemp(prefix="melvora-stalled-bus-"))
    stand_in = stall(folder)
    remote = stalled_module(stand_in.address, folder, backend)
    try:
        stalled.each_call_is_bounded(remote)
        time.sleep(RECHECK)
        stalled.each_call_is_bounded(remote)
        assert remote.get_monitors() == []
    finally:
        remote.proc.kill()
        remote.proc.wait()
        stand_in.close()


def bus_daemon_of(runtime: Path) -> int:
    """The process id of the dbus-daemon serving runtime/bus."""
    want = f"--address=unix:path={runtime}/bus".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"dbus-daemon") and want in argv:
            return int(pid)
    raise AssertionError(f"no dbus-daemon serves {runtime}/bus")


@gnome.needs_gnome
def test_mutter_is_served_again_once_its_stopped_bus_answers():
    # Under the default choice of backend: the GNOME one, then the KDE one,
    # each open the bus while it is stopped.
    with gnome.Mutter(*MONITORS) as m:
        daemon = bus_daemon_of(m.runtime)
        remote = x11.ModuleProcess(m.env)
        try:
            assert remote.get_monitors() == LAYOUT
            os.kill(daemon, signal.SIGSTOP)
            try:
                # The connection that was there stops answering; the new ones
                # the backends open are never authenticated.
                stalled.each_call_is_bounded(remote)
                time.sleep(RECHECK)
                stalled.each_call_is_bounded(remote)
            finally:
                os.kill(daemon, signal.SIGCONT)
            time.sleep(RECHECK)
            assert remote.get_monitors() == LAYOUT
        finally:
            remote.proc.kill()
            remote.proc.wait()


@kde.needs_standin
@wlroots.needs_sway
def test_kwin_is_served_again_once_its_stopped_bus_answers():
    # A new process that meets the bus stopped: its first connection waits
    # for the bus's authentication and is answered once the bus goes on.
    folder = Path(tempfile.mkdtemp(prefix="melvora-kwin-standin-"))
    standin = kde.StandIn(folder)
    try:
        with wlroots.Sway([wlroots.Output("HEADLESS-1", mode="640x480")]) as sway:
            env = {**sway.env, "DBUS_SESSION_BUS_ADDRESS": standin.bus.address, "MELVORA_CORE_BACKEND": "kde"}
            os.kill(standin.bus.proc.pid, signal.SIGSTOP)
            try:
                remote = x11.ModuleProcess(env)
                stalled.each_call_is_bounded(remote)
                assert remote.get_monitors() == []
            finally:
                os.kill(standin.bus.proc.pid, signal.SIGCONT)
            try:
                time.sleep(RECHECK)
                assert remote.get_monitors() == [{"x": 0, "y": 0, "width": 640, "height": 480, "is_primary": 1}]
            finally:
                remote.proc.kill()
                remote.proc.wait()
    finally:
        standin.close()


FORKED = r"""
import os, sys, time
import melvora_core

assert melvora_core.get_monitors() == []  # the bus is stopped: its connection waits
sockets = []
for n in os.listdir("/proc/self/fd"):
    try:
        if os.readlink(f"/proc/self/fd/{n}").startswith("socket:"):
            sockets.append(int(n))
    except FileNotFoundError:  # the listing's own
        pass
assert len(sockets) == 1, sockets
number = sockets[0]
child = os.fork()
if child == 0:
    # The child's copy of the socket closed, and a file opened under its number.
    os.close(number)
    os.dup2(os.open(sys.argv[1], os.O_RDONLY), number)
    time.sleep(RECHECK)
    start = time.monotonic()
    melvora_core.get_monitors()
    took = time.monotonic() - start
    ours = os.fstat(number).st_ino == os.stat(sys.argv[1]).st_ino
    os._exit(0 if took < BOUND and ours else 1)
_, status = os.waitpid(child, 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
sys.stdin.readline()  # the bus goes on
time.sleep(RECHECK)
print("parent", len(melvora_core.get_monitors()), flush=True)
"""


@kde.needs_standin
@wlroots.needs_sway
def test_a_forked_child_leaves_its_parents_waiting_connection_alone(tmp_path):
    folder = Path(tempfile.mkdtemp(prefix="melvora-kwin-standin-"))
    standin = kde.StandIn(folder)
    try:
        with wlroots.Sway([wlroots.Output("HEADLESS-1", mode="640x480")]) as sway:
            env = {**sway.env, "DBUS_SESSION_BUS_ADDRESS": standin.bus.address, "MELVORA_CORE_BACKEND": "kde"}
            script = FORKED.replace("RECHECK", repr(RECHECK)).replace("BOUND", repr(stalled.BOUND))
            marker = tmp_path / "marker"
            marker.write_text("a file of the child's own")
            os.kill(standin.bus.proc.pid, signal.SIGSTOP)
            proc = subprocess.Popen([sys.executable, "-c", script, str(marker)], env=env, text=True,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                try:
                    line = proc.stdout.readline()
                finally:
                    os.kill(standin.bus.proc.pid, signal.SIGCONT)
                # The child returned in time, its file still open under the
                # socket's number; the parent is served on its connection.
                assert line.split() == ["child", "0"]
                out, _ = proc.communicate("\n", timeout=2 * stalled.BOUND)
                assert out.split() == ["parent", "1"]
            finally:
                proc.kill()
                proc.wait()
    finally:
        standin.close()
