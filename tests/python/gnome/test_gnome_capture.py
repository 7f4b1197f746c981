"""Captures of a process that keeps its screen-cast streams between calls:
each shows the screen as it is when the call starts (a window repainted just
before it included), and neither another process's captures nor a forked
child's are held up by the streams this one keeps."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from desktops import gnome, x11

pytestmark = gnome.needs_gnome

MONITORS = ("1280x720", "1024x768")
VS = (0, 0, 2304, 768)
CENTRE = (640, 360)  # of the first monitor, where the painter's window is
# A call that has not returned this much later is taken as hung.
HUNG = 60

# A GTK window, full screen, one colour: a line "R G B" on stdin repaints
# it, and "shown N" is printed once the N-th colour's frame has been handed
# to the compositor (after GTK's own commit in the frame clock's after-paint).
PAINTER = textwrap.dedent(
    """
    import sys
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    colour, count, painted, reported = (0, 0, 0), 0, -1, -1
    window = Gtk.Window()
    area = Gtk.DrawingArea()
    window.add(area)

    def draw(widget, cr):
        global painted
        cr.set_source_rgb(*(c / 255 for c in colour))
        cr.paint()
        painted = count

    def after_paint(clock):
        global painted, reported
        if painted >= 0 and painted != reported:
            print("shown", painted, flush=True)
            reported = painted
        painted = -1

    def command(source, condition):
        global colour, count
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        colour = tuple(int(v) for v in line.split())
        count += 1
        area.queue_draw()
        return True

    if sys.argv[1:] == ["animate"]:
        # A window that changes every frame: mutter paints all the time.
        def tick(widget, clock):
            global colour
            colour = tuple((c + 37 * (i + 1)) % 256 for i, c in enumerate(colour))
            widget.queue_draw()
            return True

        area.add_tick_callback(tick)

    area.connect("draw", draw)
    window.connect("realize", lambda w: w.get_frame_clock().connect_after("after-paint", after_paint))
    if sys.argv[1:] == ["animate"]:
        window.fullscreen_on_monitor(window.get_screen(), 1)
    else:
        window.fullscreen()
    window.show_all()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    Gtk.main()
    """
)


class Painter:
    def __init__(self, desk: gnome.Mutter, *args: str):
        self.proc = subprocess.Popen([gnome.SYSTEM_PYTHON, "-c", PAINTER, *args],
                                     env={**desk.env, "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1"},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.count = 0
        self.paint((0, 0, 0))

    def paint(self, rgb) -> None:
        """Repaints the window in `rgb` and returns once that frame is the
        compositor's."""
        self.count += 1
        self.proc.stdin.write("%d %d %d\n" % rgb)
        self.proc.stdin.flush()
        timer = threading.Timer(HUNG, self.proc.kill)
        timer.start()
        try:
            while True:
                line = self.proc.stdout.readline()
                assert line, "the painter exited"
                if line.split() == ["shown", str(self.count)]:
                    return
        finally:
            timer.cancel()

    def close(self) -> None:
        x11.end_by_stdin(self.proc)


def open_painter(m) -> Painter:
    """The painter's window, full screen on the first monitor and shown."""
    # The window opens full screen on the monitor under the pointer.
    core = x11.ModuleProcess(m.env)
    try:
        core.move_mouse_abs(*CENTRE)
    finally:
        core.close()
    painter = Painter(m)
    try:
        settle(m, painter)
    except BaseException:
        painter.close()
        raise
    return painter


@pytest.fixture(scope="module")
def desk():
    with gnome.Mutter(*MONITORS) as m:
        painter = open_painter(m)
        try:
            yield m, painter
        finally:
            painter.close()


def settle(m, painter) -> None:
    """Waits until the painter's window is shown whole: mutter fades and
    scales a window in when it maps it, and captures during that show the
    window blended with the background."""
    rgb = (77, 99, 111)
    painter.paint(rgb)
    core = x11.ModuleProcess(m.env)
    try:
        deadline = time.monotonic() + HUNG
        while centre_of(timed(core, "capture_all")) != bgr(rgb):
            assert time.monotonic() < deadline, "the painter's window never showed its colour"
            time.sleep(0.1)
    finally:
        core.close()


def centre_of(shot: bytes):
    """The B, G, R of a patch around the first monitor's centre, where all
    pixels are the same; None when they are not."""
    bgr = x11.bgr_of(shot, VS[2], VS[3])
    x, y = CENTRE
    patch = bgr[y - 8:y + 8, x - 8:x + 8].reshape(-1, 3)
    return tuple(int(v) for v in patch[0]) if np.all(patch == patch[0]) else None


def bgr(rgb):
    return tuple(reversed(rgb))


def timed(core, name, *args):
    timer = threading.Timer(HUNG, core.proc.kill)
    timer.start()
    try:
        return core.call(name, *args)
    finally:
        timer.cancel()


COLOURS = [(200, 30, 40), (20, 180, 60), (10, 20, 230), (250, 250, 250), (1, 2, 3), (128, 64, 32)]


def test_each_capture_shows_the_frame_painted_right_before_it(desk):
    m, painter = desk
    core = x11.ModuleProcess(m.env)
    try:
        for rgb in COLOURS * 2:
            painter.paint(rgb)
            assert centre_of(timed(core, "capture_all")) == bgr(rgb)
            # Nothing changed since: the kept streams still give a picture
            # (mutter sends none on its own for a still screen).
            assert centre_of(timed(core, "capture_all")) == bgr(rgb)
    finally:
        core.close()


def test_fresh_while_another_window_repaints_every_frame(desk):
    """mutter paints and records all the time while a capture's streams are
    active: frames recorded before a call began must not be taken for its
    own."""
    m, painter = desk
    core = x11.ModuleProcess(m.env)
    try:
        # The animated window goes full screen on the second monitor; the
        # pointer is put there first, so that GTK sizes it by that monitor.
        core.move_mouse_abs(1280 + 512, 384)
        animated = Painter(m, "animate")
        try:
            for i in range(100):
                rgb = ((i * 37) % 256, (i * 91) % 256, (i * 53 + 7) % 256)
                painter.paint(rgb)
                assert centre_of(timed(core, "capture_all")) == bgr(rgb), f"capture {i}"
        finally:
            animated.close()
            core.move_mouse_abs(*CENTRE)
    finally:
        core.close()


def test_two_processes_capture_in_turn_and_at_once(desk):
    m, painter = desk
    cores = [x11.ModuleProcess(m.env), x11.ModuleProcess(m.env)]
    try:
        # In turn: each keeps its streams while the other captures.
        for rgb in COLOURS:
            painter.paint(rgb)
            for core in cores:
                assert centre_of(timed(core, "capture_all")) == bgr(rgb)
        # At once.
        painter.paint((90, 90, 180))
        results = [[] for _ in cores]

        def run(core, out):
            for _ in range(5):
                out.append(centre_of(timed(core, "capture_all")))

        threads = [threading.Thread(target=run, args=(c, r)) for c, r in zip(cores, results)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [[bgr((90, 90, 180))] * 5] * 2
    finally:
        for core in cores:
            core.close()


# The parent captures (and keeps its streams), forks; the child captures on
# its own streams, the parent captures while the child lives on with its
# streams kept, then the child captures again. Each writes what it saw at
# the centre; the painter's colour does not change meanwhile.
FORK_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    import melvora_core as core

    def centre():
        shot = core.capture_all()
        x, y, width = 640, 360, 2304
        i = (y * width + x) * 4
        return list(shot[i:i + 3])

    seen = {"parent-before": centre()}
    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        mine = {"child": centre()}
        os.write(to_parent_w, b"x")
        os.read(to_child_r, 1)
        mine["child-again"] = centre()
        with open(sys.argv[1] + ".child", "w") as f:
            json.dump(mine, f)
        os._exit(0)
    os.read(to_parent_r, 1)
    seen["parent-beside-child"] = centre()
    os.write(to_child_w, b"x")
    _, status = os.waitpid(pid, 0)
    seen["parent-after"] = centre()
    with open(sys.argv[1] + ".parent", "w") as f:
        json.dump(seen, f)
    sys.exit(os.waitstatus_to_exitcode(status))
    """
)


def test_forked_child_captures_beside_the_parents_kept_streams(desk, tmp_path):
    import json

    m, painter = desk
    rgb = (30, 160, 90)
    painter.paint(rgb)
    out = tmp_path / "seen"
    subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(out)], env=m.env, check=True, timeout=HUNG)
    seen = {**json.loads(out.with_suffix(".parent").read_text()),
            **json.loads(out.with_suffix(".child").read_text())}
    assert seen == {name: list(bgr(rgb)) for name in
                    ("parent-before", "child", "parent-beside-child", "child-again", "parent-after")}


# Layouts of the two monitors of MONITORS, told apart by their bounding box.
SIDE_BY_SIDE = [
    {"connector": "Meta-0", "x": 0, "y": 0, "scale": 1.0, "primary": True},
    {"connector": "Meta-1", "x": 1280, "y": 0, "scale": 1.0, "primary": False},
]
STACKED = [
    {"connector": "Meta-0", "x": 0, "y": 768, "scale": 1.0, "primary": False},
    {"connector": "Meta-1", "x": 0, "y": 0, "scale": 1.0, "primary": True},
]
SIZES = {"side": 2304 * 768 * 4, "stacked": 1280 * 1488 * 4}


def test_layout_changes_under_kept_streams_and_an_exit_after_one():
    """A monitor change while a process keeps its streams, another right
    before it exits: mutter lives on (a stream source that mutter disabled
    and then freed after a monitor change leaves watches on freed memory),
    and every capture has the new layout's size."""
    with gnome.Mutter(*MONITORS) as m:
        mode = 2 if m.logical_layout() else None

        def apply(layout):
            m.apply(layout, layout_mode=mode)
            assert m.proc.poll() is None, "mutter died at a monitor change"

        first = x11.ModuleProcess(m.env)
        try:
            assert len(timed(first, "capture_all")) == SIZES["side"]
            apply(STACKED)
            assert len(timed(first, "capture_all")) == SIZES["stacked"]
            apply(SIDE_BY_SIDE)
            assert len(timed(first, "capture_all")) == SIZES["side"]
            apply(STACKED)
        finally:
            first.close()
        second = x11.ModuleProcess(m.env)
        try:
            assert len(timed(second, "capture_all")) == SIZES["stacked"]
            apply(SIDE_BY_SIDE)
            assert len(timed(second, "capture_all")) == SIZES["side"]
            assert m.proc.poll() is None, "mutter died"
        finally:
            second.close()
        apply(STACKED)
        # One more repaint after the last process's streams were freed.
        third = x11.ModuleProcess(m.env)
        try:
            assert len(timed(third, "capture_all")) == SIZES["stacked"]
        finally:
            third.close()
        assert m.proc.poll() is None, "mutter died"
