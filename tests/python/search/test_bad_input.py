"""Buffers too short for their sizes and regions outside the haystack must give
a ValueError, never a read outside the buffer. Each case runs in its own
interpreter, so a crash shows as a dead child rather than a dead test run."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import melvora_core as core

W, H = 16, 8
HAY = W * H * 4


def run_isolated(call: str) -> str:
    code = textwrap.dedent(f"""
        import melvora_core as core
        try:
            result = {call}
        except ValueError as e:
            print("ValueError:", e)
        else:
            print("ok:", result)
    """)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}  # no screen: origin (0, 0)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=env)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr}"
    return proc.stdout.strip()


# (2**31 - 1) * (2**31 - 1) * 4: the largest byte count a message can name,
# beyond 2**63.
MAX_BYTES = "18446744056529682436"


def mentions(out: str, word: str) -> bool:
    """A number only as a whole number (16 is not in 160 or -16)."""
    if re.fullmatch(r"-?\d+", word):
        return re.search(rf"(?<![\d-]){re.escape(word)}(?!\d)", out) is not None
    return word in out


def find_call(hay_len=HAY, w=W, needle_len=16, nw=2, nh=2, region=(0, 0, W, H)):
    return (f"core.find_image(bytes({hay_len}), {w}, 0, bytes({needle_len}), {nw}, {nh}, "
            f"1.0, 0, {region})")


@pytest.mark.parametrize(
    "call,words",
    [
        (find_call(region=(-1, 0, W, H)), ["region", "-1"]),
        (find_call(region=(0, -1, W, H)), ["region", "-1"]),
        (find_call(region=(0, 0, W + 1, H)), ["region", str(W + 1), str(W)]),
        (find_call(region=(0, 0, W, H + 1)), ["haystack", str(HAY), str(W * (H + 1) * 4)]),
        (find_call(hay_len=HAY - 1), ["haystack", str(HAY - 1), str(HAY)]),
        (find_call(needle_len=15), ["needle", "15", "16"]),
        # Without pixels the needle reads nothing, but its position is still
        # one in the haystack.
        (find_call(hay_len=0, needle_len=0, nw=0, nh=3, region=(-1, 0, W, H)), ["region", "-1"]),
        (find_call(hay_len=0, needle_len=0, nw=3, nh=0, region=(0, 0, W + 1, H)),
         ["region", str(W + 1), str(W)]),
        # Sizes whose byte counts overflow 32 (and 64) bits must not wrap into a pass.
        (find_call(w=2**31 - 1, region=(0, 0, 2**31 - 1, 2**31 - 1)),
         ["haystack", str(HAY), MAX_BYTES]),
        (find_call(nw=2**16, nh=2**16, needle_len=0, region=(0, 0, 2**16, 2**16), w=2**16),
         ["haystack", str(HAY), "65536", str(2**34)]),
        (find_call(nw=2**31 - 1, nh=2**31 - 1, needle_len=16,
                   region=(0, 0, 2**31 - 1, 2**31 - 1), w=2**31 - 1, hay_len=16),
         ["haystack", "16", MAX_BYTES]),
        ("core.locate_all(bytes(64), 4, 4, bytes(4), 0, 1, 1.0)", ["needle width", "0"]),
        ("core.locate_all(bytes(64), 4, 4, bytes(4), -2, 1, 1.0)", ["needle width", "-2"]),
        ("core.locate_all(bytes(63), 4, 4, bytes(4), 1, 1, 1.0)", ["haystack", "63", "64"]),
        ("core.locate_all(bytes(64), 4, 4, bytes(7), 1, 2, 1.0)", ["needle", "7", "8"]),
        ("core.locate_all(bytes(64), 2**31-1, 2**31-1, bytes(4), 1, 1, 1.0)",
         ["haystack", "64", "2147483647", MAX_BYTES]),
        # Every size at its extremes: the numbers in the messages are exact.
        ("core.find_image(bytes(16), 2**31-1, 0, bytes(16), 2, 2, 1.0, 0, "
         "(0, 0, 2**31-1, 2**31-1))", ["haystack", "16", "2147483647", MAX_BYTES]),
        (find_call(w=-2**31, region=(0, 0, 2, 2)), ["region", "0", "2", "-2147483648"]),
        (find_call(region=(-2**31, 0, W, H)), ["region", "-2147483648", str(W), str(H)]),
        (find_call(region=(0, -2**31, W, H)), ["region", "-2147483648"]),
        (find_call(region=(-2**31, -2**31, 2**31 - 1, 2**31 - 1)),
         ["region", "-2147483648", "2147483647", str(W)]),
        (find_call(region=(0, 0, 2**31 - 1, H)), ["region", "2147483647", str(W)]),
        (find_call(region=(0, 0, W, 2**31 - 1)),
         ["haystack", str(HAY), "2147483647", str(W), str(W * (2**31 - 1) * 4)]),
        (find_call(hay_len=2**16 * 4, w=2**16, nw=2**16, nh=1, needle_len=2**18 - 4,
                   region=(0, 0, 2**16, 1)), ["needle", str(2**18 - 4), str(2**18), "65536"]),
        ("core.locate_all(bytes(64), 2**31-1, 1, bytes(4), 1, 1, 1.0)",
         ["haystack", "64", "2147483647", str((2**31 - 1) * 4)]),
        ("core.locate_all(bytes(64), 4, 4, bytes(4), -2**31, 1, 1.0)",
         ["needle width", "-2147483648"]),
    ],
)
def test_short_buffers_and_outside_regions_raise(call, words):
    out = run_isolated(call)
    assert out.startswith("ValueError:"), out
    for word in words:
        assert mentions(out, word), (word, out)


@pytest.mark.parametrize(
    "call,expected",
    [
        # An empty scan range reads nothing, so nothing is checked.
        (find_call(hay_len=0, needle_len=0, region=(-5, -5, -4, 100)), "None"),
        (find_call(hay_len=0, needle_len=0, region=(0, 0, W, 1)), "None"),
        # A needle without pixels reads no needle bytes.
        (find_call(needle_len=0, nw=0, nh=3), "(0, 0)"),
        # Exactly long enough: the last pixel read is the buffer's last.
        (find_call(hay_len=W * 3 * 4, region=(W - 2, 1, W, 3)), "(14, 1)"),
        ("core.locate_all(bytes(0), 4, 4, bytes(0), 5, 1, 1.0)", "[]"),
        ("core.locate_all(bytes(4), 1, 1, bytes(4), 1, 1, 1.0)", "[(0, 0)]"),
        # Sizes at their extremes where the scan has nothing to read.
        (find_call(nw=2**31 - 1), "None"),
        (find_call(nh=2**31 - 1), "None"),
        (find_call(nw=-2**31, needle_len=0), "(0, 0)"),
        (find_call(nh=-2**31, needle_len=0), "(0, 0)"),
        (find_call(w=2**31 - 1, hay_len=0, region=(0, 0, 2**31 - 1, 1), nh=2), "None"),
        ("core.find_image(bytes(512), 16, -2**31, bytes(16), 2, 2, 1.0, 0, (0, 0, 16, 8))",
         "(0, 0)"),
        ("core.find_image(bytes(512), 16, 2**31-1, bytes(16), 2, 2, 1.0, 0, (0, 0, 16, 8))",
         "(0, 0)"),
        ("core.locate_all(bytes(64), -2**31, 4, bytes(4), 1, 1, 1.0)", "[]"),
        ("core.locate_all(bytes(64), 4, -2**31, bytes(4), 1, 1, 1.0)", "[]"),
        ("core.locate_all(bytes(64), 4, 4, bytes(4), 2**31-1, 1, 1.0)", "[]"),
        ("core.locate_all(bytes(64), 4, 4, bytes(4), 1, 2**31-1, 1.0)", "[]"),
        ("core.locate_all(bytes(0), 0, 4, bytes(0), 1, -2**31, 1.0)", "[]"),
    ],
)
def test_calls_that_read_nothing_outside_are_accepted(call, expected):
    assert run_isolated(call) == f"ok: {expected}"


# Needles without pixels: no pixel is compared, so neither buffer is read.
# {hay} and {needle} are filled with empty buffers, then with buffers long
# enough for every pixel the sizes name (where that is small).
PIXEL_LESS = [
    ("core.find_image({hay}, 16, 8, {needle}, 0, 3, 1.0, 0, (0, 0, 16, 8))", 512, 0, "(0, 0)"),
    ("core.find_image({hay}, 16, 8, {needle}, 3, 0, 1.0, 1, (2, 5, 16, 8))", 512, 0, "(2, 5)"),
    ("core.find_image({hay}, 16, 8, {needle}, -2**31, -2**31, 0.0, 0, (0, 0, 16, 8))", 512, 0,
     "(0, 0)"),
    ("core.find_image({hay}, 16, 8, {needle}, 0, 5, 1.0, 0, (15, 3, 16, 8))", 512, 0, "(15, 3)"),
    ("core.locate_all({hay}, 4, 2, {needle}, 2, 0, 1.0)", 32, 0,
     "[(0, 0), (2, 0), (0, 1), (2, 1), (0, 2), (2, 2)]"),
    ("core.locate_all({hay}, 4, 1, {needle}, 3, -1, 0.5)", 16, 0, "[(0, 0), (0, 1), (0, 2)]"),
]


@pytest.mark.parametrize("call,hay_len,needle_len,expected", PIXEL_LESS)
def test_pixel_less_needles_answer_alike_whatever_the_buffers(call, hay_len, needle_len,
                                                              expected):
    empty = run_isolated(call.format(hay="b''", needle="b''"))
    full = run_isolated(call.format(hay=f"bytes({hay_len})", needle=f"bytes({needle_len})"))
    assert empty == full == f"ok: {expected}"


@pytest.mark.parametrize(
    "call",
    [
        # A needle without rows matches at every position it can take, and the
        # rows reach far past the haystack: 2**32 rows times 2**31 columns
        # cannot be listed, and must fail at once instead of filling memory.
        # (The haystack has no rows, so its empty buffer is long enough.)
        "core.locate_all(bytes(0), 2**31-1, 0, bytes(0), 1, -2**31, 1.0)",
        "core.locate_all(bytes(0), 2**31-1, 0, bytes(0), 2, -2**31, 0.0)",
    ],
)
def test_results_too_large_to_list_raise_memory_error(call):
    code = textwrap.dedent(f"""
        import melvora_core as core
        try:
            {call}
        except MemoryError:
            print("MemoryError")
    """)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=env)
    assert (proc.returncode, proc.stdout.strip()) == (0, "MemoryError"), proc.stderr


def _calls(hay, needle):
    """Every path of both functions: found, not found, bad region, short buffer,
    a region that does not parse."""
    yield lambda: core.find_image(hay, 4, 4, needle, 1, 1, 1.0, 0, (0, 0, 4, 4))
    yield lambda: core.find_image(hay, 4, 4, needle, 1, 1, 1.0, 0, (0, 0, 0, 0))
    yield lambda: core.find_image(hay, 4, 4, needle, 1, 1, 1.0, 0, (0, 0, 5, 4))
    yield lambda: core.find_image(hay, 4, 4, needle, 2, 2, 1.0, 0, (0, 0, 4, 4))
    yield lambda: core.find_image(hay, 4, 4, needle, 1, 1, 1.0, 0, [0, 0, 4, 4])
    yield lambda: core.find_image(hay, 4, 4, needle, 1, 1, 1.0, 0, (0, 0, 4))
    yield lambda: core.locate_all(hay, 4, 4, needle, 1, 1, 1.0)
    yield lambda: core.locate_all(hay, 4, 4, needle, 0, 1, 1.0)
    yield lambda: core.locate_all(hay, 4, 5, needle, 1, 1, 1.0)


def test_buffers_are_released_on_every_path():
    hay, needle = bytearray(64), bytearray(4)
    for call in _calls(hay, needle):
        try:
            call()
        except (ValueError, TypeError, SystemError):
            pass
        # A bytearray with an export still held cannot be resized.
        hay.extend(b"x")
        del hay[-1]
        needle.extend(b"x")
        del needle[-1]


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_no_reference_or_memory_leaks():
    import tracemalloc

    hay, needle = bytes(64), bytes(4)
    found = b"\1\0\0\0" * 16

    def run_all(n):
        for _ in range(n):
            for call in list(_calls(hay, needle)) + list(_calls(found, b"\1\0\0\0")):
                try:
                    call()
                except (ValueError, TypeError, SystemError):
                    pass

    before = (sys.getrefcount(hay), sys.getrefcount(needle), sys.getrefcount(found))
    run_all(50)
    tracemalloc.start()
    first, _ = tracemalloc.get_traced_memory()
    # Linux's own reading only: a Windows process under Wine sees Linux's /proc
    # through its drive mapping but has no sysconf to scale it with.
    linux = sys.platform.startswith("linux") and os.path.exists("/proc/self/statm")
    rss = _resident_bytes() if linux else None
    run_all(3000)
    second, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert (sys.getrefcount(hay), sys.getrefcount(needle), sys.getrefcount(found)) == before
    assert second - first < 20_000, second - first
    if rss is not None:  # native allocations (result vectors) are not traced above
        assert _resident_bytes() - rss < 2_000_000
