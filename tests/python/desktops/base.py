"""What every desktop harness shares: finding programs, the unprivileged
user a compositor runs as, its private runtime folder, starting a process as
that user with an environment of its own, stopping a process group, the
context manager, and the reader for wev's event log.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

# A session bus of a compositor's own that admits root besides the session's
# user: the tests run as root and talk to the user's compositor.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="root"/></policy>
</busconfig>
"""


def have(*programs: str) -> bool:
    return all(shutil.which(p) for p in programs)


def ensure_user(name: str) -> tuple[int, int]:
    """The uid and gid of the test user `name`, made (without a home) the
    first time."""
    import pwd  # POSIX only; the harnesses are also imported on Windows, to skip

    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "-M", "-s", "/bin/sh", name], check=True, capture_output=True)
        entry = pwd.getpwnam(name)
    return entry.pw_uid, entry.pw_gid


def runtime_folder(prefix: str, owner: tuple[int, int] | None) -> Path:
    """A fresh XDG runtime folder, mode 0700, owned by `owner` (uid, gid)
    or by this process's user."""
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    if owner:
        os.chown(folder, *owner)
    os.chmod(folder, 0o700)
    return folder


def as_user(user: str | None, env: dict[str, str], argv: list[str]) -> list[str]:
    """`argv` run as `user` with exactly `env` (runuser and env -i), or as
    it is when `user` is None."""
    if not user:
        return argv
    return ["runuser", "-u", user, "--", "env", "-i", *(f"{k}={v}" for k, v in env.items()), *argv]


def client_env(runtime: Path, wayland_display: str, **extra: str) -> dict[str, str]:
    """This process's environment for a client of a compositor: its runtime
    folder and socket, and no X display (X11 must not answer for it)."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET")}
    env.update(XDG_RUNTIME_DIR=str(runtime), WAYLAND_DISPLAY=wayland_display, **extra)
    return env


def stop_process(proc: subprocess.Popen, timeout: float = 5.0) -> None:
    """Ends one child: SIGTERM, then SIGKILL after `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stop_group(proc: subprocess.Popen | None, signals: tuple[int, ...] = ()) -> None:
    """Ends the process group `proc` leads (started with
    start_new_session=True): each signal in turn (SIGTERM, then SIGKILL
    by default), 5 s apart, until the leader is gone; then whatever it left
    in its group."""
    if proc is None:
        return
    for sig in signals or (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(5)
            os.killpg(proc.pid, signal.SIGKILL)
        except subprocess.TimeoutExpired:
            continue
        except ProcessLookupError:
            pass
        break
    if proc.poll() is None:
        proc.wait()


class Closing:
    """Closed on leaving the `with` block."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Desktop(Closing):
    """A desktop the tests start, its compositor (`proc`, leading a process
    group) logging to `log_path`, its files in `runtime`; closing it stops
    every process and removes its files."""

    proc: subprocess.Popen | None = None
    runtime: Path
    log_path: Path

    def start(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        stop_group(self.proc)

    def restart(self) -> None:
        self.stop()
        self.start()

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def log_tail(self) -> str:
        return log_tail(self.log_path)


def log_tail(path: Path) -> str:
    try:
        return path.read_text(errors="replace")[-3000:]
    except OSError:
        return ""


class Wev:
    """wev run with `env`, in a process group of its own, its output read
    line by line as it comes; events are looked up since a mark()."""

    # Object ids come as "[15: wl_pointer]" (wev 1.0) or right-aligned,
    # "[        15: wl_pointer]" (wev 1.1).
    MOTION = re.compile(r"\[\s*\d+:\s*wl_pointer\] motion: time: \d+; x, y: (-?[\d.]+), (-?[\d.]+)")
    # Where the pointer is in the window: told when it enters, then by motions.
    POINTER_AT = re.compile(r"wl_pointer\] (?:motion|enter):.* x, y: (-?[\d.]+), (-?[\d.]+)")
    BUTTON = re.compile(r"\[\s*(\d+):\s*wl_pointer\] button: .*button: (\d+) \(\w+\), state: \d+ \((\w+)\)")
    KEY = re.compile(r"\[\s*\d+:\s*wl_keyboard\] key: .*state: \d+ \((\w+)\)")
    SYM = re.compile(r"sym:\s+(\S+)\s+\(\d+\), utf8: '(.*)'")

    def spawn(self, env: dict[str, str], stderr=subprocess.DEVNULL) -> None:
        self.proc = subprocess.Popen(["stdbuf", "-oL", "wev"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=stderr, text=True, errors="replace",
                                     start_new_session=True)
        self.lines: list[str] = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line)

    def mark(self) -> int:
        with self._lock:
            return len(self.lines)

    def since(self, mark: int) -> list[str]:
        with self._lock:
            return self.lines[mark:]

    def text(self, mark: int = 0) -> str:
        return "".join(self.since(mark))

    def _poll(self, look, done, timeout: float):
        """`look()` again and again until `done(found)` or the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            found = look()
            if done(found) or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def wait_for(self, mark: int, pattern: re.Pattern, count: int = 1, timeout: float = 5):
        """The matches of `pattern` logged since `mark`, once there are `count`."""
        return self._poll(lambda: [m for line in self.since(mark) if (m := pattern.search(line))],
                          lambda found: len(found) >= count, timeout)

    def wait_in_text(self, mark: int, pattern: re.Pattern, count: int = 1, timeout: float = 5):
        """wait_for over the text logged since `mark` as a whole (a pattern
        spanning lines)."""
        return self._poll(lambda: list(pattern.finditer(self.text(mark))),
                          lambda found: len(found) >= count, timeout)

    def last(self, mark: int, pattern: re.Pattern, quiet: float = 0.1, timeout: float = 5):
        """The last match of `pattern` logged since `mark`, once one has come
        and `quiet` seconds passed with nothing more (a pointer entering a
        window is told where the cursor was before it is told of the motion)."""
        deadline = time.monotonic() + timeout
        seen, since = -1, time.monotonic()
        while True:
            found = [m for line in self.since(mark) if (m := pattern.search(line))]
            now = time.monotonic()
            if len(found) != seen:
                seen, since = len(found), now
            elif found and now - since >= quiet:
                return found[-1]
            if now > deadline:
                return found[-1] if found else None
            time.sleep(0.02)

    def buttons(self, mark: int, count: int, timeout: float = 5) -> list[tuple[str, str]]:
        """(button code, state) of each button logged since mark, once
        `count` are. wev may bind the seat's pointer more than once: only
        the first pointer object's events count."""
        def look():
            found = [m.groups() for line in self.since(mark) if (m := self.BUTTON.search(line))]
            return [(code, state) for obj, code, state in found if obj == found[0][0]] if found else []
        return self._poll(look, lambda first: len(first) >= count, timeout)

    def keys(self, mark: int, count: int, timeout: float = 5) -> list[tuple[str, str, str]]:
        """(state, sym, utf8) of each key logged since mark, once `count` are."""
        def look():
            out = []
            for block in self.text(mark).split("\n["):
                k = self.KEY.search("[" + block if not block.startswith("[") else block)
                s = self.SYM.search(block)
                if k and s:
                    out.append((k.group(1), s.group(1), s.group(2)))
            return out
        return self._poll(look, lambda out: len(out) >= count, timeout)

    def close(self):
        stop_group(self.proc)
