"""The main job, end to end, on a real X display.

Opens an xev window, captures the whole screen, finds xev's inner square in
the capture, moves the pointer onto its centre and clicks, types two keys,
and reads back from xev's own log that the window received the click at the
spot that was found. Uses the desktop in $DISPLAY when there is one, else a
virtual display (Xvfb) of its own. Run through scripts/demo, which installs
what this needs first.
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

        monitors = core.get_monitors()
        print(f"Monitors (screen coordinates): {monitors}")
        if not monitors:
            print("The module sees no screen on this display.")
            return 1
        left = min(m["x"] for m in monitors)
        top = min(m["y"] for m in monitors)
        width = max(m["x"] + m["width"] for m in monitors) - left
        height = max(m["y"] + m["height"] for m in monitors) - top

        with step(f"Capturing the whole virtual screen ({width} x {height})"):
            screen = core.capture_all()
        print(f"    {len(screen):,} bytes of B, G, R, X pixels")

        needle = xev_square_needle()
        with step(f"Finding xev's inner square ({NEEDLE_SIDE} x {NEEDLE_SIDE} needle) in the capture"):
            found = core.find_image(screen, width, height, needle, NEEDLE_SIDE, NEEDLE_SIDE, 0.9, 0,
                                    (0, 0, width, height))
        if found is None:
            print("    not found: is the xev window covered?")
            return 1
        target = (found[0] + CENTRE_IN_NEEDLE, found[1] + CENTRE_IN_NEEDLE)
        print(f"    found at {found}; its centre is the screen point {target}")

        with step(f"Moving the pointer to {target} and clicking the left button"):
            core.move_mouse_abs(*target)
            core.mouse_down(0)
            core.mouse_up(0)
        with step("Typing 'o', 'k' (virtual-key codes 0x4F, 0x4B)"):
            core.press_key(0x4F)
            core.press_key(0x4B)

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


if __name__ == "__main__":
    sys.exit(main())
