"""Capture time on a headless GNOME desktop: capture_all repeated on mutter
(or gnome-shell) with the given monitors, in a process of its own as a user
would call it; prints the median and quartiles per capture.

    python benchmarks/bench_gnome.py [--shell] [--count N] [--monitors 1920x1080 1920x1080]

Needs what the GNOME tests need (mutter, PipeWire, a session bus; run as
root, the desktop runs as an unprivileged user); the test helpers come from
tests/python."""

import argparse
import json
import statistics
import subprocess
import sys
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import gnomedesk  # noqa: E402

PROGRAM = textwrap.dedent("""
    import json, sys, time
    import melvora_core
    count = int(sys.argv[1])
    first = time.perf_counter()
    melvora_core.capture_all()
    first = time.perf_counter() - first
    times = []
    for _ in range(count):
        start = time.perf_counter()
        data = melvora_core.capture_all()
        times.append(time.perf_counter() - start)
    print(json.dumps({"first": first, "times": times, "bytes": len(data)}))
""")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", action="store_true", help="gnome-shell instead of mutter alone")
    parser.add_argument("--count", type=int, default=60)
    parser.add_argument("--monitors", nargs="+", default=["1920x1080", "1920x1080"])
    args = parser.parse_args()
    with gnomedesk.Mutter(*args.monitors, shell=args.shell) as desk:
        version = subprocess.run([desk.compositor, "--version"], capture_output=True, text=True).stdout.split()
        out = subprocess.run([sys.executable, "-c", PROGRAM, str(args.count)], env=desk.env,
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
          f"{len(times)} captures")


if __name__ == "__main__":
    main()
