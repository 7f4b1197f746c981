"""Run by the system python3 (python3-gi), against a headless mutter.

--log FILE [--one-by-one]: a GTK window full screen on each monitor, each
  drawing the pattern R = x & 255, G = y & 255, B = (x >> 8) << 4 | y >> 8
  per device pixel of its monitor, and logging to FILE, one JSON object a
  line, its pointer motions, buttons and keys with device-pixel coordinates
  on its monitor (named by its size in device pixels: the tests give every
  monitor another size); {"kind": "ready"} once every window has drawn.
  With --one-by-one, first {"kind": "monitors", "geometry": [[x, y, w, h],
  ...], "scales": [...]} (GDK's, in its order), then a window for each monitor index read
  from stdin, a line each ("close": the last one destroyed), and
  {"kind": "drawn", "monitor": [w, h], "scale": n} each time one has
  drawn full screen at a new size: a window first shown on another monitor
  keeps that monitor's scale when moved there (mutter 48 and later), so the
  tests put the pointer on the monitor first, and check.
--display-config JSON: one request to org.gnome.Mutter.DisplayConfig
  ({"op": "state"} or {"op": "apply", "layout": [...]}); prints JSON.
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

try:
    import cairo  # noqa: E402
except ImportError:  # only the display-config requests do without it
    cairo = None


def pattern_surface(width, height, scale):
    rx = bytes(x & 255 for x in range(width))
    bx = bytes(((x >> 8) << 4) & 255 for x in range(width))
    or_tables = [bytes(b | hi for b in range(256)) for hi in range(16)]
    stride = width * 4
    data = bytearray(stride * height)
    opaque = b"\xff" * width
    for y in range(height):
        row = memoryview(data)[y * stride:(y + 1) * stride]
        row[0::4] = bx.translate(or_tables[(y >> 8) & 15])
        row[1::4] = bytes([y & 255]) * width
        row[2::4] = rx
        row[3::4] = opaque
    surface = cairo.ImageSurface.create_for_data(data, cairo.FORMAT_RGB24, width, height, stride)
    surface.set_device_scale(scale, scale)
    return surface, data


def run_oracle(log_path, one_by_one=False):
    log = open(log_path, "a", buffering=1)

    def emit(**event):
        log.write(json.dumps(event) + "\n")

    display = Gdk.Display.get_default()
    screen = Gdk.Screen.get_default()
    windows = []
    drawn = set()

    def open_window(index):
        window = Gtk.Window(title=f"melvora-oracle-{index}")
        window.set_decorated(False)
        area = Gtk.DrawingArea()
        window.add(area)
        area.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK
                        | Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK)
        window.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK)
        # What the window covers in device pixels, from its own size and
        # scale once full screen (GDK's monitor geometry is in mutter's
        # layout units, which differ from the window's at scale 2).
        state = {"size": None, "pattern": None}

        def device_size(widget):
            alloc = widget.get_allocation()
            scale = widget.get_scale_factor()
            return [alloc.width * scale, alloc.height * scale], scale

        def on_draw(widget, cr, index=index, state=state, window=window):
            size, scale = device_size(widget)
            resized = state["size"] != size
            if resized:
                state["size"] = size
                state["pattern"] = pattern_surface(size[0], size[1], scale)
            cr.set_source_surface(state["pattern"][0], 0, 0)
            cr.get_source().set_filter(cairo.FILTER_NEAREST)
            cr.paint()
            full = window.get_window().get_state() & Gdk.WindowState.FULLSCREEN
            if full and one_by_one and (resized or index not in drawn):
                emit(kind="drawn", monitor=size, scale=scale)
            if full and index not in drawn:
                drawn.add(index)
                if not one_by_one and len(drawn) == display.get_n_monitors():
                    GLib.timeout_add(500, lambda: emit(kind="ready") and False)
            return True

        def where(widget, event):
            scale = widget.get_scale_factor()
            return [int(event.x * scale), int(event.y * scale)]

        def on_motion(widget, event, state=state):
            emit(kind="motion", monitor=state["size"], at=where(widget, event))
            return True

        def on_button(widget, event, state=state):
            kind = "press" if event.type == Gdk.EventType.BUTTON_PRESS else "release"
            if event.type in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
                emit(kind=kind, monitor=state["size"], button=event.button, at=where(widget, event))
            return True

        def on_key(widget, event, state=state):
            kind = "key" if event.type == Gdk.EventType.KEY_PRESS else "keyup"
            emit(kind=kind, monitor=state["size"], keyval=Gdk.keyval_name(event.keyval),
                 shift=bool(event.state & Gdk.ModifierType.SHIFT_MASK))
            return True

        area.connect("draw", on_draw)
        area.connect("motion-notify-event", on_motion)
        # A move onto the window from elsewhere comes as an enter, with the
        # position, and no motion.
        area.connect("enter-notify-event", on_motion)
        area.connect("button-press-event", on_button)
        area.connect("button-release-event", on_button)
        window.connect("key-press-event", on_key)
        window.connect("key-release-event", on_key)
        window.fullscreen_on_monitor(screen, index)
        window.show_all()
        windows.append(window)

    def on_line(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        if line.strip() == "close":
            windows.pop().destroy()
        else:
            open_window(int(line))
        return True

    if one_by_one:
        geometry, scales = [], []
        for index in range(display.get_n_monitors()):
            monitor = display.get_monitor(index)
            g = monitor.get_geometry()
            geometry.append([g.x, g.y, g.width, g.height])
            scales.append(monitor.get_scale_factor())
        emit(kind="monitors", geometry=geometry, scales=scales)
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    else:
        for index in range(display.get_n_monitors()):
            open_window(index)
    Gtk.main()


# --- DisplayConfig -----------------------------------------------------------

def display_config(request):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(method, args=None):
        return bus.call_sync("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                             "org.gnome.Mutter.DisplayConfig", method, args, None,
                             Gio.DBusCallFlags.NONE, 20000, None).unpack()

    serial, monitors, logical, props = call("GetCurrentState")
    logical_mode = props.get("layout-mode", 2) == 1
    current = {}
    for (connector, _v, _p, _s), modes, _props in monitors:
        for mode_id, w, h, _r, _pref, _scales, mode_props in modes:
            if mode_props.get("is-current"):
                current[connector] = (mode_id, w, h)
    if request["op"] == "state":
        out = []
        for x, y, scale, transform, primary, specs, _props in logical:
            connector = specs[0][0]
            _id, w, h = current[connector]
            if transform % 2:
                w, h = h, w
            if logical_mode:
                w, h = round(w / scale), round(h / scale)
            out.append(dict(connector=connector, x=x, y=y, width=w, height=h, scale=scale,
                            primary=bool(primary)))
        return {"monitors": out, "logical": logical_mode}
    config = []
    for m in request["layout"]:
        mode = m.get("mode") or current[m["connector"]][0]
        config.append((m["x"], m["y"], float(m.get("scale", 1.0)), 0, bool(m.get("primary")),
                       [(m["connector"], mode, {})]))
    properties = {}
    if "layout-mode" in request:
        properties["layout-mode"] = GLib.Variant("u", request["layout-mode"])
    bus.call_sync("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                  "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig",
                  GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, config, properties)), None,
                  Gio.DBusCallFlags.NONE, 20000, None)
    return {}


if __name__ == "__main__":
    if sys.argv[1] == "--log":
        run_oracle(sys.argv[2], "--one-by-one" in sys.argv[3:])
    else:
        print(json.dumps(display_config(json.loads(sys.argv[2]))))
