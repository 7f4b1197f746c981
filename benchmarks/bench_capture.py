"""X11 capture against python-mss, on Xvfb at 1920x1080 and 3840x2160.

Each size gets an Xvfb of its own (on a display number it picks, -displayfd)
and, per run, a fresh process that opens it: there capture_all and python-mss
as a user takes it, `grab(monitor).raw` (the bytearray, which find_image
takes as it is), are timed in turn, round for round and first in turn, so
that both meet the same load, and compared round by round; the screen is
unchanged throughout, so every capture after the first is one shared-memory
read and one copy. Also timed: what a search adds
on that desktop (locate_all on one pixel does nothing but read the virtual
screen). Run by benchmarks/bench_search.py (scripts/bench) for the results
table; alone it prints the same table:

    python benchmarks/bench_capture.py [--rounds N] [--runs N]
"""

import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import time

SIZES = [(1920, 1080), (3840, 2160)]
ROUNDS = 200
RUNS = 3


def start_xvfb(width, height):
    """An Xvfb of that size and its display name, once it takes clients."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
         "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + 20
    try:
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise RuntimeError("Xvfb did not start in 20 s")
            chunk = os.read(read_end, 64)
            if not chunk:
                raise RuntimeError(f"Xvfb exited with {server.wait()}")
            data += chunk
    except BaseException:
        server.kill()
        server.wait()
        raise
    finally:
        os.close(read_end)
    return server, f":{int(data)}"


def time_in_turn(rounds):
    """In the process that opens $DISPLAY: each function's times, taken in turn."""
    import melvora_core
    import mss

    with getattr(mss, "MSS", mss.mss)() as grabber:  # mss.mss is deprecated in newer releases
        monitor = grabber.monitors[0]
        frame = melvora_core.capture_all()
        if len(frame) != monitor["width"] * monitor["height"] * 4:
            return {"error": f"capture_all gave {len(frame)} bytes for a "
                             f"{monitor['width']}x{monitor['height']} screen"}
        pixel = bytes(4)
        calls = {
            "capture_all": melvora_core.capture_all,
            "mss": lambda: grabber.grab(monitor).raw,
            "screen read": lambda: melvora_core.locate_all(pixel, 1, 1, pixel, 1, 1, 1.0),
        }
        for call in calls.values():
            call()  # warm up: the segment, the allocator
        times = {name: [] for name in calls}
        order = list(calls.items())
        for _ in range(rounds):
            order.reverse()  # neither always runs after the other
            for name, call in order:
                start = time.perf_counter()
                call()
                times[name].append(time.perf_counter() - start)
    return times


def measure(rounds=ROUNDS, runs=RUNS, sizes=SIZES):
    """One row per size: fastest and median of each function over all runs,
    and the ratios of capture_all to mss of each run; or (None, why not)."""
    if not shutil.which("Xvfb"):
        return None, "no Xvfb on this machine: capture not measured"
    rows = []
    for width, height in sizes:
        server, display = start_xvfb(width, height)
        try:
            runs_times = []
            for _ in range(runs):
                out = subprocess.run(
                    [sys.executable, __file__, "--in-turn", str(rounds)], capture_output=True, text=True,
                    check=True, env={**os.environ, "DISPLAY": display})
                runs_times.append(json.loads(out.stdout.splitlines()[-1]))
        finally:
            server.terminate()
            server.wait()
        errors = [t["error"] for t in runs_times if "error" in t]
        if errors:
            return None, errors[0]
        row = {"screen": f"Xvfb {width}x{height}", "runs": runs, "rounds": rounds}
        for name in ("capture_all", "mss", "screen read"):
            every = [t for run in runs_times for t in run[name]]
            row[name] = {"fastest": min(every), "median": statistics.median(every)}
        row["ratio fastest"] = [min(r["capture_all"]) / min(r["mss"]) for r in runs_times]
        row["ratio by round"] = [statistics.median(ours / theirs for ours, theirs in zip(r["capture_all"], r["mss"]))
                                 for r in runs_times]
        rows.append(row)
    return rows, None


def ms(seconds):
    return f"{seconds * 1e3:.3g}"


def span(values):
    low, high = min(values), max(values)
    return f"{low:.2f}" if f"{low:.2f}" == f"{high:.2f}" else f"{low:.2f}-{high:.2f}"


def report(rows, note):
    """The results table, as markdown lines."""
    if not rows:
        return [f"Not measured: {note}."]
    first = rows[0]
    lines = [
        f"capture_all against python-mss as a user takes it, `grab(monitor).raw` (the bytearray, which "
        f"find_image takes as it is), timed in turn in one process, {first['rounds']} rounds a run, "
        f"{first['runs']} runs (a process each); milliseconds, fastest and median over all runs. Ratios, "
        f"capture_all over mss, one a run: of the fastest, and the median of the rounds' ratios.",
        "",
        "| screen | capture_all fastest | median | python-mss `grab().raw` fastest | median "
        "| ratio of the fastest | median ratio, round by round | one read of the virtual screen |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['screen']} | {ms(r['capture_all']['fastest'])} | {ms(r['capture_all']['median'])} | "
            f"{ms(r['mss']['fastest'])} | {ms(r['mss']['median'])} | {span(r['ratio fastest'])} | "
            f"{span(r['ratio by round'])} | {ms(r['screen read']['median'])} |")
    lines += ["", "The searches run without a desktop; on one, a found match (find_image) and every "
              "locate_all also read the virtual screen once (the last column, a median)."]
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=ROUNDS)
    p.add_argument("--runs", type=int, default=RUNS)
    p.add_argument("--in-turn", type=int, metavar="ROUNDS", help=argparse.SUPPRESS)  # one run's process
    args = p.parse_args()
    if args.in_turn:
        print(json.dumps(time_in_turn(args.in_turn)))
        return
    print("\n".join(report(*measure(args.rounds, args.runs))))


if __name__ == "__main__":
    main()
