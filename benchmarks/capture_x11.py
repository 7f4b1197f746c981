"""capture_all on a virtual X display: median time of a full-screen capture,
next to python-mss when it is installed (it is not a test dependency).

    .venv/bin/python benchmarks/capture_x11.py [WIDTHxHEIGHT ...]

Each size gets its own Xvfb (24-bit, MIT-SHM on). Run without a display
argument it uses 1920x1080 and 3840x2160.
"""

import os
import statistics
import subprocess
import sys
import time

RUNS = 50


def start_xvfb(size: str):
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size}x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        return proc, ":" + f.readline().strip().decode()


# Runs in a fresh process per display: the module opens $DISPLAY once.
MEASURE = f"""
import statistics, time, melvora_core
def timed(f):
    f()  # warm up: connection, shared-memory segment
    t = []
    for _ in range({RUNS}):
        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)
    return statistics.median(t) * 1000, min(t) * 1000
print("melvora_core.capture_all  median %.2f ms  min %.2f ms" % timed(melvora_core.capture_all))
try:
    import mss
except ImportError:
    pass
else:
    sct = mss.MSS() if hasattr(mss, "MSS") else mss.mss()
    monitor = sct.monitors[0]
    grab = lambda: sct.grab(monitor).raw
    print("mss.grab(...).raw         median %.2f ms  min %.2f ms" % timed(grab))
"""


def main():
    sizes = sys.argv[1:] or ["1920x1080", "3840x2160"]
    for size in sizes:
        proc, display = start_xvfb(size)
        try:
            print(f"{size} on Xvfb {display}, {RUNS} runs:")
            subprocess.run([sys.executable, "-c", MEASURE], env={**os.environ, "DISPLAY": display},
                           check=True)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
