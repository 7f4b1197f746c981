"""Search and capture benchmarks, side by side with their limits and their peers.

For each screen (UI-like and noise, 1080p and 4K) and needle (screens.cases:
present, absent, adversarial, small, wide, a window's title, and the present
one in a thin row or column strip), in one run: find_image at confidence 1.0 and 0.9, colour
and grey; locate_all at 1.0 and 0.9; one pass over the searched bytes (numpy
max, from cache and from memory): the limit, and every search's ratio to it;
OpenCV matchTemplate (TM_SQDIFF, one thread) on the same pixels. Then
capture_all against python-mss on Xvfb (bench_capture.py), and with
--kernels every case again with each search kernel forced.

Every time is the fastest of repeated runs on warm data (timeit's advice). Run by scripts/bench;
writes this CPU's section of benchmarks/results.md, and benchmarks/search.png;
how the figures are taken is in docs/benchmarks.md.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="1080p only, fewer repeats")
    p.add_argument("--kernel", help="force a search kernel (sets MELVORA_CORE_KERNEL)")
    p.add_argument("--kernels", action="store_true",
                   help="also time find_image at 1080p with each search kernel forced")
    p.add_argument("--out", default=str(HERE), help="where results.md and search.png go")
    p.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # kernel sub-runs
    p.add_argument("--dump", metavar="DIR",
                   help="write every case's pixels and arguments to DIR for benchmarks/scan_profile.cpp, and stop")
    return p.parse_args()


ARGS = parse_args()
if ARGS.kernel:
    os.environ["MELVORA_CORE_KERNEL"] = ARGS.kernel
# The searches run without a desktop: a found match (find_image) and every
# locate_all read the virtual screen's origin, the same for every search and
# no part of it (timed beside the capture). The capture comparison starts
# X servers of its own.
for name in ("DISPLAY", "WAYLAND_DISPLAY"):
    os.environ.pop(name, None)

import melvora_core  # noqa: E402

import bench_capture  # noqa: E402
import screens  # noqa: E402


def best_time(fn, runs, seconds=0.3):
    """The fastest of at least `runs` runs (and at least `seconds` of them, for
    quick calls), after one warm-up run. The minimum, as Python's timeit
    advises: slower runs are the other processes on the machine, not the code."""
    fn()  # warm up: page in, fill caches
    times = []
    start = time.perf_counter()
    while len(times) < runs or (time.perf_counter() - start < seconds and len(times) < 500):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def best_times(fns, runs, seconds=0.3):
    """best_time for several functions at once, taken in turn, so that each
    minimum comes from the same stretch of time: on a shared machine the load
    changes from second to second, and a search and the one pass it is
    compared with must meet the same load."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    start = time.perf_counter()
    while len(times[0]) < runs or (time.perf_counter() - start < seconds * len(fns) and len(times[0]) < 500):
        for fn, taken in zip(fns, times):
            t = time.perf_counter()
            fn()
            taken.append(time.perf_counter() - t)
    return [min(taken) for taken in times]


_EVICT = None


def evict_caches():
    """Write 1 GiB so the haystack is no longer in any cache (this CPU's L3 is large)."""
    global _EVICT
    if _EVICT is None:
        _EVICT = np.ones(1 << 27, dtype=np.uint64)
    _EVICT += 1


def one_pass(area):
    """A single SIMD reduction over every byte of the area (rows x bytes, where
    they lie in the screen): what reading the haystack once costs."""
    words = area.view(np.uint64) if area.shape[1] % 8 == 0 else area
    return lambda: words.max()


def cold_one_pass_time(area):
    """one_pass after evicting the caches: the haystack read from memory."""
    words = area.view(np.uint64) if area.shape[1] % 8 == 0 else area
    times = []
    for _ in range(5):
        evict_caches()
        t = time.perf_counter()
        words.max()
        times.append(time.perf_counter() - t)
    return min(times)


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


def time_case(p, repeats, problems, seconds=0.3, cold=True):
    row = {"case": p.screen.name, "needle": p.case.label,
           "one pass (memory)": cold_one_pass_time(p.one_pass) if cold else None}
    for name, kind, confidence, grey in SEARCHES:
        problem = p.check(kind, p.run(kind, confidence, grey))
        if problem:
            problems.append(f"{name}: {problem}")
    # Each search in turn with one pass over the bytes, each time the fastest
    # of its runs; the one pass is the fastest over all of them.
    passes = []
    for name, kind, confidence, grey in SEARCHES:
        search, passed = best_times([lambda: p.run(kind, confidence, grey), one_pass(p.one_pass)],
                                    repeats, seconds)
        row[name] = search
        row["one pass beside " + name] = passed
        passes.append(passed)
    row["one pass (cache)"] = min(passes)
    return row


def bench_case(p, cv2, repeats, rows, problems):
    row = time_case(p, repeats, problems)
    left, top, right, bottom = p.region
    hay_bgr = np.ascontiguousarray(p.screen.pixels[top:bottom, left:right, :3])
    needle_bgr = np.ascontiguousarray(p.case.needle[:, :, :3])
    scores = cv2.matchTemplate(hay_bgr, needle_bgr, cv2.TM_SQDIFF)
    low, _, at, _ = cv2.minMaxLoc(scores)
    want = p.case.expected
    # The sums are exact integers, but OpenCV accumulates in float.
    if want is not None and (low > 0.5 or (at[0] + left, at[1] + top) != want):
        problems.append(f"{p.screen.name} {p.case.label} OpenCV: minimum {low} at {at}, expected 0 at {want}")
    row["OpenCV"] = best_time(lambda: cv2.matchTemplate(hay_bgr, needle_bgr, cv2.TM_SQDIFF), 3, seconds=0)
    rows.append(row)
    print(format_row(row), flush=True)


COLUMNS = [name for name, *_ in SEARCHES] + ["one pass (cache)", "one pass (memory)", "OpenCV"]


def cpu_label():
    """The CPU a run measured, as results.md heads its tables: the name, the
    family and model (a virtual machine's name may say no more than the
    vendor's brand), the caches a core sees and whether AVX-512 is there."""
    info = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            info.setdefault(key.strip(), value.strip())
            if not line.strip():
                break
    except OSError:
        return "an unknown CPU"
    cache = []
    for index, level in (("index2", "L2 a core"), ("index3", "L3")):
        try:
            kib = int(Path(f"/sys/devices/system/cpu/cpu0/cache/{index}/size").read_text().strip().rstrip("K"))
            cache.append(f"{kib // 1024} MiB {level}" if kib % 1024 == 0 else f"{kib} KiB {level}")
        except (OSError, ValueError):
            pass
    flags = info.get("flags", "").split()
    vector = "AVX-512" if "avx512f" in flags else "AVX2, no AVX-512" if "avx2" in flags else "no AVX2"
    return (f"{info.get('model name', 'unknown')} (family {info.get('cpu family', '?')}, "
            f"model {info.get('model', '?')}; {', '.join(cache + [vector])})")


def keep_other_cpus(path, heading, section):
    """results.md with this CPU's section replaced (or added) and every other
    CPU's kept as it was."""
    head = ("# Benchmark results\n\nProduced by `scripts/bench` (benchmarks/bench_search.py), one section "
            "per CPU measured; plot (the latest run): [search.png](search.png). How the figures are "
            "taken, and which kernel runs by default: [docs/benchmarks.md](../docs/benchmarks.md).\n")
    sections = []
    if path.exists():
        current = None
        for line in path.read_text().splitlines(keepends=True):
            if line.startswith("## "):
                current = [line]
                sections.append(current)
            elif current is not None:
                current.append(line)
    body = ["".join(lines).rstrip("\n") + "\n" for lines in sections]
    mine = [i for i, lines in enumerate(sections) if lines[0].strip() == heading]
    if mine:
        body[mine[0]] = section
    else:
        body.insert(0, section)
    return head + "\n" + "\n".join(body)


def ms(seconds):
    v = seconds * 1000
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


def ratios(row):
    """Each search over the one pass timed in turn with it (the fastest one
    pass of the case where a row has no such pairs)."""
    return {name: row[name] / row.get("one pass beside " + name, row["one pass (cache)"])
            for name, *_ in SEARCHES}


def worst_ratio(row):
    return max(ratios(row).values())


def opencv_ratio(row):
    return row["OpenCV"] / statistics.median(row[name] for name, *_ in SEARCHES if name.startswith("find"))


def format_row(row):
    cells = [row["case"], row["needle"]] + [ms(row[c]) for c in COLUMNS]
    cells += [f"{worst_ratio(row):.2f}x", f"{opencv_ratio(row):.0f}x"]
    return "| " + " | ".join(cells) + " |"


def table(rows):
    head = ["screen", "needle"] + COLUMNS + ["slowest search / one pass (cache)",
                                             "OpenCV / find (median of four)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += [format_row(r) for r in rows]
    return "\n".join(lines)


def kernel_table():
    """Every case with each search kernel forced, each kernel in its own process."""
    probe = subprocess.run([sys.executable, "-c", "import melvora_core"], capture_output=True, text=True,
                           env=dict(os.environ, MELVORA_CORE_KERNEL="?"))
    names = probe.stderr.rsplit("available: ", 1)[-1].strip().replace(",", "").split()
    out = {}
    for name in names:
        args = [sys.executable, __file__, "--kernel", name, "--json"] + (["--quick"] if ARGS.quick else [])
        run = subprocess.run(args, capture_output=True, text=True, check=True)
        out[name] = json.loads(run.stdout.splitlines()[-1])
    return out


def kernel_timings():
    """Every case on the forced kernel: the one-pass time and each search's,
    fastest of repeated runs. The scalar reference scan takes about a second a
    search, so it runs only the 1080p UI present and absent needles."""
    slow = ARGS.kernel == "scalar"
    sizes = [(1920, 1080)] if ARGS.quick or slow else [(1920, 1080), (3840, 2160)]
    out = []
    for p in all_cases(sizes):
        if slow and (p.screen.name.startswith("noise") or p.case.label not in ("present 104x34", "absent 104x34")):
            continue
        problems = []
        row = time_case(p, 2 if slow else 7, problems, seconds=0 if slow else 0.15, cold=False)
        row["problems"] = problems
        out.append(row)
    return out


def kernel_report(kt):
    names = list(kt)
    by_case = {}
    for name in names:
        for row in kt[name]:
            by_case.setdefault((row["case"], row["needle"]), {})[name] = row
    lines = ["## Slowest search / one pass (cache), by search kernel", "",
             "Each kernel forced in its own process (`MELVORA_CORE_KERNEL`), every case; "
             "`scalar`, the plain reference scan, only on two cases.", "",
             "| screen | needle | " + " | ".join(names) + " |", "|" + "---|" * (len(names) + 2)]
    for (case, needle), rows in by_case.items():
        cells = [f"{worst_ratio(rows[n]):.2f}x" if n in rows else "" for n in names]
        lines.append(f"| {case} | {needle} | " + " | ".join(cells) + " |")
    worst = [max((worst_ratio(r) for r in kt[n]), default=0) for n in names]
    lines.append("| **worst** | | " + " | ".join(f"**{w:.2f}x**" for w in worst) + " |")
    for name in names:
        for row in kt[name]:
            for problem in row["problems"]:
                lines.append(f"- Unexpected result on {name}: {problem}.")
    if "avx2" in kt and "avx512" in kt:
        lines += ["", "## avx512 / avx2 time, by search (median and range over the cases)", "",
                  "| search | median | least | most |", "|---|---|---|---|"]
        pairs = {(r["case"], r["needle"]): r for r in kt["avx2"]}
        for name, *_ in SEARCHES:
            q = sorted(r[name] / pairs[(r["case"], r["needle"])][name] for r in kt["avx512"]
                       if (r["case"], r["needle"]) in pairs)
            lines.append(f"| {name} | {statistics.median(q):.2f} | {q[0]:.2f} | {q[-1]:.2f} |")
    return lines


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r['case'].replace(' ', chr(10), 1)}\n{r['needle']}" for r in rows]
    x = np.arange(len(rows))
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(max(12, 0.55 * len(rows)), 10), sharex=True)
    width = 0.8 / len(SEARCHES)
    for i, (name, *_) in enumerate(SEARCHES):
        top.bar(x + i * width - 0.4 + width / 2, [ratios(r)[name] for r in rows], width, label=name)
    top.axhline(2, color="black", linewidth=1, linestyle="--", label="2x one pass")
    top.axhline(1, color="grey", linewidth=1)
    top.set_ylabel("time / one pass over the haystack (cache)")
    top.set_title("melvora_core search: each search relative to one pass (fastest run, warm data)")
    top.legend(fontsize=8, ncol=4)
    top.grid(axis="y", alpha=0.3)
    for name, key in (("slowest search", None), ("one pass (cache)", "one pass (cache)"),
                      ("one pass (memory)", "one pass (memory)"), ("OpenCV matchTemplate", "OpenCV")):
        values = [max(r[n] for n, *_ in SEARCHES) if key is None else r[key] for r in rows]
        bottom.plot(x, [v * 1000 for v in values], marker="o", linestyle="", label=name)
    bottom.set_yscale("log")
    bottom.set_ylabel("milliseconds (log scale)")
    bottom.set_xticks(x)
    bottom.set_xticklabels(labels, fontsize=6, rotation=90)
    bottom.legend(fontsize=8, ncol=4)
    bottom.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=80)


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


def main():
    if ARGS.dump:
        dump(ARGS.dump)
        return
    if ARGS.json:
        print(json.dumps(kernel_timings()))
        return
    import cv2

    cv2.setNumThreads(1)
    repeats = 5 if ARGS.quick else 15
    sizes = [(1920, 1080)] if ARGS.quick else [(1920, 1080), (3840, 2160)]
    rows, problems = [], []
    print(table([]))
    for p in all_cases(sizes):
        bench_case(p, cv2, repeats, rows, problems)

    report = ["## Search (milliseconds, fastest of repeated runs on warm data)", "", table(rows), ""]
    worst = max(rows, key=worst_ratio)
    cv_ratios = sorted(
        r["OpenCV"] / r[name] for r in rows for name, *_ in SEARCHES if name.startswith("find"))
    report += [
        f"- Slowest search relative to one pass over the haystack (from cache): "
        f"{worst_ratio(worst):.2f}x ({worst['case']}, {worst['needle']}); "
        f"{sum(worst_ratio(r) <= 2 for r in rows)} of {len(rows)} cases within 2x; "
        f"kernel {ARGS.kernel or 'chosen by default'}.",
        f"- OpenCV matchTemplate / find_image over all cases: median {statistics.median(cv_ratios):.0f}x, "
        f"least {cv_ratios[0]:.0f}x.",
    ]
    misses = [f"{r['case']} {r['needle']} {name}: {q:.2f}x"
              for r in rows for name, q in ratios(r).items() if q > 2]
    if misses:
        report += ["- Over 2x one pass (from cache): " + "; ".join(misses) + "."]
    if problems:
        report += ["- Unexpected results: " + "; ".join(problems) + "."]

    report += ["", "## Capture on X11 (milliseconds)", ""] + bench_capture.report(*bench_capture.measure())

    if ARGS.kernels:
        report += [""] + kernel_report(kernel_table())

    text = "\n".join(report) + "\n"
    out = Path(ARGS.out)
    heading = f"## {cpu_label()}"
    (out / "results.md").write_text(
        keep_other_cpus(out / "results.md", heading, heading + "\n\n" + text.replace("## ", "### ")))
    plot(rows, out / "search.png")
    print("\n" + text)


if __name__ == "__main__":
    main()
