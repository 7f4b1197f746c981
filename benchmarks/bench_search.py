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
how the figures are taken is in docs/benchmarks.md. This file is the
runner (timing, the kernel sub-runs); the cases are in bench_cases.py, the
tables and the plot in bench_report.py.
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

import bench_capture  # noqa: E402
from bench_cases import SEARCHES, all_cases, dump  # noqa: E402
from bench_report import (  # noqa: E402
    cpu_label,
    format_row,
    keep_other_cpus,
    kernel_report,
    plot,
    ratios,
    table,
    worst_ratio,
)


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
