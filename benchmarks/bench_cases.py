"""The benchmark's cases: the searches each case is timed with (SEARCHES),
and each screen and needle of screens.cases prepared as the module's
functions take it (Prepared: the arguments, the expected answer, the bytes
one pass reads); --dump writes them for scan_profile.cpp.
"""

from pathlib import Path

import numpy as np

import melvora_core

import screens


SEARCHES = [
    ("find c1.0", "find", 1.0, 0),
    ("find c0.9", "find", 0.9, 0),
    ("find grey 1.0", "find", 1.0, 1),
    ("find grey 0.9", "find", 0.9, 1),
    ("locate 1.0", "locate", 1.0, 0),
    ("locate 0.9", "locate", 0.9, 0),
]


class Prepared:
    """A case's arguments: find_image searches the whole screen in the case's
    region; locate_all, which takes no region, searches the strip's pixels as
    a haystack of their own (the rows of a row strip, a copy of a column
    strip's columns). `one_pass` is the bytes a search has to read once: the
    region's, where they lie in the haystack find_image reads (a column
    strip's rows apart)."""

    def __init__(self, screen, case):
        self.screen, self.case = screen, case
        self.hay = screen.pixels.tobytes()
        self.w, self.h = screen.width, screen.height
        self.needle = case.needle.tobytes()
        self.nh, self.nw = case.needle.shape[:2]
        self.region = case.region or (0, 0, self.w, self.h)
        left, top, right, bottom = self.region
        if case.region is None:
            self.sub, self.sw, self.sh, self.origin = self.hay, self.w, self.h, (0, 0)
        elif left == 0 and right == self.w:
            self.sub = memoryview(self.hay)[top * self.w * 4 : bottom * self.w * 4]
            self.sw, self.sh, self.origin = self.w, bottom - top, (0, top)
        else:
            self.sub = np.ascontiguousarray(screen.pixels[top:bottom, left:right]).tobytes()
            self.sw, self.sh, self.origin = right - left, bottom - top, (left, top)
        # The very bytes find_image reads, not the screen's numpy copy of them:
        # timed in turn with a search, two copies of a 4K screen can push each
        # other out of the cache, and the pass would then not be the floor of
        # the search beside it.
        rows = np.frombuffer(self.hay, dtype=np.uint8).reshape(self.h, self.w * 4)
        self.one_pass = rows[top:bottom, left * 4 : right * 4]

    def run(self, kind, confidence, grey):
        if kind == "find":
            return melvora_core.find_image(self.hay, self.w, self.h, self.needle, self.nw, self.nh,
                                           confidence, grey, self.region)
        return melvora_core.locate_all(self.sub, self.sw, self.sh, self.needle, self.nw, self.nh, confidence)

    def check(self, kind, result):
        want = self.case.expected
        if kind == "locate":
            want = [] if want is None else [(want[0] - self.origin[0], want[1] - self.origin[1])]
        # Several matches are possible only by accident; say so.
        if result != want:
            return f"{self.screen.name} {self.case.label} {kind}: {str(result)[:80]}, expected {want}"
        return None


def all_cases(sizes):
    for w, h in sizes:
        for make in (screens.ui_screen, screens.noise_screen):
            screen = make(w, h)
            for case in screens.cases(screen):
                yield Prepared(screen, case)


def dump(directory):
    """Each case as raw files and one line of cases.txt: name, haystack file,
    width, height, needle file, width, height, region (left top right bottom)."""
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    lines, screens_written = [], set()
    for n, p in enumerate(all_cases([(1920, 1080), (3840, 2160)])):
        hay_file = p.screen.name.replace(" ", "_") + ".bgra"
        if hay_file not in screens_written:
            (out / hay_file).write_bytes(p.hay)
            screens_written.add(hay_file)
        needle_file = f"needle{n}.bgra"
        (out / needle_file).write_bytes(p.needle)
        name = f"{p.screen.name}/{p.case.label}".replace(" ", "_")
        lines.append(" ".join(map(str, [name, hay_file, p.w, p.h, needle_file, p.nw, p.nh, *p.region])))
    (out / "cases.txt").write_text("\n".join(lines) + "\n")
