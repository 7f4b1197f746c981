"""Capture time on a headless GNOME desktop: capture_all repeated on mutter
(or gnome-shell) with the given monitors, in a process of its own as a user
would call it; prints the median and quartiles per capture.

    python benchmarks/bench_gnome.py [--shell] [--count N] [--monitors 1920x1080 1920x1080]
                                     [--interval SECONDS] [--sleep SECONDS] [--sleeper]

--interval pauses between captures (a script polling the screen); --sleep
times one more capture after a pause that long (one past the idle time, after
which the sessions are made again). --sleeper measures instead what a process
that captured once and sleeps costs mutter (its CPU time from /proc over 3 s)
while a full-screen window on the first monitor animates: without such a
process, right after its capture, and once the idle time has passed.

Needs what the GNOME tests need (mutter, PipeWire, a session bus; run as
root, the desktop runs as an unprivileged user); the test helpers come from
tests/python."""

import argparse
import json
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import gnomedesk  # noqa: E402

PROGRAM = textwrap.dedent("""
    import json, sys, time
    import melvora_core
    count, interval, sleep = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    first = time.perf_counter()
    melvora_core.capture_all()
    first = time.perf_counter() - first
    times = []
    for _ in range(count):
        time.sleep(interval)
        start = time.perf_counter()
        data = melvora_core.capture_all()
        times.append(time.perf_counter() - start)
    after_sleep = None
    if sleep:
        time.sleep(sleep)
        after_sleep = time.perf_counter()
        melvora_core.capture_all()
        after_sleep = time.perf_counter() - after_sleep
    print(json.dumps({"first": first, "times": times, "bytes": len(data), "after_sleep": after_sleep}))
""")


SLEEPER = "import melvora_core, sys, time; melvora_core.capture_all(); print('x', flush=True); time.sleep(60)"


def sleeper_cost(desk, window: float = 3.0) -> None:
    import xdesk
    from test_gnome_capture import Painter

    animated = Painter(desk, "animate")
    try:
        time.sleep(1)
        without = desk.cpu_load(window)
        proc = subprocess.Popen([sys.executable, "-c", SLEEPER], env=desk.env, stdout=subprocess.PIPE, text=True)
        try:
            proc.stdout.readline()
            kept = desk.cpu_load(window)
            time.sleep(1.5)
            later = desk.cpu_load(window)
            sessions = desk.sessions()
        finally:
            proc.kill()
            proc.wait()
    finally:
        xdesk.end_by_stdin(animated.proc)
    print(f"mutter's CPU with a window animating: {without:.2f} cores without a sleeping process, "
          f"{kept:.2f} in the {window:.0f} s after its capture, {later:.2f} from 4.5 s on; "
          f"its sessions then: {sum(map(len, sessions.values()))}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", action="store_true", help="gnome-shell instead of mutter alone")
    parser.add_argument("--count", type=int, default=60)
    parser.add_argument("--monitors", nargs="+", default=["1920x1080", "1920x1080"])
    parser.add_argument("--interval", type=float, default=0.0)
    parser.add_argument("--sleep", type=float, default=0.0)
    parser.add_argument("--sleeper", action="store_true")
    args = parser.parse_args()
    with gnomedesk.Mutter(*args.monitors, shell=args.shell) as desk:
        if args.sleeper:
            sleeper_cost(desk)
            return
        version = subprocess.run([desk.compositor, "--version"], capture_output=True, text=True).stdout.split()
        out = subprocess.run([sys.executable, "-c", PROGRAM, str(args.count), str(args.interval),
                              str(args.sleep)], env=desk.env,
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            sys.exit(out.stderr)
        result = json.loads(out.stdout)
    times = sorted(t * 1000 for t in result["times"])
    q1, median, q3 = statistics.quantiles(times, n=4)
    pixels = result["bytes"] // 4
    print(f"{' '.join(version[:2]) or desk.compositor}, {' + '.join(args.monitors)} ({pixels / 1e6:.2f} Mpx): "
          f"median {median:.1f} ms per capture (quartiles {q1:.1f}-{q3:.1f}, "
          f"min {times[0]:.1f}, max {times[-1]:.1f}; first {result['first'] * 1000:.0f} ms), "
          f"{len(times)} captures"
          + (f" {args.interval} s apart" if args.interval else "")
          + (f"; after {args.sleep} s asleep {result['after_sleep'] * 1000:.0f} ms" if args.sleep else ""))


if __name__ == "__main__":
    main()
