"""A keyboard for a headless compositor, which has none: a Wayland client
that joins a virtual keyboard with a given layout to the seat and stays,
as a user's keyboard would. It speaks the wire protocol itself."""

from __future__ import annotations

import os
import socket
import struct


def _string(s: str) -> bytes:
    data = s.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


# Compiled by the compositor from the keyboard database; what its seat then
# announces is that keymap printed in full.
KEYMAP = """xkb_keymap {{
  xkb_keycodes {{ include "evdev+aliases(qwertz)" }};
  xkb_types {{ include "complete" }};
  xkb_compat {{ include "complete" }};
  xkb_symbols {{ include "pc+{layout}+inet(evdev)" }};
}};
"""


class LayoutKeyboard:
    def __init__(self, path: str, layout: str):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self._send(1, 1, struct.pack("<I", 2))  # get_registry -> 2
        self._send(1, 0, struct.pack("<I", 3))  # sync -> 3
        globals_ = {}
        for obj, opcode, body in self._until_done(3):
            if obj == 2 and opcode == 0:
                name, length = struct.unpack_from("<II", body)
                interface = body[8:8 + length - 1].decode()
                globals_[interface] = name
        for new_id, interface, version in ((4, "wl_seat", 1), (5, "zwp_virtual_keyboard_manager_v1", 1)):
            self._send(2, 0, struct.pack("<I", globals_[interface]) + _string(interface)
                       + struct.pack("<II", version, new_id))
        self._send(5, 0, struct.pack("<II", 4, 6))  # create_virtual_keyboard(seat 4) -> 6
        keymap = KEYMAP.format(layout=layout).encode() + b"\0"
        fd = os.memfd_create("keymap")
        os.write(fd, keymap)
        self._send(6, 0, struct.pack("<III", 1, 0, len(keymap)), fds=[fd])  # keymap(xkb_v1, fd, size)
        os.close(fd)
        self._send(1, 0, struct.pack("<I", 7))
        list(self._until_done(7))

    def _send(self, obj: int, opcode: int, payload: bytes, fds: list[int] = ()):
        # The fd argument takes no room in the message itself.
        if fds:
            payload = payload[:4] + payload[8:]
        message = struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode) + payload
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack(f"<{len(fds)}i", *fds))] if fds else []
        self.sock.sendmsg([message], ancillary)

    def _until_done(self, callback: int):
        buffer = b""
        while True:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the compositor hung up")
            buffer += data
            while len(buffer) >= 8:
                obj, word = struct.unpack_from("<II", buffer)
                size = word >> 16
                if len(buffer) < size:
                    break
                body, buffer = buffer[8:size], buffer[size:]
                if obj == callback and word & 0xFFFF == 0:
                    return
                yield obj, word & 0xFFFF, body

    def close(self):
        self.sock.close()
