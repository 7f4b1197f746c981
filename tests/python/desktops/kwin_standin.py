"""A stand-in for KWin's session-bus side, for the capture tests: owns
org.kde.KWin on a private bus and serves

* org.kde.KWin.EIS.RemoteDesktop at /org/kde/KWin/EIS/RemoteDesktop (so that
  the module takes this desktop for KDE's), whose connectToEIS refuses (no
  input here) or hands over a socket that misbehaves (the `eis` setting);
* org.kde.KWin.ScreenShot2 at /org/kde/KWin/ScreenShot2: CaptureScreen and
  CaptureWorkspace answer as KWin does (the metadata in the reply, then the
  pixels written to the caller's pipe from a thread), with a known pattern.

What it does is read from a JSON file (argv[1]) on every call, so a test
changes it between captures:

  outputs: {name: [left, top, width, height]}  where each output's picture
           lies in the pattern's plane (the module's screen coordinates)
  workspace: [left, top, width, height]        the CaptureWorkspace picture
  answer: "ok" | "NoAuthorized" | "Cancelled" | "silent" (never answers)
  format: QImage format number; pad: bytes added to each row's stride
  order: "reply-first" (KWin's) | "pixels-first"
  short: write only this many bytes, then close the pipe
  size: [width, height] overriding the picture's size in the metadata
  stride_change: added to the stride the metadata gives (not to the rows)
  stride: the metadata's stride, whatever the rows are
  type: the metadata's type (KWin: "raw")
  eis: what connectToEIS does: "refuse" (the default), or hand over a
       blocking socket whose other end is "closed" at once, "silent" (kept
       open, never written), or given "half" of a well-formed handshake
       message and then kept silent; or
       "relay": ask a real KWin (on the bus at `relay_bus`) for a socket,
       hand it over, and `relay_signal` KWin (process `relay_pid`)
       `relay_delay` seconds later: a KWin stopped or ended at a chosen step
       of the caller's set-up

Each call is appended to the file named `log` (argv[2]) as a JSON line: the
method, the output name and the options as sent.
Run with the system python3 (python3-gi).
"""

import json
import os
import signal
import socket
import struct
import sys
import threading

from gi.repository import Gio, GLib

CONFIG, LOG = sys.argv[1], sys.argv[2]

# KWin's two interfaces as far as the module calls them: each method's
# arguments as (type, name, direction). Both captures take the same options,
# pipe and results; CaptureScreen names its output first.
CAPTURE_ARGS = [("a{sv}", "options", "in"), ("h", "pipe", "in"), ("a{sv}", "results", "out")]
INTERFACES = {
    "org.kde.KWin.EIS.RemoteDesktop": {
        "connectToEIS": [("i", "capabilities", "in"), ("h", "fd", "out"), ("i", "cookie", "out")],
    },
    "org.kde.KWin.ScreenShot2": {
        "CaptureScreen": [("s", "name", "in"), *CAPTURE_ARGS],
        "CaptureWorkspace": CAPTURE_ARGS,
    },
}


def introspection(interfaces) -> str:
    """The D-Bus introspection XML of `interfaces`."""
    def method(name, args):
        return f'<method name="{name}">' + "".join(
            f'<arg type="{t}" name="{n}" direction="{d}"/>' for t, n, d in args) + "</method>"
    return "<node>" + "".join(
        f'<interface name="{interface}">' + "".join(method(*m) for m in methods.items()) + "</interface>"
        for interface, methods in interfaces.items()) + "</node>"


INTROSPECTION = introspection(INTERFACES)


def pattern_pixel(x: int, y: int) -> tuple[int, int, int]:
    """R, G, B of the pattern at screen pixel (x, y), any sign."""
    x &= 0xFFFF
    y &= 0xFFFF
    return x & 255, y & 255, ((x >> 8) & 15) << 4 | ((y >> 8) & 15)


def picture(fmt: int, left: int, top: int, width: int, height: int, pad: int) -> tuple[bytes, int]:
    """The pattern over (left, top, width, height) in format `fmt`, rows
    `pad` bytes longer than the pixels; and the stride."""
    stride = width * 4 + pad
    xs = [(left + i) & 0xFFFF for i in range(width)]
    reds = bytes(x & 255 for x in xs)
    blues_x = bytes(((x >> 8) & 15) << 4 for x in xs)
    rgba = fmt in (16, 17, 18)  # R, G, B, A bytes; else a native 0xAARRGGBB word: B, G, R, A
    rows = []
    for y in range(top, top + height):
        y &= 0xFFFF
        row = bytearray(stride)
        blues = blues_x.translate(bytes((v | ((y >> 8) & 15)) & 255 for v in range(256)))
        row[0:width * 4:4] = reds if rgba else blues
        row[1:width * 4:4] = bytes((y & 255,)) * width
        row[2:width * 4:4] = blues if rgba else reds
        row[3:width * 4:4] = b"\xff" * width
        # The padding holds bytes that must not show.
        row[width * 4:] = b"\x5a" * pad
        rows.append(bytes(row))
    return b"".join(rows), stride


def write_all(fd: int, data: bytes) -> None:
    try:
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
    except OSError:
        pass
    finally:
        os.close(fd)


# The EIS sockets' own ends, kept open for as long as the stand-in runs.
KEPT = []


def handshake_message(opcode: int, payload: bytes) -> bytes:
    """An EIS server's message from its handshake object (id 0): a header of
    id (u64), length (u32) and opcode (u32), then the arguments, all
    little-endian here."""
    return struct.pack("<QII", 0, 16 + len(payload), opcode) + payload


# An interface's version (event 1: a string, its length with the NUL
# first and padded to 4 bytes, then a uint32), with a name long enough for a
# message of 2048 bytes: its first half is exactly what a reader that reads
# 1024 bytes at a time takes in one read, and then waits for more.
_NAME = b"x" * 2023 + b"\0"
INTERFACE_VERSION = handshake_message(1, struct.pack("<I", len(_NAME)) + _NAME + struct.pack("<I", 1))
assert len(INTERFACE_VERSION) == 2048


def relay(invocation, config: dict) -> None:
    kwin = Gio.DBusConnection.new_for_address_sync(
        config["relay_bus"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    reply, fds = kwin.call_with_unix_fd_list_sync(
        "org.kde.KWin", "/org/kde/KWin/EIS/RemoteDesktop", "org.kde.KWin.EIS.RemoteDesktop", "connectToEIS",
        GLib.Variant("(i)", (3,)), GLib.VariantType("(hi)"), Gio.DBusCallFlags.NONE, 5000, None, None)
    index, cookie = reply.unpack()
    invocation.return_value_with_unix_fd_list(GLib.Variant("(hi)", (0, cookie)),
                                              Gio.UnixFDList.new_from_array([fds.get(index)]))
    kwin.close_sync(None)
    threading.Timer(config.get("relay_delay", 0), os.kill,
                    (config["relay_pid"], getattr(signal, config["relay_signal"]))).start()


def connect_to_eis(invocation, config: dict) -> None:
    mode = config.get("eis", "refuse")
    if mode == "relay":
        relay(invocation, config)
        return
    if mode == "refuse":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no EIS here")
        return
    ours, theirs = socket.socketpair()  # blocking, as KWin's are not
    if mode == "half":
        ours.sendall(INTERFACE_VERSION[:len(INTERFACE_VERSION) // 2])
    if mode == "closed":
        ours.close()
    else:
        KEPT.append(ours)
    fds = Gio.UnixFDList.new()
    index = fds.append(theirs.fileno())
    theirs.close()
    invocation.return_value_with_unix_fd_list(GLib.Variant("(hi)", (index, 1)), fds)


def on_call(connection, sender, path, interface, method, params, invocation):
    config = json.load(open(CONFIG))
    if interface == "org.kde.KWin.EIS.RemoteDesktop":
        connect_to_eis(invocation, config)
        return
    args = params.unpack()
    name = args[0] if method == "CaptureScreen" else None
    options = args[-2]
    with open(LOG, "a") as log:
        log.write(json.dumps({"method": method, "name": name, "options": options}) + "\n")
    answer = config.get("answer", "ok")
    if answer == "silent":
        return
    if answer != "ok":
        invocation.return_dbus_error(f"org.kde.KWin.ScreenShot2.Error.{answer}", answer)
        return
    fds = invocation.get_message().get_unix_fd_list()
    fd = os.dup(fds.get(args[-1]))
    if name is not None:
        if name not in config["outputs"]:
            os.close(fd)
            invocation.return_dbus_error("org.kde.KWin.ScreenShot2.Error.InvalidScreen", name)
            return
        left, top, width, height = config["outputs"][name]
    else:
        left, top, width, height = config["workspace"]
    fmt = config.get("format", 16)
    data, stride = picture(fmt, left, top, width, height, config.get("pad", 0))
    if "short" in config:
        data = data[:config["short"]]
    mw, mh = config.get("size", [width, height])
    results = {
        "type": GLib.Variant("s", config.get("type", "raw")),
        "format": GLib.Variant("u", fmt),
        "width": GLib.Variant("u", mw),
        "height": GLib.Variant("u", mh),
        "stride": GLib.Variant("u", config.get("stride", stride + config.get("stride_change", 0))),
        "scale": GLib.Variant("d", 1.0),
    }
    reply = GLib.Variant("(a{sv})", (results,))
    if config.get("order", "reply-first") == "reply-first":
        invocation.return_value(reply)
        threading.Thread(target=write_all, args=(fd, data), daemon=True).start()
    else:
        def then_reply():
            write_all(fd, data)
            GLib.idle_add(lambda: invocation.return_value(reply) and False)
        threading.Thread(target=then_reply, daemon=True).start()


def main() -> None:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
    bus.register_object("/org/kde/KWin/EIS/RemoteDesktop", node.interfaces[0], on_call)
    bus.register_object("/org/kde/KWin/ScreenShot2", node.interfaces[1], on_call)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.kde.KWin", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("ready", flush=True), lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
