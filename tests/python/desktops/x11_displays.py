"""Displays of our own for the X11 tests: a display number held by a socket
of ours, and a proxy display that counts (and can pause) the requests its
clients send the real server; also the opcode a server gave an extension.
"""

from __future__ import annotations

import os
import re
import socket
import struct
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .x11 import XServer


@dataclass
class DisplaySocket:
    """A local display name (":N") held by a listening socket of ours."""

    display: str
    sock: socket.socket
    lock: Path
    path: Path

    def close(self) -> None:
        self.sock.close()
        self.path.unlink(missing_ok=True)
        self.lock.unlink(missing_ok=True)


def extension_opcode(server: XServer, name: str) -> int:
    """The major opcode the server gave the extension `name`."""
    out = server.run("xdpyinfo", "-queryExtensions")
    return int(re.search(rf"^\s*{re.escape(name)}\s+\(opcode: (\d+)", out, re.M).group(1))


def claim_display(first: int = 700, last: int = 799) -> DisplaySocket:
    """A free display number in first..last, its lock file (which keeps X
    servers started meanwhile off it) and its listening socket."""
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    for number in range(first, last + 1):
        lock = Path(f"/tmp/.X{number}-lock")
        path = Path(f"/tmp/.X11-unix/X{number}")
        if lock.exists() or path.exists():
            continue
        try:
            with open(lock, "x") as f:
                f.write(f"{os.getpid():10d}\n")
        except FileExistsError:
            continue
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(str(path))
        sock.listen(8)
        return DisplaySocket(f":{number}", sock, lock, path)
    raise RuntimeError(f"no free display number in {first}-{last}")


class RequestCounter:
    """A display that passes every connection on to `server` and counts the
    requests clients send it (`requests`), each counted before it is passed
    on: when a call that waits for its answer returns, its requests are in.
    `before(opcode, minor)`, when given, runs before each request is passed
    on: the server meanwhile serves other clients."""

    def __init__(self, server: XServer, before=None):
        self.target = f"/tmp/.X11-unix/X{server.display[1:]}"
        self.before = before
        self.requests = 0
        self.listening = claim_display()
        self.env = {**server.env, "DISPLAY": self.listening.display}
        self.listening.sock.settimeout(0.1)
        self.stopping = False
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listening.sock.accept()
            except (socket.timeout, OSError):
                continue
            client.settimeout(None)
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.target)
            for run in (lambda: self._requests(client, upstream), lambda: self._pass(upstream, client)):
                thread = threading.Thread(target=run, daemon=True)
                thread.start()
                self.threads.append(thread)

    @staticmethod
    def _read(sock: socket.socket, size: int) -> bytes:
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _requests(self, client: socket.socket, upstream: socket.socket):
        # The set-up block (byte order, version, the lengths of the
        # authorisation's name and data, padded to 4), then requests: opcode,
        # a byte, the length in 4-byte units, or 0 and a 32-bit length (BIG-REQUESTS).
        try:
            setup = self._read(client, 12)
            order = "<" if setup[:1] == b"l" else ">"
            name, data = struct.unpack(order + "HH", setup[6:10])
            setup += self._read(client, -name % 4 + name + -data % 4 + data)
            upstream.sendall(setup)
            while True:
                head = self._read(client, 4)
                (units,) = struct.unpack(order + "H", head[2:])
                if units == 0:
                    head += self._read(client, 4)
                    (units,) = struct.unpack(order + "I", head[4:])
                request = head + self._read(client, units * 4 - len(head))
                self.requests += 1
                if self.before:
                    self.before(head[0], head[1])
                upstream.sendall(request)
        except (EOFError, OSError):
            pass
        finally:
            upstream.close()

    @staticmethod
    def _pass(source: socket.socket, sink: socket.socket):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            sink.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.threads[0].join()
        self.listening.close()
