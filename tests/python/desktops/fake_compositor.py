"""A Wayland compositor in miniature, for what a real one will not do on
demand: screen copies that fail, never come, arrive bottom-up or in another
pixel format, buffers offered at sizes that do not fit the output, protocol
errors in the middle of a call, a compositor that stops answering, and one
without the wlroots protocols.

It speaks the wire protocol itself (one client at a time, on a socket path
of its own), offers the globals the module's Wayland backend binds, and
describes its outputs by xdg-output. Everything it is asked is recorded.
"""

from __future__ import annotations

import array
import mmap
import os
import select
import socket
import struct
import tempfile
import threading
import time
from dataclasses import dataclass

XRGB8888 = 1
XBGR8888 = 0x34324258
RGB565 = 0x36314752  # a format the module does not read


@dataclass
class FakeOutput:
    logical: tuple[int, int, int, int]  # x, y, width, height
    mode: tuple[int, int]
    # What a capture of it gives: "ready", "failed" or "never".
    frame: str = "ready"
    format: int = XRGB8888
    y_invert: bool = False
    # The pixel (x, y) of the buffer, as B, G, R (in memory order for XRGB).
    colour: tuple[int, int, int] = (10, 20, 30)
    # The buffer offered for a capture, as (width, height, stride), when not
    # the mode's; a copy into it fails.
    offer: tuple[int, int, int] | None = None
    # wl_output.transform, announced for the output and, by ext-image-copy-
    # capture, for its frames.
    transform: int = 0
    # ext-image-copy-capture: the shm formats a session lists, when not
    # just `format`; "stopped" as `frame` ends the session instead.
    session_formats: list[int] | None = None


def pack_string(s: str) -> bytes:
    data = s.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


GLOBALS = [("wl_shm", 1), ("wl_seat", 1), ("zxdg_output_manager_v1", 3),
           ("zwlr_screencopy_manager_v1", 3), ("zwlr_virtual_pointer_manager_v1", 2),
           ("zwp_virtual_keyboard_manager_v1", 1)]
# A compositor with the newer capture protocol and without wlr-screencopy.
IMAGE_COPY = [("ext_image_copy_capture_manager_v1", 1),
              ("ext_output_image_capture_source_manager_v1", 1)]
IMAGE_COPY_GLOBALS = [g for g in GLOBALS if g[0] != "zwlr_screencopy_manager_v1"] + IMAGE_COPY
# What a compositor without the wlroots protocols (GNOME's, KDE's) offers.
PLAIN_GLOBALS = [("wl_shm", 1), ("wl_seat", 1), ("zxdg_output_manager_v1", 3)]


class FakeCompositor:
    def __init__(self, outputs: list[FakeOutput], globals_: list[tuple[str, int]] | None = None):
        self.outputs = outputs
        self.globals = GLOBALS if globals_ is None else globals_
        self.dir = tempfile.mkdtemp(prefix="melvora-fake-wl-")
        self.path = os.path.join(self.dir, "wayland-fake")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.connections = 0
        self.requests: list[tuple[str, str]] = []  # (interface, request)
        self.pool_sizes: list[int] = []  # of every shared-memory pool made
        self.buffers: list[tuple[int, int, int, int]] = []  # (width, height, stride, format) made
        self.session_options: list[int] = []  # of every image copy session
        self.damage: list[tuple[int, int, int, int]] = []  # damage_buffer requests
        # While set, nothing is read or answered, nor a connection accepted:
        # a compositor stopped (SIGSTOP) or stuck.
        self.paused = threading.Event()
        # When set: the next capture_output on connection number N is answered
        # with a protocol error, which ends that connection.
        self.error_on_capture_in_connection: int | None = None
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_SOCKET")}
        env["WAYLAND_DISPLAY"] = self.path
        return env

    def replace_socket(self, globals_: list[tuple[str, int]]):
        """Another compositor at the same path, offering `globals_`: a new
        socket file, as a restarted compositor binds. Connections made
        before stay with the old one."""
        self.globals = globals_
        old = self.listener
        os.unlink(self.path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        listener.listen(4)
        self.listener = listener
        old.close()

    def close(self):
        self._stop = True
        self.listener.close()
        self._thread.join(5)
        try:
            os.unlink(self.path)
            os.rmdir(self.dir)
        except OSError:
            pass

    def _serve(self):
        while not self._stop:
            if self.paused.is_set():
                time.sleep(0.02)
                continue
            listener = self.listener
            try:
                ready, _, _ = select.select([listener], [], [], 0.1)
            except (OSError, ValueError):
                if listener is not self.listener:
                    continue  # replaced
                return
            if ready:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    if listener is not self.listener:
                        continue
                    return
                self.connections += 1
                _Client(self, conn, self.connections).run()


class _Client:
    def __init__(self, server: FakeCompositor, conn: socket.socket, number: int):
        self.server, self.conn, self.number = server, conn, number
        self.objects: dict[int, tuple[str, object]] = {1: ("wl_display", None)}
        self.fds: list[int] = []
        self.buffer = b""

    def send(self, obj: int, opcode: int, payload: bytes = b""):
        self.conn.sendall(struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode) + payload)

    def run(self):
        try:
            while not self.server._stop:
                if self.server.paused.is_set():
                    time.sleep(0.02)
                    continue
                ready, _, _ = select.select([self.conn], [], [], 0.1)
                if not ready:
                    continue
                data, ancdata, _, _ = self.conn.recvmsg(65536, socket.CMSG_SPACE(28 * 4))
                for level, kind, payload in ancdata:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                        fds = array.array("i")
                        fds.frombytes(payload[:len(payload) - len(payload) % 4])
                        self.fds.extend(fds)
                if not data:
                    return
                self.buffer += data
                while len(self.buffer) >= 8:
                    obj, word = struct.unpack_from("<II", self.buffer)
                    size = word >> 16
                    if len(self.buffer) < size:
                        break
                    body, self.buffer = self.buffer[8:size], self.buffer[size:]
                    if not self.request(obj, word & 0xFFFF, body):
                        return
        except (ConnectionError, OSError):
            pass
        finally:
            self.conn.close()
            for fd in self.fds:
                os.close(fd)

    def request(self, obj: int, opcode: int, body: bytes) -> bool:
        kind, state = self.objects.get(obj, ("?", None))
        u = lambda i: struct.unpack_from("<I", body, 4 * i)[0]  # noqa: E731
        i32 = lambda i: struct.unpack_from("<i", body, 4 * i)[0]  # noqa: E731
        self.server.requests.append((kind, str(opcode)))
        if kind == "wl_display" and opcode == 0:  # sync
            self.send(u(0), 0, struct.pack("<I", 0))
            self.send(1, 1, struct.pack("<I", u(0)))  # delete_id
        elif kind == "wl_display" and opcode == 1:  # get_registry
            self.objects[u(0)] = ("wl_registry", None)
            self.globals = list(self.server.globals)
            names = self.globals + [("wl_output", 3)] * len(self.server.outputs)
            for name, (interface, version) in enumerate(names, start=1):
                self.send(u(0), 0, struct.pack("<I", name) + pack_string(interface)
                          + struct.pack("<I", version))
        elif kind == "wl_registry" and opcode == 0:  # bind(name, interface, version, id)
            name = u(0)
            length = u(1)
            offset = 8 + length + (-length % 4)
            interface = body[8:8 + length - 1].decode()
            new_id = struct.unpack_from("<I", body, offset + 4)[0]
            if interface == "wl_output":
                index = name - len(self.globals) - 1
                self.objects[new_id] = ("wl_output", index)
                o = self.server.outputs[index]
                self.send(new_id, 0, struct.pack("<iiiii", 0, 0, 300, 200, 0) + pack_string("fake")
                          + pack_string("fake") + struct.pack("<i", o.transform))
                self.send(new_id, 1, struct.pack("<Iiii", 1, o.mode[0], o.mode[1], 60000))
                self.send(new_id, 3, struct.pack("<i", 1))
                self.send(new_id, 2)
            else:
                self.objects[new_id] = (interface, None)
        elif kind == "zxdg_output_manager_v1" and opcode == 1:  # get_xdg_output(id, output)
            index = self.objects[u(1)][1]
            x, y, w, h = self.server.outputs[index].logical
            self.objects[u(0)] = ("zxdg_output_v1", index)
            self.send(u(0), 0, struct.pack("<ii", x, y))
            self.send(u(0), 1, struct.pack("<ii", w, h))
            self.send(u(0), 2)
        elif kind == "wl_shm" and opcode == 0:  # create_pool(id, fd, size)
            fd = self.fds.pop(0)
            self.server.pool_sizes.append(i32(1))
            self.objects[u(0)] = ("wl_shm_pool", mmap.mmap(fd, i32(1)))
            os.close(fd)
        elif kind == "wl_shm_pool" and opcode == 0:  # create_buffer
            self.objects[u(0)] = ("wl_buffer", (state, i32(1), i32(2), i32(3), i32(4), u(5)))
            self.server.buffers.append((i32(2), i32(3), i32(4), u(5)))
        elif kind == "wl_shm_pool" and opcode == 1:
            state.close()
        elif kind == "zwlr_screencopy_manager_v1" and opcode == 0:  # capture_output(id, cursor, output)
            if self.server.error_on_capture_in_connection == self.number:
                self.send(1, 0, struct.pack("<II", obj, 0) + pack_string("as asked"))
                return False
            index = self.objects[u(2)][1]
            o = self.server.outputs[index]
            self.objects[u(0)] = ("zwlr_screencopy_frame_v1", index)
            width, height, stride = o.offer or (o.mode[0], o.mode[1], o.mode[0] * 4 + 16)
            self.send(u(0), 0, struct.pack("<IIII", o.format, width, height, stride))
            self.send(u(0), 6)  # buffer_done
        elif kind == "zwlr_screencopy_frame_v1" and opcode == 0:  # copy(buffer)
            o = self.server.outputs[state]
            if o.frame == "failed" or o.offer:
                self.send(obj, 3)
            elif o.frame == "ready":
                self.paint(o, self.objects[u(0)][1])
                self.send(obj, 1, struct.pack("<I", 1 if o.y_invert else 0))
                self.send(obj, 2, struct.pack("<III", 0, 0, 0))
        elif kind == "ext_output_image_capture_source_manager_v1" and opcode == 0:  # create_source(id, output)
            self.objects[u(0)] = ("ext_image_capture_source_v1", self.objects[u(1)][1])
        elif kind == "ext_image_copy_capture_manager_v1" and opcode == 0:  # create_session(id, source, options)
            index = self.objects[u(1)][1]
            o = self.server.outputs[index]
            self.server.session_options.append(u(2))
            self.objects[u(0)] = ("ext_image_copy_capture_session_v1", index)
            if o.frame == "stopped":
                self.send(u(0), 5)
                return True
            width, height, _ = o.offer or (o.mode[0], o.mode[1], 0)
            self.send(u(0), 0, struct.pack("<II", width, height))  # buffer_size
            for f in o.session_formats or [o.format]:
                self.send(u(0), 1, struct.pack("<I", f))  # shm_format
            self.send(u(0), 4)  # done
        elif kind == "ext_image_copy_capture_session_v1" and opcode == 0:  # create_frame(id)
            self.objects[u(0)] = ("ext_image_copy_capture_frame_v1", {"output": state, "buffer": None})
        elif kind == "ext_image_copy_capture_frame_v1" and opcode == 1:  # attach_buffer(buffer)
            state["buffer"] = self.objects[u(0)][1]
        elif kind == "ext_image_copy_capture_frame_v1" and opcode == 2:  # damage_buffer(x, y, w, h)
            self.server.damage.append((i32(0), i32(1), i32(2), i32(3)))
        elif kind == "ext_image_copy_capture_frame_v1" and opcode == 3:  # capture
            o = self.server.outputs[state["output"]]
            buffer = state["buffer"]
            # A buffer of another size than the session's fails it, as the
            # protocol has it (reason 1: buffer constraints).
            if o.frame == "failed" or buffer is None or (buffer[2], buffer[3]) != o.mode:
                self.send(obj, 4, struct.pack("<I", 1))
            elif o.frame == "ready":
                self.paint(o, buffer)
                self.send(obj, 0, struct.pack("<I", o.transform))
                self.send(obj, 2, struct.pack("<III", 0, 0, 0))  # presentation_time
                self.send(obj, 3)  # ready
        elif kind in ("zwp_virtual_keyboard_v1",) and opcode == 0:  # keymap(format, fd, size)
            os.close(self.fds.pop(0))
        elif kind == "zwlr_virtual_pointer_manager_v1" and opcode == 0:
            self.objects[u(1)] = ("zwlr_virtual_pointer_v1", None)
        elif kind == "zwp_virtual_keyboard_manager_v1" and opcode == 0:
            self.objects[u(1)] = ("zwp_virtual_keyboard_v1", None)
        return True

    @staticmethod
    def paint(o: FakeOutput, buffer) -> None:
        pool, offset, width, height, stride, format_ = buffer
        b, g, r = o.colour
        pixel = bytes([r, g, b, 0]) if format_ == XBGR8888 else bytes([b, g, r, 0])
        for y in range(height):
            # Row y is a gradient's row: its own level in the first byte.
            row = bytes([y & 255]) + pixel[1:] + pixel * (width - 1)
            pool[offset + y * stride:offset + y * stride + width * 4] = row
