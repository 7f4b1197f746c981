"""A C++ fault inside a binding surfaces as a Python exception, with every
buffer, reference and object the binding held released.

The faults come from the module's testing hook MELVORA_CORE_FAULT=<point>:<fault>
(read at import), so each case runs in an interpreter of its own. The calls run
on a real X server where one can be started, so capture_all and get_monitors
have a screen to hold while the fault strikes.

The hook is compiled only into builds made for testing (the sanitizer run's);
a release module must ignore the variable, which the last test checks there
while the others skip. MELVORA_EXPECT_FAULT_INJECTION=1 (or 0) says which
kind of module the run must be testing, so a build that lost its hook, or a
release that kept it, fails instead of skipping."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from desktops import x11

# The child: the faulting call once with bytearrays as buffers, then the
# bytearrays resized (which raises BufferError while any view of them is still
# held), then the call many times over under tracemalloc, which sees every
# Python object a failure path might leave behind: a result list, its items, a
# 3 MB capture.
CHILD = textwrap.dedent(
    """
    import json, sys, tracemalloc
    call = sys.argv[1]
    try:
        import melvora_core as core
    except Exception as e:
        print(json.dumps({"import": [type(e).__name__, str(e)],
                          "in_modules": "melvora_core" in sys.modules}))
        sys.exit(0)
    hay = bytearray(b"\\1\\0\\0\\0" * 16)  # 4 x 4, every pixel matches the needle
    needle = bytearray(b"\\1\\0\\0\\0")

    def attempt():
        try:
            eval(call)
        except Exception as e:
            return [type(e).__name__, str(e)]
        return None

    error = attempt()
    hay.extend(b"x"); del hay[-1]
    needle.extend(b"x"); del needle[-1]
    for _ in range(20):
        attempt()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(300):
        attempt()
    grown = tracemalloc.get_traced_memory()[0] - before
    try:
        monitors = len(core.get_monitors())
    except Exception:
        monitors = None
    print(json.dumps({"error": error, "grown": grown, "monitors": monitors}))
    """
)

SEARCH = "core.find_image(hay, 4, 4, needle, 1, 1, 1.0, 0, (0, 0, 4, 4))"
LOCATE = "core.locate_all(hay, 4, 4, needle, 1, 1, 1.0)"

# (fault point, call, needs a screen to reach the point)
POINTS = [
    ("find_image", SEARCH, False),
    ("locate_all", LOCATE, False),
    ("list_item", LOCATE, False),  # the first of 16 points, once converted
    ("get_monitors", "core.get_monitors()", False),
    ("list_item", "core.get_monitors()", True),
    ("capture_all", "core.capture_all()", True),
    ("press_key", "core.press_key(0x10)", False),
    ("move_mouse_abs", "core.move_mouse_abs(3, 4)", False),
]

# (fault, Python exception, its message with {point} for the fault point): the
# same on every compiler.
FAULTS = [
    ("bad_alloc", "MemoryError", ""),
    ("runtime_error", "RuntimeError",
     "C++ exception std::runtime_error: injected fault at {point}"),
    ("other", "RuntimeError", "C++ exception not derived from std::exception"),
]


@pytest.fixture(scope="module")
def screen_env():
    """A 1024 x 768 Xvfb's environment where Xvfb runs; otherwise one
    without a display."""
    if sys.platform.startswith("linux") and x11.have("Xvfb"):
        with x11.start_xvfb(1024, 768) as server:
            yield server.env
    else:
        yield {k: v for k, v in os.environ.items() if k != "DISPLAY"}


def run_child(env, fault, call):
    env = {**env, "MELVORA_CORE_FAULT": fault}
    proc = subprocess.run([sys.executable, "-c", CHILD, call], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr}"
    return json.loads(proc.stdout)


def fault_injection_built() -> bool:
    """Whether the module under test has the hook: a fault at import either
    fails the import or goes unnoticed."""
    out = run_child(os.environ, "import:runtime_error", SEARCH)
    built = "import" in out
    expected = os.environ.get("MELVORA_EXPECT_FAULT_INJECTION")
    if expected is not None:
        assert built == (expected == "1"), (
            f"MELVORA_EXPECT_FAULT_INJECTION={expected}, but the module "
            f"{'has' if built else 'lacks'} the fault hook: {out}")
    return built


@pytest.fixture(scope="module")
def hooks_built():
    return fault_injection_built()


@pytest.fixture
def needs_hooks(hooks_built):
    if not hooks_built:
        pytest.skip("a release module: no fault injection built in")


@pytest.mark.parametrize("fault,exception,message", FAULTS, ids=[f[0] for f in FAULTS])
@pytest.mark.parametrize("point,call,needs_screen", POINTS,
                         ids=[f"{p[0]}-{p[1].split('(')[0][5:]}" for p in POINTS])
def test_fault_in_a_binding_raises_and_releases_everything(
    needs_hooks, screen_env, point, call, needs_screen, fault, exception, message
):
    if needs_screen and "DISPLAY" not in screen_env:
        pytest.skip("needs Xvfb")
    out = run_child(screen_env, f"{point}:{fault}", call)
    assert out["error"] == [exception, message.format(point=point)]
    assert out["grown"] < 10_000, out  # 300 failed calls left nothing behind
    if "DISPLAY" in screen_env and point not in ("get_monitors", "list_item"):
        assert out["monitors"] == 1  # the process's desktop is intact after the faults


def test_a_fault_elsewhere_leaves_a_function_untouched(needs_hooks, screen_env):
    out = run_child(screen_env, "locate_all:bad_alloc", SEARCH)
    assert out["error"] is None


@pytest.mark.parametrize("fault,exception,message", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_during_import_fails_the_import_cleanly(needs_hooks, fault, exception, message):
    out = run_child(os.environ, f"import:{fault}", SEARCH)
    assert out == {"import": [exception, message.format(point="import")], "in_modules": False}


@pytest.mark.parametrize("value", ["find_image", "find_image:", "nowhere:bad_alloc",
                                   "find_image:segfault", ":bad_alloc"])
def test_a_fault_naming_nothing_known_fails_the_import(needs_hooks, value):
    out = run_child(os.environ, value, SEARCH)
    name, text = out["import"]
    assert name == "ValueError"
    assert text.startswith(f"MELVORA_CORE_FAULT is '{value}'")
    assert "find_image" in text and "bad_alloc, runtime_error, other" in text


@pytest.mark.parametrize("value", ["import:bad_alloc", "find_image:runtime_error",
                                   "find_image", "nowhere:bad_alloc", ":", "import:segfault"])
def test_a_release_module_ignores_the_fault_variable(hooks_built, value):
    if hooks_built:
        pytest.skip("a test build: the fault hook is built in")
    out = run_child(os.environ, value, SEARCH)
    assert out["error"] is None, out  # imported, and the search ran untouched
