"""The main job, end to end, on a real X display or Wayland compositor.

Opens an xev window, captures the whole screen, finds xev's inner square in
the capture, moves the pointer onto its centre and clicks, types two keys,
and reads back from xev's own log that the window received the click at the
spot that was found. Uses the desktop in $DISPLAY when there is one, else a
virtual display (Xvfb) of its own.

With --wayland the same on a wlroots compositor, with wev's window as the
target: the user's own desktop when $WAYLAND_DISPLAY is a compositor the
module serves, else a headless sway of its own.

Run through scripts/demo, which installs what this needs first.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager

import melvora_core as core

# xev draws, at (10, 10) of its window, a 50 x 50 square in the window's
# background colour (white) with a 4-pixel border (black). The needle is that
# square with 2 pixels of background around it, built here from that
# knowledge rather than from any screenshot.
MARGIN, BORDER, INSIDE = 2, 4, 50
SQUARE_AT = 10  # in xev's window
NEEDLE_SIDE = 2 * MARGIN + 2 * BORDER + INSIDE
CENTRE_IN_NEEDLE = MARGIN + BORDER + INSIDE // 2
CENTRE_IN_WINDOW = SQUARE_AT + BORDER + INSIDE // 2

step_number = 0


@contextmanager
def step(what: str):
    global step_number
    step_number += 1
    print(f"[{step_number}] {what} ...", flush=True)
    start = time.perf_counter()
    yield
    print(f"    done in {(time.perf_counter() - start) * 1000:.1f} ms", flush=True)


def capture_screen(where: str):
    """The virtual screen's bytes with its width and height, from
    the monitors' bounding box; None when the module sees no screen."""
    monitors = core.get_monitors()
    print(f"Monitors (screen coordinates): {monitors}")
    if not monitors:
        print(f"The module sees no screen on this {where}.")
        return None
    left = min(m["x"] for m in monitors)
    top = min(m["y"] for m in monitors)
    width = max(m["x"] + m["width"] for m in monitors) - left
    height = max(m["y"] + m["height"] for m in monitors) - top
    with step(f"Capturing the whole virtual screen ({width} x {height})"):
        screen = core.capture_all()
    print(f"    {len(screen):,} bytes of B, G, R, X pixels")
    return screen, width, height


def click_and_type(target: tuple[int, int]) -> None:
    """Clicks the left button at the screen point `target`, then types "ok"."""
    with step(f"Moving the pointer to {target} and clicking the left button"):
        core.move_mouse_abs(*target)
        core.mouse_down(0)
        core.mouse_up(0)
    with step("Typing 'o', 'k' (virtual-key codes 0x4F, 0x4B)"):
        core.press_key(0x4F)
        core.press_key(0x4B)


def xev_square_needle() -> bytes:
    white, black = b"\xff\xff\xff\x00", b"\x00\x00\x00\x00"
    pixels = bytearray()
    for y in range(NEEDLE_SIDE):
        for x in range(NEEDLE_SIDE):
            outer = all(MARGIN <= v < NEEDLE_SIDE - MARGIN for v in (x, y))
            inner = all(MARGIN + BORDER <= v < MARGIN + BORDER + INSIDE for v in (x, y))
            pixels += black if outer and not inner else white
    return bytes(pixels)


def usable_display() -> bool:
    if not os.environ.get("DISPLAY"):
        return False
    return subprocess.run(["xdpyinfo"], capture_output=True).returncode == 0


def start_virtual_display(stack: ExitStack) -> None:
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    stack.callback(lambda: (server.terminate(), server.wait()))
    with os.fdopen(read_end, "rb") as f:
        number = f.readline().strip().decode()
    if not number:
        sys.exit("Xvfb did not start")
    # The module opens $DISPLAY on first use, which is still to come.
    os.environ["DISPLAY"] = f":{number}"


def xev_events(log: str) -> list[dict]:
    events = []
    for line in open(log, errors="replace").read().splitlines():
        if line and not line[0].isspace():
            events.append({"type": line.split(" ", 1)[0]})
        elif events:
            e = events[-1]
            if m := re.search(r"subw 0x([0-9a-f]+), time \d+, \((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\)", line):
                e["subwindow"] = int(m.group(1), 16)
                e["at"] = (int(m.group(2)), int(m.group(3)))
                e["root"] = (int(m.group(4)), int(m.group(5)))
            if m := re.search(r"\bbutton (\d+)", line):
                e["button"] = int(m.group(1))
            if m := re.search(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)", line):
                e["keysym"] = m.group(1)
    return events


def wait_for(log: str, done, timeout: float = 10.0) -> list[dict]:
    deadline = time.monotonic() + timeout
    while True:
        events = xev_events(log)
        if done(events) or time.monotonic() > deadline:
            return events
        time.sleep(0.01)


def main() -> int:
    for tool in ("xev", "xdpyinfo"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/demo, which installs it")
    with ExitStack() as stack:
        if usable_display():
            print(f"Using the desktop on DISPLAY={os.environ['DISPLAY']}")
        else:
            with step("No usable display: starting a virtual one (Xvfb, 1280 x 800)"):
                start_virtual_display(stack)
            print(f"    DISPLAY={os.environ['DISPLAY']}")

        log = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "xev.log")
        with step("Opening a real window: xev, which logs the events it receives"):
            out = stack.enter_context(open(log, "wb"))
            xev = subprocess.Popen(
                ["xev", "-name", "melvora demo", "-geometry", "240x180+420+260",
                 "-event", "button", "-event", "keyboard", "-event", "structure",
                 "-event", "expose"],
                stdout=out, stderr=subprocess.DEVNULL,
            )
            stack.callback(lambda: (xev.terminate(), xev.wait()))
            wait_for(log, lambda evs: any(e["type"] == "Expose" for e in evs))
            time.sleep(0.2)  # let the window manager, if any, settle it

        captured = capture_screen("display")
        if captured is None:
            return 1
        screen, width, height = captured

        needle = xev_square_needle()
        with step(f"Finding xev's inner square ({NEEDLE_SIDE} x {NEEDLE_SIDE} needle) in the capture"):
            found = core.find_image(screen, width, height, needle, NEEDLE_SIDE, NEEDLE_SIDE, 0.9, 0,
                                    (0, 0, width, height))
        if found is None:
            print("    not found: is the xev window covered?")
            return 1
        target = (found[0] + CENTRE_IN_NEEDLE, found[1] + CENTRE_IN_NEEDLE)
        print(f"    found at {found}; its centre is the screen point {target}")

        click_and_type(target)

        with step("Reading back what xev received"):
            events = wait_for(log, lambda evs: sum(e["type"] == "KeyRelease" for e in evs) >= 2)
        clicks = [e for e in events if e["type"] in ("ButtonPress", "ButtonRelease")]
        keys = [e.get("keysym") for e in events if e["type"] == "KeyPress"]
        for e in clicks:
            print(f"    xev: {e['type']} button {e.get('button')} at {e.get('at')} in its window "
                  f"(root {e.get('root')}), over its inner square: {bool(e.get('subwindow'))}")
        print(f"    xev: keys pressed: {keys}")

        expected = (CENTRE_IN_WINDOW, CENTRE_IN_WINDOW)
        landed = (
            [e["type"] for e in clicks] == ["ButtonPress", "ButtonRelease"]
            and all(e.get("button") == 1 and e.get("at") == expected and e.get("subwindow")
                    for e in clicks)
        )
        if landed and keys == ["o", "k"]:
            print(f"OK: the click landed on the centre of the square that was found "
                  f"({expected} in xev's window), and the keys arrived.")
            return 0
        print(f"FAILED: expected a left click at {expected} in xev's window and keys ['o', 'k']")
        return 1


# --- Wayland -------------------------------------------------------------------

# wev fills its window with a checkerboard of 8-pixel squares, dark
# (0x666666) where (x + y // 8 * 8) % 16 < 8, light (0xEEEEEE) elsewhere. The
# needle is its top-left 32 x 32 pixels: in reading order the first place it
# occurs on the screen is the window's corner.
WEV_NEEDLE_SIDE = 32
WEV_TARGET = (100, 60)  # clicked, in wev's window


def wev_needle() -> bytes:
    dark, light = b"\x66\x66\x66\x00", b"\xee\xee\xee\x00"
    return b"".join(dark if (x + y // 8 * 8) % 16 < 8 else light
                    for y in range(WEV_NEEDLE_SIDE) for x in range(WEV_NEEDLE_SIDE))


SWAY_CONFIG = """\
xwayland disable
default_border none
focus_follows_mouse no
seat seat0 hide_cursor 100
output HEADLESS-1 mode 1280x800 position 0 0 bg #204060 solid_color
for_window [app_id="wev"] floating enable, resize set 240 180, move position 420 260
"""


def start_headless_sway(stack: ExitStack) -> None:
    """sway on its headless backend; as root it runs as an unprivileged user
    of its own (it refuses root), with a runtime folder of its own."""
    import pwd
    import signal

    runtime = stack.enter_context(tempfile.TemporaryDirectory(prefix="melvora-demo-"))
    sway_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": runtime,
                "XDG_RUNTIME_DIR": runtime, "WLR_BACKENDS": "headless",
                "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
                "WLR_HEADLESS_OUTPUTS": "1"}
    config = os.path.join(runtime, "config")
    with open(config, "w") as f:
        f.write(SWAY_CONFIG)
    argv = ["sway", "-c", config]
    if os.geteuid() == 0:
        user = "melvora-wl"
        try:
            entry = pwd.getpwnam(user)
        except KeyError:
            subprocess.run(["useradd", "-M", "-s", "/bin/sh", user], check=True)
            entry = pwd.getpwnam(user)
        os.chown(runtime, entry.pw_uid, entry.pw_gid)
        argv = ["runuser", "-u", user, "--", "env", "-i", *(f"{k}={v}" for k, v in sway_env.items()),
                *argv]
    os.chmod(runtime, 0o700)
    sway = subprocess.Popen(argv, env=sway_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)

    def stop():
        try:
            os.killpg(sway.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        sway.wait()

    stack.callback(stop)
    deadline = time.monotonic() + 20
    while True:
        sockets = [n for n in os.listdir(runtime) if n.startswith("wayland-") and not n.endswith(".lock")]
        if sockets and any(n.startswith("sway-ipc.") for n in os.listdir(runtime)):
            break
        if sway.poll() is not None or time.monotonic() > deadline:
            sys.exit("sway did not start")
        time.sleep(0.02)
    # The module connects to $WAYLAND_DISPLAY on first use, which is still to come.
    os.environ.pop("DISPLAY", None)
    os.environ.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=sockets[0])
    time.sleep(0.3)  # the background


def wayland_desktop_usable() -> bool:
    """Whether $WAYLAND_DISPLAY is a compositor the module serves: asked in a
    process of its own, so that this one connects only to the one it uses."""
    if not os.environ.get("WAYLAND_DISPLAY"):
        return False
    code = "import melvora_core as m, sys; sys.exit(0 if m.get_monitors() else 1)"
    env = {**os.environ, "MELVORA_CORE_BACKEND": "wlroots"}
    return subprocess.run([sys.executable, "-c", code], env=env).returncode == 0


def main_wayland() -> int:
    if not shutil.which("wev"):
        sys.exit("wev is missing: run scripts/demo --wayland, which installs it")
    # Only the Wayland backend answers here, whatever else the session has.
    os.environ["MELVORA_CORE_BACKEND"] = "wlroots"
    with ExitStack() as stack:
        if wayland_desktop_usable():
            print(f"Using the Wayland desktop on WAYLAND_DISPLAY={os.environ['WAYLAND_DISPLAY']}")
        else:
            if not shutil.which("sway"):
                sys.exit("sway is missing: run scripts/demo --wayland, which installs it")
            with step("No wlroots compositor to use: starting a headless sway (1280 x 800)"):
                start_headless_sway(stack)
            print(f"    WAYLAND_DISPLAY={os.environ['WAYLAND_DISPLAY']}")

        log = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "wev.log")
        with step("Opening a real window: wev, which logs the events it receives"):
            out = stack.enter_context(open(log, "wb"))
            wev = subprocess.Popen(["stdbuf", "-oL", "wev"], stdout=out, stderr=subprocess.DEVNULL)
            stack.callback(lambda: (wev.terminate(), wev.wait()))
            deadline = time.monotonic() + 10
            while "xdg_surface] configure" not in open(log, errors="replace").read():
                if time.monotonic() > deadline:
                    sys.exit("wev's window did not appear")
                time.sleep(0.02)
            time.sleep(0.3)  # drawn and placed

        captured = capture_screen("compositor")
        if captured is None:
            return 1
        screen, width, height = captured
        with step(f"Finding wev's window (its {WEV_NEEDLE_SIDE} x {WEV_NEEDLE_SIDE} corner) in the capture"):
            found = core.find_image(screen, width, height, wev_needle(), WEV_NEEDLE_SIDE,
                                    WEV_NEEDLE_SIDE, 0.9, 0, (0, 0, width, height))
        if found is None:
            print("    not found: is wev's window covered, or drawn at another scale?")
            return 1
        target = (found[0] + WEV_TARGET[0], found[1] + WEV_TARGET[1])
        print(f"    found at {found}; the point {WEV_TARGET} of the window is the screen point {target}")

        click_and_type(target)

        with step("Reading back what wev received"):
            deadline = time.monotonic() + 10
            while True:
                text = open(log, errors="replace").read()
                keys = re.findall(r"state: 1 \(pressed\)\n\s+sym: (\S+)", text)
                if len(keys) >= 2 or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
        at = re.findall(r"wl_pointer\] (?:enter|motion):.*x, y: (-?[\d.]+), (-?[\d.]+)", text)
        buttons = re.findall(r"wl_pointer\] button: .*button: (\d+) \(\w+\), state: \d+ \((\w+)\)", text)
        where = (int(float(at[-1][0])), int(float(at[-1][1]))) if at else None
        print(f"    wev: pointer at {where} in its window; buttons {buttons}; keys pressed {keys}")
        if where == WEV_TARGET and ("272", "pressed") in buttons and ("272", "released") in buttons \
                and keys[:2] == ["o", "k"]:
            print(f"OK: the click landed on the point {WEV_TARGET} of the window that was found, "
                  f"and the keys arrived.")
            return 0
        print(f"FAILED: expected a left click at {WEV_TARGET} in wev's window and keys ['o', 'k']")
        return 1


if __name__ == "__main__":
    sys.exit(main_wayland() if "--wayland" in sys.argv[1:] else main())
