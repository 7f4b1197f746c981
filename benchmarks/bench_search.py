"""Search and capture benchmarks, side by side with their limits and their peers.

For each screen (UI-like and noise, 1080p and 4K) and needle (present,
absent, adversarial), in one run:
  find_image at confidence 1.0 and 0.9, colour and grey; locate_all at 1.0
  and 0.9; one pass over the haystack's bytes (numpy max, from cache and from
  memory): the limit; OpenCV matchTemplate (TM_SQDIFF, one thread) on the same
  pixels.
Then capture_all against python-mss on the X display in $DISPLAY.

Every time is the fastest of repeated runs on warm data (timeit's advice). Run by scripts/bench;
writes benchmarks/results.md and benchmarks/search.png, and with --readme
replaces the marked block of the README with the same table.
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
    p.add_argument("--readme", action="store_true", help="update the README's benchmark block")
    p.add_argument("--out", default=str(HERE), help="where results.md and search.png go")
    p.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # kernel sub-runs
    return p.parse_args()


ARGS = parse_args()
if ARGS.kernel:
    os.environ["MELVORA_CORE_KERNEL"] = ARGS.kernel

import melvora_core  # noqa: E402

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


_EVICT = None


def evict_caches():
    """Write 1 GiB so the haystack is no longer in any cache (this CPU's L3 is large)."""
    global _EVICT
    if _EVICT is None:
        _EVICT = np.ones(1 << 27, dtype=np.uint64)
    _EVICT += 1


def one_pass_times(hay_bytes, repeats):
    # A single SIMD reduction over every byte: what reading the haystack once costs.
    words = np.frombuffer(hay_bytes, dtype=np.uint64)
    warm = best_time(lambda: words.max(), repeats)
    cold = []
    for _ in range(5):
        evict_caches()
        t = time.perf_counter()
        words.max()
        cold.append(time.perf_counter() - t)
    return warm, min(cold)


SEARCHES = [
    ("find c1.0", "find", 1.0, 0),
    ("find c0.9", "find", 0.9, 0),
    ("find grey 1.0", "find", 1.0, 1),
    ("find grey 0.9", "find", 0.9, 1),
    ("locate 1.0", "locate", 1.0, 0),
    ("locate 0.9", "locate", 0.9, 0),
]


def run_search(kind, hay, w, h, needle, nw, nh, confidence, grey):
    if kind == "find":
        return melvora_core.find_image(hay, w, h, needle, nw, nh, confidence, grey, (0, 0, w, h))
    return melvora_core.locate_all(hay, w, h, needle, nw, nh, confidence)


def expected_position(screen, label):
    if label == "absent":
        return None
    if label == "present":
        return screen.button[:2]
    x, y = screen.icon[:2]
    return (x - 16, y - 16)


def bench_screen(screen, cv2, repeats, rows, problems):
    hay = screen.pixels.tobytes()
    w, h = screen.width, screen.height
    warm, cold = one_pass_times(hay, repeats)
    hay_bgr = np.ascontiguousarray(screen.pixels[:, :, :3])
    for label, needle in screens.needles(screen):
        nh, nw = needle.shape[:2]
        nb = needle.tobytes()
        row = {"case": screen.name, "needle": f"{label} {nw}x{nh}", "one pass (cache)": warm,
               "one pass (memory)": cold}
        want = expected_position(screen, label)
        for name, kind, confidence, grey in SEARCHES:
            result = run_search(kind, hay, w, h, nb, nw, nh, confidence, grey)
            if kind == "find" and result != want:
                problems.append(f"{screen.name} {label} {name}: found {result}, expected {want}")
            if kind == "locate" and result != ([want] if want else []):
                # Several matches are possible only by accident; say so.
                problems.append(f"{screen.name} {label} {name}: {result[:5]}, expected {want}")
            row[name] = best_time(
                lambda: run_search(kind, hay, w, h, nb, nw, nh, confidence, grey), repeats)
        needle_bgr = np.ascontiguousarray(needle[:, :, :3])
        scores = cv2.matchTemplate(hay_bgr, needle_bgr, cv2.TM_SQDIFF)
        low, _, at, _ = cv2.minMaxLoc(scores)
        # The sums are exact integers, but OpenCV accumulates in float.
        if want is not None and (low > 0.5 or at != want):
            problems.append(f"{screen.name} {label} OpenCV: minimum {low} at {at}, expected 0 at {want}")
        row["OpenCV"] = best_time(lambda: cv2.matchTemplate(hay_bgr, needle_bgr, cv2.TM_SQDIFF), 3,
                                  seconds=0)
        rows.append(row)
        print(format_row(row), flush=True)


COLUMNS = [name for name, *_ in SEARCHES] + ["one pass (cache)", "one pass (memory)", "OpenCV"]


def ms(seconds):
    v = seconds * 1000
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


def worst_ratio(row):
    return max(row[name] for name, *_ in SEARCHES) / row["one pass (cache)"]


def opencv_ratio(row):
    return row["OpenCV"] / statistics.median(row[name] for name, *_ in SEARCHES if name.startswith("find"))


def format_row(row):
    cells = [row["case"], row["needle"]] + [ms(row[c]) for c in COLUMNS]
    cells += [f"{worst_ratio(row):.1f}x", f"{opencv_ratio(row):.0f}x"]
    return "| " + " | ".join(cells) + " |"


def table(rows):
    head = ["screen", "needle"] + COLUMNS + ["slowest search / one pass (cache)",
                                             "OpenCV / find (median of four)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += [format_row(r) for r in rows]
    return "\n".join(lines)


def capture_rows():
    """capture_all and python-mss on the X display in $DISPLAY."""
    display = os.environ.get("DISPLAY")
    if not display:
        return None, "no DISPLAY: capture not measured"
    frame = melvora_core.capture_all()
    if len(frame) == 0:
        return None, ("capture_all returned no pixels: this build has no screen backend "
                      "(the 'none' backend), so capture is not measured")
    import mss

    with getattr(mss, "MSS", mss.mss)() as grabber:  # mss.mss is deprecated in newer releases
        monitor = grabber.monitors[0]
        if len(frame) != monitor["width"] * monitor["height"] * 4:
            return None, f"capture_all gave {len(frame)} bytes for a {monitor['width']}x{monitor['height']} screen"
        ours = best_time(melvora_core.capture_all, 20)
        theirs = best_time(lambda: bytes(grabber.grab(monitor).raw), 20)
    size = f"{monitor['width']}x{monitor['height']}"
    return {"display": f"{display} {size}", "capture_all": ours, "mss grab + bytes": theirs}, None


def kernel_table():
    """find_image at 1080p with each kernel forced, each in its own process."""
    probe = subprocess.run([sys.executable, "-c", "import melvora_core"], capture_output=True, text=True,
                           env=dict(os.environ, MELVORA_CORE_KERNEL="?"))
    names = probe.stderr.rsplit("available: ", 1)[-1].strip().replace(",", "").split()
    out = {}
    for name in names:
        run = subprocess.run([sys.executable, __file__, "--kernel", name, "--json"], capture_output=True,
                             text=True, check=True)
        out[name] = json.loads(run.stdout.splitlines()[-1])
    return out


def kernel_timings(repeats=11):
    screen = screens.ui_screen(1920, 1080)
    hay = screen.pixels.tobytes()
    out = {}
    for label, needle in screens.needles(screen):
        nh, nw = needle.shape[:2]
        nb = needle.tobytes()
        for name, kind, confidence, grey in SEARCHES[:4]:
            slow = ARGS.kernel == "scalar"
            out[f"{label} {name}"] = best_time(
                lambda: run_search(kind, hay, 1920, 1080, nb, nw, nh, confidence, grey),
                2 if slow else repeats, seconds=0 if slow else 0.3)
    return out


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r['case']}\n{r['needle'].split()[0]}" for r in rows]
    methods = COLUMNS
    fig, ax = plt.subplots(figsize=(max(10, 1.3 * len(rows)), 6))
    width = 0.8 / len(methods)
    x = np.arange(len(rows))
    for i, m in enumerate(methods):
        ax.bar(x + i * width - 0.4 + width / 2, [r[m] * 1000 for r in rows], width, label=m)
    ax.set_yscale("log")
    ax.set_ylabel("milliseconds (log scale)")
    ax.set_xticks(x)
    ax.set_xticklabels(labels, fontsize=8)
    ax.set_title("melvora_core search: time per case and method (fastest run, warm data)")
    ax.legend(fontsize=8, ncol=3)
    ax.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    if ARGS.json:
        print(json.dumps(kernel_timings()))
        return
    import cv2

    cv2.setNumThreads(1)
    repeats = 5 if ARGS.quick else 15
    sizes = [(1920, 1080)] if ARGS.quick else [(1920, 1080), (3840, 2160)]
    rows, problems = [], []
    print(table([]))
    for w, h in sizes:
        for make in (screens.ui_screen, screens.noise_screen):
            bench_screen(make(w, h), cv2, repeats, rows, problems)

    report = ["## Search (milliseconds, fastest of repeated runs on warm data)", "", table(rows), ""]
    worst = max(rows, key=worst_ratio)
    cv_ratios = sorted(
        r["OpenCV"] / r[name] for r in rows for name, *_ in SEARCHES if name.startswith("find"))
    report += [
        f"- Slowest search relative to one pass over the haystack (from cache): "
        f"{worst_ratio(worst):.1f}x ({worst['case']}, {worst['needle']}); "
        f"{sum(worst_ratio(r) <= 4 for r in rows)} of {len(rows)} cases within 4x.",
        f"- OpenCV matchTemplate / find_image over all cases: median {statistics.median(cv_ratios):.0f}x, "
        f"least {cv_ratios[0]:.0f}x.",
    ]
    misses = [f"{r['case']} {r['needle']} {name}: {r[name] / r['one pass (cache)']:.1f}x"
              for r in rows for name, *_ in SEARCHES if r[name] > 4 * r["one pass (cache)"]]
    if misses:
        report += ["- Over 4x one pass (from cache): " + "; ".join(misses) + "."]
    if problems:
        report += ["- Unexpected results: " + "; ".join(problems) + "."]

    cap, note = capture_rows()
    report += ["", "## Capture (milliseconds, fastest of 20 runs)", ""]
    if cap:
        report += ["| display | capture_all | python-mss grab + bytes | ratio |", "|---|---|---|---|",
                   f"| {cap['display']} | {ms(cap['capture_all'])} | {ms(cap['mss grab + bytes'])} | "
                   f"{cap['capture_all'] / cap['mss grab + bytes']:.2f} |"]
    else:
        report += [f"Not measured: {note}."]

    if ARGS.kernels:
        kt = kernel_table()
        names = list(kt)
        cases = list(next(iter(kt.values())))
        report += ["", "## find_image by search kernel (UI 1080p, milliseconds, fastest run)", "",
                   "| case | " + " | ".join(names) + " |", "|" + "---|" * (len(names) + 1)]
        report += [f"| {c} | " + " | ".join(ms(kt[n][c]) for n in names) + " |" for c in cases]

    text = "\n".join(report) + "\n"
    out = Path(ARGS.out)
    (out / "results.md").write_text(
        "# Benchmark results\n\nProduced by `scripts/bench` (benchmarks/bench_search.py); "
        "plot: [search.png](search.png).\n\n" + text)
    plot(rows, out / "search.png")
    print("\n" + text)
    if ARGS.readme:
        readme = HERE.parent / "README.md"
        body = readme.read_text()
        begin, end = "<!-- benchmark results: begin -->", "<!-- benchmark results: end -->"
        if begin in body and end in body:
            head, rest = body.split(begin, 1)
            tail = rest.split(end, 1)[1]
            readme.write_text(head + begin + "\n" + text.replace("## ", "#### ") + end + tail)


if __name__ == "__main__":
    main()
